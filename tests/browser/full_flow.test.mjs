// The whole research flow in the browser: sign in, upload royal92, pick a person, attach documents
// (each read at once with its own result), phase 1 with follow-up questions, answer them, phase 2,
// read the report, mark a task done, give a verdict, find the analysis in My Analyses and the task's
// run in the notebook, run the tree search again (it finds the family data's entries), start a
// follow-up pass from the notebook, and delete the analysis. A second run is
// cancelled while it is under way. The language models, the newspaper search and the geocoder are
// the fakes the launcher started.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, sampleTree, uploadTree, BASE_URL, SOURCE_DIR } from "./support.mjs";

const RUN_TIMEOUT = 300000;
let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 1000 } });
  await signIn(b.page);
});
after(async () => b && (await b.close()));

// Picks a person in the uploaded tree and opens the research form for them.
async function researchPerson(page, query) {
  await page.locator("#person-search").fill(query);
  await page.locator("#person-search").press("Enter");
  await page.locator("#research-this").click();
  await page.locator("#user-input").waitFor();
}

// Nothing of the page's own plumbing shows as words ("null", "undefined", "[object Object]").
async function assertNoStrayText(page, where) {
  assert.doesNotMatch(await page.locator("#main").innerText(), /\bnull\b|\bundefined\b|\[object /, where);
}

test("sign in → upload → pick → attach → phase 1 → answer → phase 2 → report → task done → My Analyses → notebook → follow-up → delete", async (t) => {
  const tree = sampleTree(t, "gedcom/samples/royal92.ged");
  if (!tree) return;
  const { page } = b;
  await uploadTree(page, tree);
  await researchPerson(page, "victoria 1819");

  await page.locator("#user-input").fill("Who were Victoria's maternal grandparents, and which records prove it?");
  await page.locator("#workflow").selectOption("full_research");
  await page.locator("#include-interrogation").check();
  // Each attached file is read at once and shows its own result before the run starts.
  await page.locator("#attachments").setInputFiles([
    { name: "baptism-note.txt", mimeType: "text/plain", buffer: Buffer.from("Baptised 24 June 1819 at Kensington Palace by the Archbishop of Canterbury.\n") },
    { name: "tool.exe", mimeType: "application/x-msdownload", buffer: Buffer.from("MZ\x90\x00not a document") },
  ]);
  const results = page.locator("#attachment-results li");
  await page.locator("#attachment-results li[data-kind=ok]").waitFor({ timeout: 30000 });
  await page.locator("#attachment-results li[data-kind=error]").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#attachment-results li[data-kind=ok]").textContent(), /^baptism-note\.txt — 75 characters extracted/);
  const refused = (await page.locator("#attachment-results li[data-kind=error]").textContent()).replace(/\s*Remove$/, "");
  assert.match(refused, /^tool\.exe — File type 'application\/x-msdownload' is not yet supported\./, "the refused file shows the service's reason");
  assert.equal(await results.count(), 2);
  await screenshot(page, "flow-0-research-form", { fullPage: true });

  await page.locator("#start-phase1").click();
  await page.waitForURL(/#\/job\//);
  await page.locator("#job-steps li").first().waitFor();
  await screenshot(page, "flow-1-phase1-progress");

  // Phase 1 ends on the questions, one answer box each.
  await page.waitForURL(/#\/phase1\//, { timeout: RUN_TIMEOUT });
  await page.locator("#answers-form").waitFor();
  const boxes = page.locator("#answers-form .question textarea");
  assert.deepEqual(await page.locator("#answers-form .question label").allTextContents(), ["1. Have you searched the parish registers of Kensington already?", "2. Do you know where the family lived in 1818?"]);
  await boxes.first().fill("Yes, without a result.");
  await assertNoStrayText(page, "phase 1 result");
  await screenshot(page, "flow-2-phase1-result", { fullPage: true });
  await page.locator("#start-phase2").click();

  // Phase 2 ends on the report, saved with its tasks.
  await page.waitForURL(/#\/report\/job\//, { timeout: RUN_TIMEOUT });
  await page.locator("#report").waitFor();
  assert.equal(await page.locator("#not-saved").count(), 0, "the report is read from My Analyses");
  const cards = page.locator("#report .task-controls");
  assert.equal(await cards.count(), 2);
  const [manual, automatic] = [cards.nth(0), cards.nth(1)];
  assert.equal(await manual.locator(".run-again").count(), 0, "a task for the user has no Run again");
  assert.equal(await automatic.locator(".run-again").count(), 1, "a tree search can run again");
  assert.equal(await manual.locator(".evidence").textContent(), "", "no result before a task has run");
  const manualId = await manual.getAttribute("data-task-id");
  const automaticId = await automatic.getAttribute("data-task-id");
  // The newspaper fake's page; the timeline's places on the map (the timeline carries no coordinates: they come
  // from the place checks' cache, which the geocoder fake filled during the run); the cost of every agent.
  assert.match(await page.locator("#findings").textContent(), /The evening post/);
  assert.equal(await page.locator("#places-map path.leaflet-interactive").count(), 3);
  assert.ok((await page.locator("#usage tbody tr").count()) >= 4, "a row per agent that ran");
  assert.match(await page.locator("#usage caption").textContent(), /\$\d+\.\d+ in all/);
  assert.equal(await page.locator("#tasks-done").textContent(), "0 of 2");
  await assertNoStrayText(page, "report");
  // The README's picture (docs/report-screen.png): the whole report, from its task cards to the costs.
  await screenshot(page, "report-screen", { fullPage: true });

  await manual.locator("select").selectOption("done");
  await manual.locator(".status", { hasText: "Marked “Done”." }).waitFor();
  assert.equal(await page.locator("#tasks-done").textContent(), "1 of 2");
  // A verdict on the hypothesis is stored with the analysis.
  const verdict = page.locator('#review .triage[data-key="hyp-HYP-001"]');
  await verdict.locator("button", { hasText: "Promising" }).click();
  await verdict.locator('button[aria-pressed=true]', { hasText: "Promising" }).waitFor();

  // My Analyses lists it with the task counted as done.
  await page.goto(`${BASE_URL}#/analyses`);
  const firstRow = page.locator("table.analyses tbody tr", { hasText: "Victoria Hanover" }).first();
  await firstRow.waitFor();
  const runId = await firstRow.getAttribute("data-run-id");
  const row = page.locator(`table.analyses tbody tr[data-run-id="${runId}"]`);
  assert.match(await row.textContent(), /1 of 2/);
  await assertNoStrayText(page, "My Analyses");
  await screenshot(page, "flow-4-analyses");

  // The notebook holds the run's open tasks under the person and question of the run, not the one
  // marked done; the tree search runs again there and finds entries of Victoria's family data (the
  // run keeps phase 1's family data), and a note is kept.
  await page.goto(`${BASE_URL}#/notebook`);
  await page.locator("h2", { hasText: "Research notebook" }).waitFor();
  const analysis = page.locator(`#notebook section.notebook-analysis[data-run-id="${runId}"]`);
  await analysis.waitFor();
  assert.equal(await analysis.locator("h3").textContent(), "Victoria Hanover");
  assert.match(await analysis.locator(".analysis-details").textContent(), /^“Who were Victoria's maternal grandparents, and which records prove it\?”/);
  const entry = analysis.locator(`li.task-card[data-task-id="${automaticId}"]`);
  await entry.waitFor();
  assert.equal(await page.locator(`#notebook [data-task-id="${manualId}"]`).count(), 0);
  await entry.locator(".run-again").click();
  await entry.locator(".status", { hasText: "Task run finished." }).waitFor({ timeout: 60000 });
  assert.match(await entry.locator(".evidence > p").first().textContent(), /^Result: Found \d+ candidate block\(s\) in the user's GEDCOM/);
  assert.equal(await entry.locator("select").inputValue(), "done", "a result, not a dead end");
  assert.match(await entry.locator(".evidence-matches").textContent(), /Hanover/);
  assert.doesNotMatch(await entry.locator(".evidence").textContent(), /null|undefined/);
  await entry.locator("textarea").fill("Compared with the Kensington baptisms.");
  await entry.locator("button", { hasText: "Save notes" }).click();
  await entry.locator(".status", { hasText: "Notes saved." }).waitFor();
  await assertNoStrayText(page, "notebook");
  await screenshot(page, "flow-5-notebook", { fullPage: true });

  // A follow-up pass from the notebook builds on that result and writes a new report for Victoria.
  await analysis.locator(".follow-up-open").click();
  await analysis.locator(".follow-up-form textarea").fill("The Kensington rate books of 1819 name the Duke's household.");
  await analysis.locator(".follow-up-start").click();
  await page.waitForURL(/#\/job\/[0-9a-f]{32}$/, { timeout: 10000 });
  await page.waitForURL(/#\/report\/job\//, { timeout: RUN_TIMEOUT });
  await page.locator("#report").waitFor();
  await page.locator("h2", { hasText: "Research report: Victoria Hanover" }).waitFor({ timeout: 30000 });
  await page.locator("#report .task-controls").first().waitFor({ timeout: 30000 });
  await screenshot(page, "flow-5b-follow-up-report");

  // The analysis opens again from My Analyses with the status, the verdict and the note kept.
  await page.goto(`${BASE_URL}#/analyses`);
  await row.locator("a").first().click();
  await page.locator(`#report .task-controls[data-task-id="${manualId}"] select`).waitFor();
  assert.equal(await page.locator(`#report .task-controls[data-task-id="${manualId}"] select`).inputValue(), "done");
  assert.equal(await page.locator(`#report .task-controls[data-task-id="${automaticId}"] textarea`).inputValue(), "Compared with the Kensington baptisms.");
  assert.equal(await page.locator('#review .triage[data-key="hyp-HYP-001"] button[aria-pressed=true]').textContent(), "Promising");

  // Deleting it after the confirmation removes it from My Analyses for good.
  await page.goto(`${BASE_URL}#/analyses`);
  await row.waitFor();
  page.once("dialog", (dialog) => dialog.accept());
  await row.locator("button", { hasText: "Delete" }).click();
  await page.locator("#main .status", { hasText: "Deleted “Victoria Hanover”." }).waitFor();
  await page.reload();
  await page.locator("h2", { hasText: "My Analyses" }).waitFor();
  await page.locator("#analyses > *").first().waitFor();
  assert.equal(await page.locator(`table.analyses tbody tr[data-run-id="${runId}"]`).count(), 0);
  assert.deepEqual(b.problems.pageErrors, []);
});

test("a run under way is cancelled from its progress screen", async () => {
  const { page } = b;
  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.ged"));
  await researchPerson(page, "margaret");
  // The launcher's model fakes answer this question slowly, so the run is still going.
  await page.locator("#user-input").fill(`Where was Margaret born? ${process.env.QUILLON_SLOW_MARKER}`);
  await page.locator("#include-interrogation").uncheck();
  await page.locator("#start-phase1").click();
  await page.waitForURL(/#\/job\//);
  await page.locator("#job-state[data-status=running]").waitFor({ timeout: 60000 });
  await page.locator("#cancel-job").click();
  await page.locator(".status", { hasText: "Cancelling — the analysis stops at its next checkpoint" }).waitFor();
  // The run stops at its next model call and the screen says so.
  await page.locator("#job-state[data-status=cancelled]").waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#job-error").textContent(), "Analysis cancelled by user.");
  assert.equal(await page.locator("#cancel-job").isHidden(), true);
  assert.equal(await page.locator("#resume-job").count(), 0);
  await screenshot(page, "flow-6-cancelled");
  assert.deepEqual(b.problems.pageErrors, []);
});
