// The administrators' console and the users' side of it: an administrator creates an account and
// publishes news, which the new user sees; the user files a problem with a screenshot and reads the
// administrator's reply; the administrator takes a backup and restores it. No page error, no
// Content-Security-Policy violation, no console error and no inline script on the way.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, BASE_URL, WORK_DIR } from "./support.mjs";

let admin;
let user;
let userCode = "";
const consoleErrors = [];

function watchConsole(b, who) {
  b.page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(`${who}: ${msg.text()}`);
  });
  b.page.on("dialog", (d) => d.accept());
}

// Nothing on the page runs but the service's own module files.
async function assertNoInlineScript(page) {
  const found = await page.evaluate(() => ({
    inline: [...document.querySelectorAll("script")].filter((s) => !s.src).length,
    handlers: [...document.querySelectorAll("*")].flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith("on")).map((a) => `${el.tagName}.${a.name}`)),
  }));
  assert.deepEqual(found, { inline: 0, handlers: [] });
}

async function openSection(page, id) {
  await page.goto(`${BASE_URL}#/admin/${id}`);
  await page.locator(`#console-${id}`).waitFor();
}

before(async () => {
  admin = await openBrowser({ viewport: { width: 1400, height: 1000 } });
  watchConsole(admin, "admin");
  await signIn(admin.page);
});
after(async () => {
  if (admin) await admin.close();
  if (user) await user.close();
});

test("an administrator creates an account and publishes news that the new user sees", async () => {
  const { page } = admin;
  await page.locator('#nav a[data-nav="admin"]').click();
  await page.locator("#dashboard-summary").waitFor();
  await openSection(page, "users");
  await page.locator("#new-user-form").evaluate((f) => (f.closest("details").open = true));
  await page.locator("#new-user-name").fill("Flora <b>Tester</b>");
  await page.locator("#new-user-email").fill("flora@example.org");
  await page.locator("#new-user-form button[type=submit]").click();
  const created = page.locator("#new-user-form .status[data-kind=ok]");
  await created.waitFor();
  const text = await created.textContent();
  assert.match(text, /^Created Flora <b>Tester<\/b> with the code [A-Z0-9]{10}\. The code was e-mailed\.$/);
  userCode = text.match(/code ([A-Z0-9]{10})/)[1];
  // The name is text, never markup.
  const row = page.locator("#users-table tbody tr", { hasText: "Flora" });
  await row.first().waitFor();
  assert.equal(await row.first().locator("b").count(), 0);

  await openSection(page, "news");
  await page.locator("#news-title").fill("Spring update");
  await page.locator("#news-body").fill("The map now shows parishes.\nTell us what you think.");
  await page.locator("#news-form button[type=submit]").click();
  await page.locator('#news-list article[data-published="yes"]').first().waitFor();
  await screenshot(page, "console-news", { fullPage: true });

  user = await openBrowser();
  watchConsole(user, "user");
  await signIn(user.page, userCode);
  const news = user.page.locator("#news .news-item");
  await news.first().waitFor();
  assert.equal(await news.locator(".news-title").textContent(), "Spring update");
  assert.equal(await news.locator("p.pre").textContent(), "The map now shows parishes.\nTell us what you think.");
  // A user has no console.
  assert.equal(await user.page.locator('#nav a[data-nav="admin"]').isVisible(), false);
  await assertNoInlineScript(user.page);
});

test("a user files a problem with a screenshot and reads the administrator's reply", async () => {
  const { page } = user;
  const shot = join(WORK_DIR, "problem-shot.png");
  await page.screenshot({ path: shot });
  await page.locator('#nav a[data-nav="problems"]').click();
  await page.locator("#problem-form").waitFor();
  await page.locator("#problem-description").fill("The person picker forgets my search.");
  await page.locator("#problem-page").selectOption("tree");
  await page.locator("#problem-screenshot").setInputFiles(shot);
  await page.locator("#problem-form button[type=submit]").click();
  const filed = page.locator("#problem-form .status[data-kind=ok]");
  await filed.waitFor();
  const issueId = (await filed.textContent()).match(/#(\d+)/)[1];
  const mine = page.locator(`#tracker article[data-issue-id="${issueId}"]`);
  await mine.waitFor();
  assert.equal(await mine.locator("img.shot").evaluate((img) => img.complete && img.naturalWidth > 0), true);

  // The administrator sees the report with its picture and replies.
  await openSection(admin.page, "issues");
  const report = admin.page.locator(`#admin-issues article[data-issue-id="${issueId}"]`);
  await report.waitFor();
  await report.locator("img.shot").evaluate((img) => (img.complete ? null : new Promise((r) => img.addEventListener("load", r))));
  assert.equal(await report.locator("img.shot").evaluate((img) => img.naturalWidth > 0), true);
  await report.locator("button", { hasText: /^Comments/ }).click();
  await report.locator("textarea").fill("Thank you — fixed in the next version.");
  await report.locator("button", { hasText: "Add comment" }).click();
  await report.locator('.comments li[data-admin="yes"]').waitFor();
  await screenshot(admin.page, "console-tracker", { fullPage: true });

  await page.reload();
  await mine.waitFor();
  assert.equal(await mine.locator(".badge", { hasText: "operator replied" }).count(), 1);
  await mine.locator("button", { hasText: /^Comments \(1\)/ }).click();
  const reply = mine.locator('.comments li[data-admin="yes"]');
  await reply.waitFor();
  assert.match(await reply.textContent(), /operator/);
  assert.equal(await reply.locator("p.pre").textContent(), "Thank you — fixed in the next version.");
  await screenshot(page, "report-a-problem", { fullPage: true });
  await assertNoInlineScript(page);
});

test("every console section and the releases page open without an error", async () => {
  const { page } = admin;
  for (const id of ["dashboard", "settings", "users", "usage", "models", "news", "releases", "backup", "beta", "issues", "feedback"]) {
    await openSection(page, id);
    await page.waitForLoadState("networkidle");
    const errors = await page.locator(`#console-${id} .status[data-kind=error]`).evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.textContent));
    assert.deepEqual(errors, [], id);
    // The matrix has a row per agent.
    if (id === "models") assert.equal(await page.locator("#model-matrix tbody tr").count(), 8);
  }
  await page.goto(`${BASE_URL}#/releases`);
  await page.locator("#releases").waitFor();
  assert.deepEqual(admin.problems.pageErrors, []);
});

test("an administrator takes a backup and restores it", async () => {
  const { page } = admin;
  await openSection(page, "backup");
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#backup-link").click()]);
  assert.match(download.suggestedFilename(), /^quillon-backup-([a-z]+-)?\d{8}-\d{4}\.zip$/);
  const file = join(WORK_DIR, download.suggestedFilename());
  await download.saveAs(file);

  // Something written after the backup, which the restore takes away again.
  await openSection(page, "news");
  await page.locator("#news-title").fill("Written after the backup");
  await page.locator("#news-form button[type=submit]").click();
  await page.locator("#news-list article", { hasText: "Written after the backup" }).waitFor();

  await openSection(page, "backup");
  await page.locator("#restore-file").setInputFiles(file);
  await page.locator("#restore-form button[type=submit]").click();
  const done = page.locator("#restore-form .status[data-kind=ok]");
  await done.waitFor({ timeout: 60000 });
  assert.match(await done.textContent(), /^Restored \d+ accounts and 1 screenshots from the [a-z]+ backup taken .+\. The previous data is kept as user_data\.sqlite3\.replaced-\d{8}-\d{6}\.$/);

  await openSection(page, "news");
  await page.locator("#news-list article").first().waitFor();
  assert.equal(await page.locator("#news-list article", { hasText: "Written after the backup" }).count(), 0);
  assert.equal(await page.locator("#news-list article", { hasText: "Spring update" }).count(), 1);
  // The restored account still signs in, and so does the administrator's code.
  const again = await openBrowser();
  try {
    await signIn(again.page, userCode);
    await again.page.locator("#signout").click();
    await again.page.locator("#account-code").waitFor();
    await signIn(again.page);
  } finally {
    await again.close();
  }
  await screenshot(page, "console-backup", { fullPage: true });
  await assertNoInlineScript(page);
  for (const b of [admin, user]) {
    assert.deepEqual(b.problems.pageErrors, []);
    assert.deepEqual(b.problems.cspViolations, []);
  }
  assert.deepEqual(consoleErrors, []);
});
