// Shared pieces of the browser tests: the headless chromium (Debian's, never a downloaded one) with
// a fresh profile, the address of the server the launcher started, signing in, screenshots into the
// build folder, and a watch on page errors and Content-Security-Policy violations.
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { chromium } from "playwright-core";

export const BASE_URL = process.env.QUILLON_URL;
export const ADMIN_CODE = process.env.QUILLON_TEST_ADMIN_CODE;
export const JOBS = JSON.parse(process.env.QUILLON_SEEDED_JOBS || "{}");
export const SHOTS = process.env.QUILLON_SCREENSHOTS || join(tmpdir(), "quillon-screenshots");
export const WORK_DIR = process.env.QUILLON_WORK_DIR || tmpdir();
export const SOURCE_DIR = process.env.QUILLON_SOURCE_DIR || process.cwd();
export const TESTDATA = process.env.QUILLON_TESTDATA || "";
if (!BASE_URL) throw new Error("run the browser tests through quillon_browser_launcher (ctest -L browser)");

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// A fresh browser profile per test file. Returns {context, page, problems, close}.
export async function openBrowser({ viewport = { width: 1280, height: 900 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "quillon-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: FLAGS,
    viewport,
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = { pageErrors: [], cspViolations: [] };
  page.on("pageerror", (err) => problems.pageErrors.push(err.message));
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy/i.test(msg.text())) problems.cspViolations.push(msg.text());
  });
  mkdirSync(SHOTS, { recursive: true });
  return {
    context,
    page,
    problems,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name, options = {}) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), ...options });
}

export async function signIn(page, code = ADMIN_CODE) {
  await page.goto(BASE_URL);
  await page.locator("#account-code").fill(code);
  await page.locator("#signin-form button[type=submit]").click();
  await page.locator("#upload-form").waitFor();
}

// The shared sample tree, or null (the test then skips; under CI its absence fails).
export function sampleTree(t, relative) {
  const path = TESTDATA ? join(TESTDATA, relative) : "";
  if (path) return path;
  if (process.env.CI === "true") throw new Error(`shared test data missing under CI: ${relative}`);
  t.skip("shared test data not present");
  return null;
}

export async function uploadTree(page, path) {
  await page.goto(`${BASE_URL}#/tree`);
  await page.locator("#gedcom-file").setInputFiles(path);
  await page.locator("#upload-form button[type=submit]").click();
  const refused = page.locator("#upload-form .status[data-kind=error]");
  // The picker of a tree read before may still be on the page: wait for this file's own.
  const name = basename(path);
  const outcome = await Promise.race([
    page.locator("#picker-slot h3", { hasText: `${name} — ` }).waitFor({ timeout: 240000 }).then(() => "ok"),
    refused.waitFor({ timeout: 240000 }).then(() => "refused"),
  ]);
  if (outcome === "refused") throw new Error(`upload refused: ${await refused.textContent()}`);
}
