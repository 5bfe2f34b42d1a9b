// The whole research flow in the browser: sign in, upload royal92, pick a person, phase 1 with
// follow-up questions, answer them, phase 2, read the report, mark a task done, and find the
// analysis in My Analyses and the task's run in the notebook. The language models are the fakes the
// launcher started. A server without the run endpoints makes this test skip (exit 77) with a
// message; it never passes by pretending.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, signIn, sampleTree, uploadTree, BASE_URL } from "./support.mjs";

const RUN_TIMEOUT = 300000;
let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 1000 } });
  await signIn(b.page);
  const probe = await b.page.evaluate(() => fetch("api/run_phase1_async", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).then((r) => r.status));
  if (probe === 404) {
    console.log("SKIPPED: this server has no /api/run_phase1_async yet (404), so the full research flow cannot run.");
    await b.close();
    process.exit(77);
  }
});
after(async () => b && (await b.close()));

test("sign in → upload → pick → phase 1 → answer → phase 2 → report → task done → My Analyses → notebook", async (t) => {
  const tree = sampleTree(t, "gedcom/samples/royal92.ged");
  if (!tree) return;
  const { page } = b;
  await uploadTree(page, tree);
  await page.locator("#person-search").fill("victoria 1819");
  await page.locator("#person-search").press("Enter");
  await page.locator("#research-this").click();

  await page.locator("#user-input").fill("Who were Victoria's maternal grandparents, and which records prove it?");
  await page.locator("#workflow").selectOption("full_research");
  await page.locator("#include-interrogation").check();
  await page.locator("#start-phase1").click();
  await page.waitForURL(/#\/job\//);
  await page.locator("#job-steps li").first().waitFor();
  await screenshot(page, "flow-1-phase1-progress");

  // Phase 1 ends on the questions, one answer box each.
  await page.waitForURL(/#\/phase1\//, { timeout: RUN_TIMEOUT });
  // The page reads the finished job before it draws the form.
  await page.locator("#answers-form").waitFor();
  const boxes = page.locator("#answers-form .question textarea");
  assert.ok((await boxes.count()) >= 1, "the interrogator's questions have answer boxes");
  await boxes.first().fill("Yes, without a result.");
  await screenshot(page, "flow-2-phase1-result", { fullPage: true });
  await page.locator("#start-phase2").click();

  // Phase 2 ends on the report, saved with its tasks.
  await page.waitForURL(/#\/report\/job\//, { timeout: RUN_TIMEOUT });
  await page.locator("#report").waitFor();
  await page.locator("#report", { hasText: "HYP-001" }).waitFor();
  // Task statuses, My Analyses and the notebook are served by the analyses endpoints; a server
  // without them ends the flow here, saying so.
  const analyses = await page.evaluate(() => fetch("api/my-analyses").then((r) => r.status));
  if (analyses === 404) {
    t.skip("this server has no /api/my-analyses yet (404): the flow was checked up to the report");
    return;
  }
  const controls = page.locator("#report .task-controls").first();
  await controls.waitFor({ timeout: 30000 });
  const taskId = await controls.getAttribute("data-task-id");
  await screenshot(page, "flow-3-report", { fullPage: true });
  await controls.locator("select").selectOption("done");
  await controls.locator(".status", { hasText: "Marked “Done”." }).waitFor();

  // My Analyses lists it with the task counted as done.
  await page.goto(`${BASE_URL}#/analyses`);
  const row = page.locator("table.analyses tbody tr", { hasText: "Victoria Hanover" }).first();
  await row.waitFor();
  assert.match(await row.textContent(), /1 of \d+/);
  await screenshot(page, "flow-4-analyses");
  // The notebook holds the run's open tasks, and not the one marked done.
  await page.goto(`${BASE_URL}#/notebook`);
  await page.locator("h2", { hasText: "Research notebook" }).waitFor();
  await page.locator("#notebook > *").first().waitFor();
  assert.equal(await page.locator(`#notebook [data-task-id="${taskId}"]`).count(), 0);
  await screenshot(page, "flow-5-notebook", { fullPage: true });

  // The analysis opens again from My Analyses, with the task's status kept.
  await page.goto(`${BASE_URL}#/analyses`);
  await row.locator("a").first().click();
  await page.locator(`#report .task-controls[data-task-id="${taskId}"] select`).waitFor();
  assert.equal(await page.locator(`#report .task-controls[data-task-id="${taskId}"] select`).inputValue(), "done");
  assert.deepEqual(b.problems.pageErrors, []);
});
