// The report screen: a finished analysis renders its sections, task cards, verification badges,
// public-source findings, the map and the cost per agent; model HTML carrying scripts, event
// handlers, javascript: links and frames renders without running any of it; and the page's
// Content-Security-Policy stops an inline script that got into the page some other way.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, screenshot, signIn, BASE_URL, JOBS } from "./support.mjs";

let b;
before(async () => {
  b = await openBrowser({ viewport: { width: 1200, height: 1000 } });
  await signIn(b.page);
});
after(async () => b && (await b.close()));

test("a finished analysis shows every part of the report", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/report/job/${JOBS.report_sample}`);
  await page.locator("#report").waitFor();
  const sections = await page.locator("#report .report-section > h3").allTextContents();
  assert.deepEqual(sections, ["Priority actions", "Actionable Tasks", "Verification", "Public sources", "Places", "Timeline", "Historical and local context", "Questions and your answers", "Tokens and cost"]);
  // Task cards of the review, verification badges inline and listed with their messages.
  assert.equal(await page.locator("#review [data-research-task-position]").count(), 3);
  assert.equal(await page.locator("#review [data-verify-warning]").getAttribute("tabindex"), "0");
  assert.deepEqual(await page.locator("#checks .warnings-list .badge").allTextContents(), ["Check", "Note", "Check first"]);
  assert.match(await page.locator("#checks").textContent(), /Coburg lies 1,010 km/);
  // Findings link out safely; the map draws one marker per place with coordinates.
  const finding = page.locator("#findings a").first();
  assert.equal(await finding.getAttribute("rel"), "noopener noreferrer nofollow");
  assert.equal(await finding.getAttribute("target"), "_blank");
  assert.equal(await page.locator("#places-map path.leaflet-interactive").count(), 4);
  assert.match(await page.locator("#places .place-list").textContent(), /Geneva, Switzerland — not on the map/);
  // Tokens and cost per agent.
  const rows = await page.locator("#usage tbody tr th").allTextContents();
  assert.deepEqual(rows, ["sleuth", "skeptic", "synthesis"]);
  assert.match(await page.locator("#usage caption").textContent(), /\$0\.31 in all/);
  // Not in My Analyses yet: the page says so rather than offering controls that cannot save.
  assert.equal(await page.locator("#not-saved").count(), 1);
  await screenshot(page, "07-report", { fullPage: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, "07-report-top");
  await page.emulateMedia({ media: "print" });
  assert.equal(await page.locator("#print-report").isVisible(), false);
  assert.equal(await page.locator("header.top").isVisible(), false);
  await screenshot(page, "07-report-print", { fullPage: true });
  await page.emulateMedia({ media: "screen" });
  assert.deepEqual(b.problems.pageErrors, []);
});

test("model HTML with scripts, handlers, javascript: links and frames runs none of them", async () => {
  const { page } = b;
  // The trap records every call; a report that ran any of its code would call it.
  await page.evaluate(() => {
    window.__fired = [];
    window.__quillonTrap = (where) => window.__fired.push(where);
  });
  await page.goto(`${BASE_URL}#/report/job/${JOBS.report_xss}`);
  await page.locator("#report").waitFor();
  await page.locator("#hover-me").hover();
  for (const id of ["#js-link", "#js-link-2", "#js-link-3"]) {
    if (await page.locator(id).count()) await page.locator(id).click({ force: true });
  }
  await page.locator("#findings a, #findings span").first().click({ force: true });
  await page.waitForTimeout(300); // let any image error or toggle event fire
  assert.deepEqual(await page.evaluate(() => window.__fired), []);

  // What is left in the page: no script, frame, object, form or inline handler, no javascript: link.
  const left = await page.evaluate(() => {
    const report = document.getElementById("report");
    const handlers = [...report.querySelectorAll("*")].flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName}.${a.name}`));
    const links = [...report.querySelectorAll("[href], [src], [action], [data]")].map((el) => el.getAttribute("href") || el.getAttribute("src") || el.getAttribute("action") || el.getAttribute("data")).filter((v) => /^\s*javascript:/i.test(v));
    // The map draws its markers as SVG of its own; every other such element would be the model's.
    const tags = [...report.querySelectorAll("script, iframe, object, embed, form, style, svg, math")].filter((el) => !el.closest(".leaflet-container"));
    return { tags: tags.length, handlers, links };
  });
  assert.deepEqual(left, { tags: 0, handlers: [], links: [] });
  // Texts written into the page by the interface stay text.
  assert.match(await page.locator("#checks .warning-message").textContent(), /<img src=x onerror/);
  assert.equal(await page.url().includes("javascript"), false);
  await screenshot(page, "08-report-xss", { fullPage: true });
});

test("the Content-Security-Policy blocks inline script that gets into the page", async () => {
  const { page } = b;
  await page.goto(`${BASE_URL}#/analyses`);
  await page.locator("h2", { hasText: "My Analyses" }).waitFor();
  const outcome = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__ran = [];
        const seen = [];
        document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
        const s = document.createElement("script");
        s.textContent = "window.__ran.push('inline')";
        document.body.append(s);
        const div = document.createElement("div");
        div.innerHTML = '<img src="data:," onerror="window.__ran.push(\'handler\')">';
        document.body.append(div);
        const a = document.createElement("a");
        a.href = "javascript:window.__ran.push('link')";
        document.body.append(a);
        a.click();
        setTimeout(() => resolve({ ran: window.__ran, seen }), 300);
      }),
  );
  assert.deepEqual(outcome.ran, []);
  assert.ok(outcome.seen.some((d) => d.startsWith("script-src")), `violations: ${outcome.seen}`);
});

test("the map's tooltips show model-written place names as text", async () => {
  const { page } = b;
  await page.evaluate(() => {
    window.__fired = [];
    window.__quillonTrap = (where) => window.__fired.push(where);
  });
  await page.goto(`${BASE_URL}#/report/job/${JOBS.report_xss}`);
  const marker = page.locator("#places-map path.leaflet-interactive");
  await marker.waitFor();
  await marker.hover();
  const tooltip = page.locator(".leaflet-tooltip");
  await tooltip.waitFor();
  assert.equal(
    await tooltip.textContent(),
    `<img src=x onerror="window.__quillonTrap && window.__quillonTrap('tooltip')"><b id="tooltip-injected">Kensington</b>`,
  );
  assert.equal(await tooltip.locator("img, b").count(), 0);
  assert.equal(await page.locator("#tooltip-injected").count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__fired), []);
  await screenshot(page, "08-report-tooltip");
});

// The saved copy of a finished run can lag behind the job's end: the page shows the job's report
// meanwhile and keeps asking, then draws the saved analysis (here the service answers "not found"
// twice first). That analysis has no task cards, and the report says so.
test("a report not yet in My Analyses is asked for again; a saved report without task cards says so", async () => {
  const { page } = b;
  let refused = 0;
  await page.route(`**/api/my-analyses/${JOBS.no_tasks_run}`, async (route) => {
    if (refused < 2) {
      refused += 1;
      return route.fulfill({ status: 404, contentType: "application/json", body: JSON.stringify({ detail: "Analysis not found." }) });
    }
    return route.continue();
  });
  await page.goto(`${BASE_URL}#/report/job/${JOBS.no_tasks}`);
  await page.locator("#not-saved", { hasText: "while it is saved to My Analyses" }).waitFor();
  assert.equal(await page.locator("#no-tasks").count(), 0, "the job's copy is not yet the saved analysis");
  // The saved analysis replaces it without a reload.
  await page.locator("#no-tasks").waitFor({ timeout: 30000 });
  assert.equal(refused, 2);
  assert.equal(await page.locator("#not-saved").count(), 0);
  assert.match(await page.locator("#no-tasks").textContent(), /^This report has no task cards/);
  assert.equal(await page.locator("h2").first().textContent(), "Research report: Edward Augustus Hanover");
  assert.equal(await page.locator("#report .task-controls").count(), 0);
  // A saved analysis offers the follow-up pass.
  assert.equal(await page.locator(".follow-up-open").count(), 1);
  await page.unroute(`**/api/my-analyses/${JOBS.no_tasks_run}`);
  await screenshot(page, "09-report-no-tasks", { fullPage: true });
  assert.deepEqual(b.problems.pageErrors, []);
});
