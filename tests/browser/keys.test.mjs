// The AI options against the provider keys the server holds. CTest starts this file's server with
// the Gemini key only (QUILLON_BROWSER_WITHOUT_KEYS); the test hands it the other two through
// keys.txt and takes them away again. Options that cannot run are marked with the keys they need
// and cannot be chosen, and a run whose keys went away is refused the moment it is submitted,
// naming them, with nothing started.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, uploadTree, BASE_URL, SOURCE_DIR, WORK_DIR } from "./support.mjs";

const FAKE_KEYS = JSON.parse(process.env.QUILLON_FAKE_KEYS || "{}");
const KEYS_FILE = join(WORK_DIR, "keys.txt");

let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 1000 } });
  await signIn(b.page);
});
after(async () => {
  rmSync(KEYS_FILE, { force: true });
  if (b) await b.close();
});

async function aiOptions(page) {
  await page.locator("#model-name option").first().waitFor({ state: "attached" });
  const options = await page.locator("#model-name option").evaluateAll((os) => os.map((o) => [o.value, { disabled: o.disabled, text: o.textContent }]));
  return Object.fromEntries(options);
}

test("options whose keys the server lacks are marked with them and cannot be chosen", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/research`);
  const options = await aiOptions(page);
  const expected = [
    ["multi-agents-standard", true, "Careful Search — needs ANTHROPIC_API_KEY and OPENAI_API_KEY"],
    ["claude-standard", true, "Claude Cheap — needs ANTHROPIC_API_KEY"],
    ["openai-cheap", true, "Quick Look — needs OPENAI_API_KEY"],
    ["multi-agents-cheap", true, "Multi-Agents Cheap — needs ANTHROPIC_API_KEY and OPENAI_API_KEY"],
    ["gemini-2.5-flash", false, "Gemini Cheap"],
    ["gemini-3.1-pro-preview", false, "Gemini Standard"],
  ];
  for (const [id, disabled, text] of expected) assert.deepEqual(options[id], { disabled, text }, id);
  // The two-tier label names pairs in My Analyses; it is not an option a run can take.
  assert.equal(options["verified-mode"], undefined);
  // The usual default cannot run here, so the first option that can is chosen.
  assert.equal(await page.locator("#model-name").inputValue(), "gemini-2.5-flash");
  assert.match(await page.locator("#model-keys").textContent(), /this server has no ANTHROPIC_API_KEY or OPENAI_API_KEY/);
  await screenshot(page, "keys-1-form");
  assert.deepEqual(b.problems.pageErrors, []);
});

test("keys added later free their options; a key gone by the time of the run is named at once", async () => {
  const { page } = b;
  writeFileSync(KEYS_FILE, JSON.stringify({ anthropic_api_key: FAKE_KEYS.ANTHROPIC_API_KEY, openai_api_key: FAKE_KEYS.OPENAI_API_KEY }));
  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.ged"));
  await page.locator("#person-search").fill("margaret");
  await page.locator("#person-search").press("Enter");
  await page.locator("#research-this").click();
  const options = await aiOptions(page);
  assert.deepEqual(options["multi-agents-standard"], { disabled: false, text: "Careful Search" });
  assert.equal(await page.locator("#model-keys").count(), 0);
  await page.locator("#model-name").selectOption("multi-agents-standard");
  await page.locator("#user-input").fill("Where was Margaret born?");

  // The keys go away after the form was drawn: the service refuses the run when it is submitted.
  rmSync(KEYS_FILE);
  await page.locator("#start-phase1").click();
  const refusal = page.locator("#research-form .actions .status[data-kind=error]");
  await refusal.waitFor({ timeout: 10000 });
  assert.equal(
    await refusal.textContent(),
    "The AI option \"Careful Search\" cannot run on this server: ANTHROPIC_API_KEY and OPENAI_API_KEY are not set. Add the missing keys to the server's environment or keys.txt, or choose another AI option.",
  );
  assert.match(page.url(), /#\/research$/);
  await screenshot(page, "keys-2-refused");

  // Nothing was started: no analysis, not even a failed one.
  await page.goto(`${BASE_URL}#/analyses`);
  await page.locator("#analyses p.hint", { hasText: "No analyses yet." }).waitFor();
  assert.deepEqual(b.problems.pageErrors, []);
});
