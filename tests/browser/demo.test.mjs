// What a newcomer without provider keys sees: the service started by the README's demo command
// (scripts/demo.sh, with its stand-ins), signing in, the sample tree of the repository, a whole run
// with follow-up questions to its report, and the report in My Analyses and the notebook. Every
// screen says that the answers are canned samples, not research.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, uploadTree, BASE_URL, SOURCE_DIR } from "./support.mjs";

const RUN_TIMEOUT = 180000;
let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 1000 } });
});
after(async () => b && (await b.close()));

const screensSeen = [];

// The notice is on screen and says what it must.
async function assertSampleNotice(page, screen) {
  const notice = page.locator("#stand-ins-notice");
  assert.equal(await notice.isVisible(), true, `the sample-answers notice shows on ${screen}`);
  assert.match(await notice.textContent(), /^Sample answers, not research: .*stand-ins/, screen);
  screensSeen.push(screen);
}

test("the demo command's service: sign in → sample tree → phase 1 → answers → phase 2 → report, with the notice on every screen", async () => {
  const { page } = b;
  await page.goto(BASE_URL);
  await page.locator("#account-code").waitFor();
  await assertSampleNotice(page, "sign-in");
  await signIn(page);
  await assertSampleNotice(page, "family tree");

  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.ged"));
  await page.locator("#person-search").fill("margaret");
  await page.locator("#person-search").press("Enter");
  await page.locator("#research-this").click();
  await page.locator("#user-input").waitFor();
  await assertSampleNotice(page, "research form");

  await page.locator("#user-input").fill("When and how did Margaret come from Cork to Boston?");
  await page.locator("#include-interrogation").check();
  await page.locator("#start-phase1").click();
  await page.waitForURL(/#\/job\//);
  await page.locator("#job-steps li").first().waitFor();
  await assertSampleNotice(page, "phase 1 progress");
  await screenshot(page, "demo-1-progress");

  await page.waitForURL(/#\/phase1\//, { timeout: RUN_TIMEOUT });
  await page.locator("#answers-form").waitFor();
  await assertSampleNotice(page, "phase 1 result");
  assert.deepEqual(await page.locator("#answers-form .question label").allTextContents(), [
    "1. Do you know roughly when Margaret arrived in Boston, or whether she came alone or with her brother Michael?",
    "2. Have you already looked for the 1865 marriage in the Massachusetts marriage records?",
  ]);
  await page.locator("#answers-form .question textarea").first().fill("Not yet.");
  await page.locator("#start-phase2").click();
  await page.waitForURL(/#\/job\//);
  await assertSampleNotice(page, "phase 2 progress");

  await page.waitForURL(/#\/report\/job\//, { timeout: RUN_TIMEOUT });
  await page.locator("#report").waitFor();
  await assertSampleNotice(page, "report");
  // The sample report: four reviewed task cards (a link the stand-ins repaired among them), the
  // newspaper stand-in's page, the places of the sample tree on the map, a cost for every agent.
  assert.equal(await page.locator("#report .task-controls").count(), 4);
  assert.match(await page.locator("#review").innerHTML(), /\/vitals\/massachusetts-marriages/);
  assert.doesNotMatch(await page.locator("#review").innerHTML(), /boston-marriages-1865/);
  assert.match(await page.locator("#findings").textContent(), /Boston evening courier/);
  assert.equal(await page.locator("#places-map path.leaflet-interactive").count(), 2);
  assert.ok((await page.locator("#usage tbody tr").count()) >= 7, "a row per agent that ran");
  await screenshot(page, "demo-2-report", { fullPage: true });

  // The tree search of the sample plan runs again from the notebook and shows its result.
  await page.goto(`${BASE_URL}#/analyses`);
  await page.locator("table.analyses tbody tr", { hasText: "Margaret Doyle" }).first().waitFor();
  await assertSampleNotice(page, "My Analyses");
  await page.goto(`${BASE_URL}#/notebook`);
  await page.locator("h2", { hasText: "Research notebook" }).waitFor();
  await assertSampleNotice(page, "notebook");
  const entry = page.locator("#notebook li.task-card", { hasText: "Search the tree for Michael Doyle" });
  await entry.locator(".run-again").click();
  await entry.locator(".status", { hasText: "Task run finished." }).waitFor({ timeout: 60000 });
  // The result's own line; the family-data entries it found are listed under it.
  assert.match(await entry.locator(".evidence > p").first().textContent(), /^Result: \S.*\S$/);
  await screenshot(page, "demo-3-notebook", { fullPage: true });

  assert.deepEqual(b.problems.pageErrors, []);
  assert.deepEqual(b.problems.cspViolations, []);
  assert.equal(screensSeen.length, 9);
});
