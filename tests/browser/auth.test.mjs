// Signing in, signing up, recovering a code and signing out, with the service's own words shown for
// every refusal.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, BASE_URL, ADMIN_CODE } from "./support.mjs";

let b;
before(async () => (b = await openBrowser()));
after(async () => b && (await b.close()));

const status = (page, form) => page.locator(`#${form} .status`);

test("refused codes show the reason beside the form", async () => {
  const { page } = b;
  await page.goto(BASE_URL);
  await screenshot(page, "01-signin");
  const cases = [
    ["SHORT", "An account code has exactly 10 characters."], // checked in the page
    ["ZZZZZZZZZZ", "Invalid account code."], // the service's answer
  ];
  for (const [code, words] of cases) {
    await page.locator("#account-code").fill(code);
    await page.locator("#signin-form button[type=submit]").click();
    await assert.doesNotReject(status(page, "signin-form").filter({ hasText: words }).waitFor(), `${code}: ${words}`);
    assert.equal(await page.locator("#account-code").getAttribute("aria-invalid"), "true");
  }
  assert.equal(await page.locator("#nav").isHidden(), true);
});

test("sign in with the keyboard, see the quotas, sign out", async () => {
  const { page } = b;
  await page.goto(BASE_URL);
  await page.locator("#account-code").focus();
  await page.keyboard.type(ADMIN_CODE.toLowerCase());
  await page.keyboard.press("Enter");
  await page.locator("#upload-form").waitFor();
  assert.match(await page.locator("#quota").textContent(), /Standard 9,999 of 9,999/);
  assert.equal(await page.locator("#who").textContent(), "Admin User");
  const session = await page.evaluate(() => fetch("api/session").then((r) => r.json()));
  assert.equal(session.authenticated, true);

  await page.locator("#signout").click();
  await page.locator("#signin-form").waitFor();
  const after = await page.evaluate(() => fetch("api/session").then((r) => r.json()));
  assert.equal(after.authenticated, false);
  // A screen behind the sign-in brings the sign-in form back, then returns there afterwards.
  await page.goto(`${BASE_URL}#/notebook`);
  await page.locator("#signin-form").waitFor();
  await page.locator("#account-code").fill(ADMIN_CODE);
  await page.keyboard.press("Enter");
  await page.locator("h2", { hasText: "Research notebook" }).waitFor();
});

test("sign-up and recovery answer neutrally; bad addresses get the service's words", async () => {
  const { page } = b;
  await page.locator("#signout").click();
  await page.locator("#signup-form").waitFor();
  const neutral = "If that email address is on file, we've sent the account code to it.";
  const cases = [
    ["signup-form", { "#signup-name": "Ada Genealogist", "#signup-email": "ada@example.org" }, neutral],
    ["signup-form", { "#signup-name": "Ada Genealogist", "#signup-email": "ada+tree@example.org" }, "Please use your plain email address"],
    ["signup-form", { "#signup-name": "Ada", "#signup-email": "not-an-address" }, "Please enter a valid email address."],
    ["signup-form", { "#signup-name": "", "#signup-email": "ada@example.org" }, "Please enter your name."],
    ["recover-form", { "#recover-email": "ada@example.org" }, neutral],
    ["recover-form", { "#recover-email": "nobody" }, "Please enter a valid email address."],
  ];
  for (const [form, fields, words] of cases) {
    for (const [sel, value] of Object.entries(fields)) await page.locator(sel).fill(value);
    await page.locator(`#${form} button[type=submit]`).click();
    await assert.doesNotReject(status(page, form).filter({ hasText: words }).waitFor({ timeout: 5000 }), `${form} ${JSON.stringify(fields)} → ${words}`);
  }
  await screenshot(page, "02-signup", { fullPage: true });
  assert.deepEqual(b.problems.pageErrors, []);
});
