// A run that fails part-way through: the progress screen shows where it stopped (no step left
// "Running") and how long it ran; "My Analyses" lists it under the person it was about, opens its
// job and resumes it. The launcher's model fakes refuse the first context step of a question that
// carries QUILLON_FAILING_MARKER, so phase 1 fails after the router's and auditor's checkpoints.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, uploadTree, BASE_URL, SOURCE_DIR } from "./support.mjs";

const RUN_TIMEOUT = 120000;
let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 900 } });
  await signIn(b.page);
});
after(async () => b && (await b.close()));

test("a failed run shows where it stopped, is listed under its person and resumes from My Analyses", async () => {
  const { page } = b;
  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.ged"));
  await page.locator("#person-search").fill("margaret");
  await page.locator("#person-search").press("Enter");
  await page.locator("#research-this").click();
  const question = `Where was Margaret born? ${process.env.QUILLON_FAILING_MARKER}`;
  await page.locator("#user-input").fill(question);
  await page.locator("#include-interrogation").uncheck();
  await page.locator("#start-phase1").click();
  await page.waitForURL(/#\/job\/[0-9a-f]{32}$/);
  const failedJob = page.url().split("/").pop();

  // The progress screen: the step that failed, the steps before it done, none still running.
  await page.locator("#job-state[data-status=failed]").waitFor({ timeout: RUN_TIMEOUT });
  const steps = await page.locator("#job-steps li").evaluateAll((lis) => lis.map((li) => [li.querySelector(".step-name").textContent, li.dataset.status, li.querySelector(".step-status").textContent]));
  assert.deepEqual(steps, [
    ["Router", "completed", "Done"],
    ["Auditor", "completed", "Done"],
    ["Contextualist", "failed", "Failed"],
    ["Interrogator", "skipped", "Skipped"],
  ]);
  assert.match(await page.locator("#job-error").textContent(), /Something went wrong with the AI service/);
  // How long it ran, not a clock stuck at zero.
  assert.match(await page.locator("#job-elapsed").textContent(), /^Stopped after (less than a second|\d+ s|\d+ min \d+ s)$/);
  assert.equal(await page.locator("#resume-job").count(), 1);
  await screenshot(page, "failed-1-progress");

  // My Analyses names the person, shows the question and the reason, and opens the job.
  await page.goto(`${BASE_URL}#/analyses`);
  const row = page.locator("table.analyses tbody tr[data-status=failed]", { hasText: "Margaret Doyle" });
  await row.waitFor();
  assert.equal(await row.locator("th > a").textContent(), "Margaret Doyle");
  assert.equal(await row.locator("th .hint").textContent(), question);
  assert.match(await row.textContent(), /Something went wrong with the AI service/);
  await screenshot(page, "failed-2-analyses");
  await row.locator("th > a").click();
  await page.waitForURL(new RegExp(`#/job/${failedJob}$`));
  await page.locator("#job-state[data-status=failed]").waitFor();

  // Resumed from the list: a new job of the same run, which finishes phase 1 this time.
  await page.goto(`${BASE_URL}#/analyses`);
  // The resumed phase can end before the test sees its progress screen (only the step that failed
  // runs again), so the new job is read from the service's answer rather than from the address.
  const [resumed] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(`/api/jobs/${failedJob}/resume`)),
    row.locator("button.resume-run").click(),
  ]);
  assert.equal(resumed.status(), 200);
  const resumedJob = (await resumed.json()).job_id;
  assert.match(resumedJob, /^[0-9a-f]{32}$/);
  assert.notEqual(resumedJob, failedJob);
  await page.waitForURL(new RegExp(`#/phase1/${resumedJob}$`), { timeout: RUN_TIMEOUT });
  await page.locator("#answers-form").waitFor();

  // The run is no longer a failure in the list.
  await page.goto(`${BASE_URL}#/analyses`);
  await page.locator("h2", { hasText: "My Analyses" }).waitFor();
  await page.locator("#analyses > *").first().waitFor();
  assert.equal(await page.locator("table.analyses tbody tr[data-status=failed]", { hasText: "Margaret Doyle" }).count(), 0);
  assert.deepEqual(b.problems.pageErrors, []);
});
