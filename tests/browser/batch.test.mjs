// A run of the overnight tier: while its stage waits in the AI provider's queue the progress screen
// says so (not "waiting for a free worker", not stuck) and that the page may be closed; once the
// provider answers, the run carries on by itself to its report, and My Analyses lists it.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, signIn, BASE_URL, JOBS } from "./support.mjs";

const FAKE_ANTHROPIC = process.env.QUILLON_FAKE_ANTHROPIC_URL;

let b;
before(async () => {
  b = await openBrowser();
  await signIn(b.page);
});
after(async () => b && (await b.close()));

test("a parked run shows the provider's queue, then finishes and is listed in My Analyses", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/job/${JOBS.parked}`);
  await page.locator("#job-steps li").first().waitFor();
  const state = page.locator("#job-state");
  assert.equal(await state.textContent(), "Waiting for the AI provider's queue");
  assert.equal(await state.getAttribute("data-status"), "batch-waiting");
  assert.equal(await page.locator("#job-message").textContent(), "Queued with the AI service. This usually takes an hour or two — you can close the program and come back to it.");
  assert.equal(await page.locator("#job-queue-hint").isVisible(), true);
  assert.match(await page.locator("#job-queue-hint").textContent(), /you can close it and come back later/);
  assert.equal(await page.locator("#job-steps li[data-status=running] .step-status").textContent(), "In the provider's queue");
  assert.equal(await page.locator("#cancel-job").isVisible(), true);
  await screenshot(page, "07-provider-queue");

  // The provider answers: the service picks the run back up and the page follows it to the report.
  const answer = await fetch(`${FAKE_ANTHROPIC}/fake-control/end-batches`, { method: "POST" });
  assert.equal(answer.status, 200);
  await page.waitForURL(/#\/report\/job\//, { timeout: 120000 });
  await page.locator("#report #review").waitFor();
  assert.match(await page.locator("#report").textContent(), /overnight queue, half price/);

  await page.goto(`${BASE_URL}#/analyses`);
  await page.locator("h2", { hasText: "My Analyses" }).waitFor();
  await page.locator("#main", { hasText: "Edward Augustus Hanover" }).waitFor();
  assert.deepEqual(b.problems.pageErrors, []);
  assert.deepEqual(b.problems.cspViolations, []);
});
