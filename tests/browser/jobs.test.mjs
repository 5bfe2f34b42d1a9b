// Following analyses: the progress screen of a running job (steps, messages, elapsed time, cancel), a
// failed job with its error and the "Resume" button, and the phase-1 result with an answer box per
// question. Whatever the service answers to an action is shown in words.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, signIn, BASE_URL, JOBS } from "./support.mjs";

let b;
before(async () => {
  b = await openBrowser();
  await signIn(b.page);
});
after(async () => b && (await b.close()));

// Before any analysis is saved here (the resume below saves one).
test("My Analyses and the notebook say in words that they are empty", async () => {
  const { page } = b;
  for (const [hash, heading, words] of [
    ["#/analyses", "My Analyses", /^No analyses yet\. Open a tree to start one\.$/],
    ["#/notebook", "Research notebook", /^No open tasks\. Tasks appear here when an analysis finishes\.$/],
  ]) {
    await page.goto(`${BASE_URL}${hash}`);
    await page.locator("h2", { hasText: heading }).waitFor();
    const shown = page.locator("#main .status[data-kind=error], #main p.hint").first();
    await shown.waitFor();
    assert.match((await shown.textContent()).trim(), words, hash);
  }
});

test("a running analysis shows its steps, elapsed time and can be cancelled", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/job/${JOBS.running}`);
  await page.locator("#job-steps li").first().waitFor();
  const steps = await page.locator("#job-steps li").evaluateAll((lis) => lis.map((li) => [li.querySelector(".step-name").textContent, li.dataset.status]));
  assert.deepEqual(steps, [
    ["Router", "completed"],
    ["Auditor", "completed"],
    ["Contextualist", "running"],
    ["Interrogator", "pending"],
  ]);
  assert.equal(await page.locator("#job-message").textContent(), "Reading the historical context…");
  await page.locator("#job-elapsed", { hasText: "Elapsed:" }).waitFor();
  await screenshot(page, "05-progress");
  await page.locator("#cancel-job").click();
  await page.locator(".status", { hasText: "Cancelling — the analysis stops at its next checkpoint" }).waitFor();
});

test("a failed analysis shows the error and offers to resume it", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/job/${JOBS.failed}`);
  await page.locator("#job-error", { hasText: "The AI service is overloaded right now." }).waitFor();
  assert.equal(await page.locator("#cancel-job").isHidden(), true);
  await screenshot(page, "06-failed");
  await page.locator("#resume-job").click();
  // The failed phase 2 carries its phase-1 result, so it resumes as a new job of the same run,
  // followed on the same screen.
  await page.waitForURL((url) => /#\/job\/[0-9a-f]{32}$/.test(url.hash) && !url.hash.endsWith(JOBS.failed), { timeout: 10000 });
  await page.locator("#job-steps li").first().waitFor();
  assert.deepEqual(await page.locator("#job-steps .step-name").allTextContents(), ["Sleuth", "Skeptic", "Link Tester", "Synthesis"]);
  assert.equal(await page.locator("#job-error").isHidden(), true);
  // The resumed phase runs against the model fakes to its report.
  await page.waitForURL(/#\/report\/job\//, { timeout: 120000 });
  await page.locator("#report #review").waitFor();
  const resumedReport = page.url();

  // The saved report starts a follow-up pass, which runs to a report of its own.
  await page.locator(".follow-up-open").waitFor({ timeout: 30000 });
  await page.locator(".follow-up-open").click();
  await page.locator("#follow-up-extra-report").fill("The 1819 rate books list the household at Kensington.");
  assert.match(await page.locator(".follow-up-form .hint").first().textContent(), /^No task of this analysis is finished yet/);
  await screenshot(page, "06-follow-up-form");
  await page.locator(".follow-up-start").click();
  await page.waitForURL((url) => /#\/job\/[0-9a-f]{32}$/.test(url.hash), { timeout: 10000 });
  await page.waitForURL((url) => /#\/report\/job\//.test(url.hash) && url.href !== resumedReport, { timeout: 120000 });
  await page.locator("#report #review").waitFor();
  assert.deepEqual(b.problems.pageErrors, []);
});

test("the phase-1 result asks each question with its own answer box", async () => {
  const { page } = b;
  await page.goto(BASE_URL);
  await page.evaluate((run) => sessionStorage.setItem(`quillon.run.${run}`, JSON.stringify({ user_input: "Who were Edward's parents?", model_name: "multi-agents-standard", workflow_id: "full_research", include_interrogation: true, focus_person_name: "Edward Augustus Hanover" })), "e".repeat(32));
  await page.goto(`${BASE_URL}#/phase1/${JOBS.phase1}`);
  await page.locator("#answers-form").waitFor();
  const labels = await page.locator("#answers-form .question label").allTextContents();
  assert.deepEqual(labels, ["1. Have you searched the War Office records already?", "2. Do you know where Edward lived between 1791 and 1798?"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "answer-0");
  assert.match(await page.locator(".warnings-list").textContent(), /Two jurors read the marriage year differently/);
  await page.locator("#answer-0").fill("Not yet.");
  await screenshot(page, "06-phase1", { fullPage: true });
  await page.locator("#start-phase2").click();
  const outcome = await Promise.race([
    page.waitForURL(/#\/job\//, { timeout: 10000 }).then(() => "started"),
    page.locator("#answers-form .status[data-kind=error]").waitFor({ timeout: 10000 }).then(() => "refused"),
  ]);
  if (outcome === "refused") assert.notEqual((await page.locator("#answers-form .status[data-kind=error]").textContent()).trim(), "");
  assert.deepEqual(b.problems.pageErrors, []);
});
