// A 100,000-person tree in the picker: the list stays windowed, search finds by name, id and year, and
// the time from each keystroke to the updated list is measured and printed (reported, never
// asserted: timings belong to benchmarks, not to pass/fail).
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, sampleTree, uploadTree, SOURCE_DIR, WORK_DIR } from "./support.mjs";

let b;
before(async () => {
  b = await openBrowser();
  await signIn(b.page);
});
after(async () => b && (await b.close()));

const median = (xs) => [...xs].sort((a, c) => a - c)[Math.floor(xs.length / 2)];

test("typing in the picker over 100,000 people", async (t) => {
  const source = sampleTree(t, "gedcom/samples/Queen.ged");
  if (!source) return;
  const big = join(WORK_DIR, "large-100k.ged");
  execFileSync("python3", [join(SOURCE_DIR, "scripts/make-large-gedcom.py"), "--source", source, "--individuals", "100000", "--output", big], { stdio: "inherit" });
  const { page } = b;
  await uploadTree(page, big);
  const total = Number((await page.locator("#person-count").textContent()).match(/([\d,]+) people/)[1].replace(/,/g, ""));
  assert.ok(total >= 100000, `${total} people listed`);
  assert.ok((await page.locator(".picker-row").count()) < 80, "the list is windowed");

  // Keystroke → list drawn and painted, measured in the page.
  await page.evaluate(() => {
    const input = document.getElementById("person-search");
    window.__latency = [];
    let t0 = 0;
    input.addEventListener("keydown", () => (t0 = performance.now()), true);
    input.addEventListener("input", () => requestAnimationFrame(() => setTimeout(() => window.__latency.push(performance.now() - t0), 0)));
  });
  const queries = ["elizabeth 18", "@I5000", "john smith"];
  const all = [];
  for (const q of queries) {
    await page.locator("#person-search").fill("");
    await page.locator("#person-search").focus();
    await page.evaluate(() => (window.__latency = []));
    await page.keyboard.type(q, { delay: 120 });
    await page.waitForTimeout(200);
    const lat = await page.evaluate(() => window.__latency);
    all.push(...lat);
    const shown = await page.locator("#person-count").textContent();
    console.log(`picker over ${total.toLocaleString("en-US")} people, "${q}": per keystroke ms ${lat.map((x) => x.toFixed(1)).join(", ")} — ${shown}`);
    assert.equal(lat.length, q.length, "every keystroke updated the list");
  }
  console.log(`picker keystroke-to-list: median ${median(all).toFixed(1)} ms, max ${Math.max(...all).toFixed(1)} ms over ${all.length} keystrokes (target 100 ms)`);

  // An exact id finds that one person among the 100,000.
  await page.locator("#person-search").fill("@I5000");
  const pointer = await page.locator(".picker-row").nth(3).getAttribute("data-pointer");
  await page.locator("#person-search").fill(pointer);
  await page.locator("#person-count", { hasText: /^1 of / }).waitFor();
  assert.equal(await page.locator(".picker-row[aria-selected=true]").getAttribute("data-pointer"), pointer);
  await screenshot(page, "09-picker-100k");
});
