// Which AI option is worth it: an administrator has three finished runs of one person judged by the
// blind judge panel (the provider fakes grade by a marker in each report) and sees the ranking table
// and its chart; the runs' owner, who sees no "AI options" page, compares two of the runs side by side.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, signIn, BASE_URL, JOBS } from "./support.mjs";

let admin;
let owner;
before(async () => {
  admin = await openBrowser({ viewport: { width: 1280, height: 1000 } });
  await signIn(admin.page);
  owner = await openBrowser({ viewport: { width: 1280, height: 1000 } });
  await signIn(owner.page, JOBS.judge_user_code);
});
after(async () => {
  if (admin) await admin.close();
  if (owner) await owner.close();
});

test("an administrator judges three runs and sees the ranking table and chart", async () => {
  const { page } = admin;
  await page.locator('#nav a[data-nav="ai-options"]').click();
  await page.locator("h2", { hasText: "AI options" }).waitFor();
  const boxes = page.locator("#judgeable-runs input[data-run-id]");
  await boxes.first().waitFor();
  assert.deepEqual((await boxes.evaluateAll((els) => els.map((e) => e.dataset.runId))).sort(), [...JOBS.judge_runs].sort());
  assert.equal(await page.locator("#judge-runs").isDisabled(), true);
  await page.locator("#select-all-runs").check();
  assert.equal(await page.locator("#judge-runs").textContent(), "Judge 3 selected runs");
  await page.locator("#judge-runs").click();
  await page.locator("#ranking").waitFor({ timeout: 120000 });

  // Ranked by the judges' scores: 5, 4 and 3 on every dimension, i.e. 100, 75 and 50 of 100.
  const rows = await page.locator("#ranking tbody tr").evaluateAll((trs) => trs.map((tr) => [tr.dataset.label, ...[...tr.children].map((c) => c.firstChild.textContent.trim())]));
  assert.deepEqual(
    rows.map((r) => r.slice(0, 5)),
    [
      ["multi-agents", "1", "Deep Dive", "1", "100.0"],
      ["claude-advanced", "2", "Premium", "1", "75.0"],
      ["openai-cheap", "3", "Quick Look", "1", "50.0"],
    ],
  );
  // Cost per quality point: $1.20 / 100, $0.60 / 75, $0.05 / 50.
  assert.deepEqual(rows.map((r) => r[7]), ["$0.0120", "$0.0080", "$0.0010"]);
  assert.match(await page.locator("#verdict").textContent(), /^Best research: Deep Dive, 1\.00 points ahead \(out of 5\)\. Best value: Quick Look\.$/);
  // The chart draws one bar per option, the longest for the best.
  const bars = await page.locator("#ranking-chart rect.bar").evaluateAll((els) => els.map((e) => [e.dataset.label, Number(e.getAttribute("width"))]));
  assert.deepEqual(bars.map((b) => b[0]), ["multi-agents", "claude-advanced", "openai-cheap"]);
  assert.ok(bars[0][1] > bars[1][1] && bars[1][1] > bars[2][1], JSON.stringify(bars));
  assert.match(await page.locator("#ranking-chart").textContent(), /\$0\.0010 per point/);
  assert.equal(await page.locator("#per-case tbody tr").count(), 3);
  assert.match(await page.locator("#per-case").textContent(), /Seeded grade 5\./);
  await screenshot(page, "ai-options-ranking", { fullPage: true });
  assert.deepEqual(admin.problems.pageErrors, []);
  assert.deepEqual(admin.problems.cspViolations, []);
});

test("the runs' owner compares two of them side by side, and has no AI options page", async () => {
  const { page } = owner;
  assert.equal(await page.locator('#nav a[data-nav="ai-options"]').isVisible(), false);
  await page.goto(`${BASE_URL}#/ai-options`);
  await page.locator("h2", { hasText: "AI options" }).waitFor();
  assert.match(await page.locator("main .status[data-kind=error]").textContent(), /Only administrators/);

  const [strong, middle] = JOBS.judge_runs;
  await page.goto(`${BASE_URL}#/analysis/${strong}`);
  await page.locator("#compare-run").click();
  await page.locator("h2", { hasText: "Compare with another run" }).waitFor();
  await page.locator("#compare-with").selectOption(middle);
  await page.locator("#compare-button").click();
  await page.locator("#compare-repositories").waitFor();
  const column = async (dim, kind) => page.locator(`#compare-${dim} .compare-column[data-kind="${kind}"] li`).allTextContents();
  assert.deepEqual(await column("repositories", "shared"), ["familysearch"]);
  assert.deepEqual(await column("repositories", "only-a"), ["drouin collection"]);
  assert.deepEqual(await column("repositories", "only-b"), ["nova scotia archives"]);
  assert.deepEqual(await column("shelfmarks", "shared"), ["MG 1 Vol. 165"]);
  assert.match(await page.locator("#compare-repositories .compare-column[data-kind=only-a] h4").textContent(), /Only in Deep Dive/);
  assert.match(await page.locator("#agreement").textContent(), /agree \d+%/);
  await screenshot(page, "compare-runs", { fullPage: true });
  assert.deepEqual(owner.problems.pageErrors, []);
});
