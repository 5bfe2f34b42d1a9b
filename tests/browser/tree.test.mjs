// Opening a tree and preparing a run: upload with progress, refused files in the service's words, the
// windowed person picker driven by the keyboard, the family data, and the research form's checks.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, screenshot, signIn, sampleTree, uploadTree, BASE_URL, SHOTS, SOURCE_DIR, WORK_DIR } from "./support.mjs";

let b;
before(async () => {
  b = await openBrowser();
  await signIn(b.page);
});
after(async () => b && (await b.close()));

test("refused files show the service's reason", async () => {
  const { page } = b;
  const cases = [
    ["notes.txt", "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n", "Only .ged files (or a .zip holding one) are accepted."],
    ["tree.zip", "%PDF-1.7 not a tree", "doesn't look like a GEDCOM"],
    ["scan.ged", "%PDF-1.7 not a tree", "doesn't look like a GEDCOM"],
    ["empty.ged", "", "The uploaded file is empty."],
    ["nobody.ged", "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n", "No individuals found in the uploaded GEDCOM."],
  ];
  await page.goto(`${BASE_URL}#/tree`);
  for (const [name, content, words] of cases) {
    const path = join(WORK_DIR, name);
    writeFileSync(path, content);
    await page.locator("#gedcom-file").setInputFiles(path);
    await page.locator("#upload-form button[type=submit]").click();
    const shown = page.locator("#upload-form .status[data-kind=error]", { hasText: words });
    await assert.doesNotReject(shown.waitFor({ timeout: 10000 }), `${name}: ${words}`);
  }
  assert.equal(await page.locator("#person-search").count(), 0);
});

test("a .zip holding the tree is read like the .ged itself", async () => {
  const { page } = b;
  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.zip"));
  assert.match(await page.locator("#person-count").textContent(), /^6 people\./);
  assert.match(await page.locator("#upload-form .status[data-kind=ok]").textContent(), /^margaret_doyle\.zip: 6 people read/);
  await page.locator("#person-search").fill("margaret");
  await page.locator("#person-search").press("Enter");
  assert.match(await page.locator("#family-data").textContent(), /Margaret Doyle/);
});

// Each row's bold name must sit whole above its date line, at the page's own text size and at
// larger and smaller ones (the reader's font settings, zoom). The boxes compared are those of the
// text itself, so a name cut by its row or overlapped by the line under it is caught.
test("the picker's rows show every name whole above its date line", async () => {
  const { page } = b;
  await uploadTree(page, join(SOURCE_DIR, "tests/fixtures/gedcom/margaret_doyle.ged"));
  for (const [label, fontSize] of [["default", ""], ["large text", "24px"], ["small text", "13px"]]) {
    await page.evaluate((size) => (document.documentElement.style.fontSize = size), fontSize);
    // Typing redraws the list at the new size.
    await page.locator("#person-search").fill("a");
    await page.locator("#person-search").fill("");
    await page.waitForFunction(() => document.querySelectorAll(".picker-row").length >= 6);
    const rows = await page.locator(".picker-row").evaluateAll((els) =>
      els.map((row) => {
        const textBox = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return range.getBoundingClientRect();
        };
        const nameEl = row.querySelector(".picker-name");
        const name = textBox(nameEl);
        const meta = textBox(row.querySelector(".picker-meta"));
        const box = nameEl.getBoundingClientRect();
        const r = row.getBoundingClientRect();
        return {
          text: nameEl.textContent,
          nameAboveMeta: name.bottom <= meta.top + 0.5,
          nameInsideItsBox: name.top >= box.top - 0.5 && name.bottom <= box.bottom + 0.5,
          insideRow: name.top >= r.top - 0.5 && meta.bottom <= r.bottom + 0.5,
          nextRowBelow: !row.nextElementSibling || row.nextElementSibling.getBoundingClientRect().top >= r.bottom - 0.5,
        };
      }),
    );
    assert.ok(rows.length >= 6, `${label}: ${rows.length} rows`);
    for (const row of rows) {
      assert.deepEqual(row, { text: row.text, nameAboveMeta: true, nameInsideItsBox: true, insideRow: true, nextRowBelow: true }, `${label}: ${row.text}`);
    }
    await page.locator(".picker").screenshot({ path: join(SHOTS, `02-picker-${label.replace(" ", "-")}.png`) });
  }
  await page.evaluate(() => (document.documentElement.style.fontSize = ""));
  assert.deepEqual(b.problems.pageErrors, []);
});

test("upload royal92 with progress, pick a person by keyboard, read the family data", async (t) => {
  const path = sampleTree(t, "gedcom/samples/royal92.ged");
  if (!path) return;
  const { page } = b;
  await uploadTree(page, path);
  assert.equal(await page.locator("#upload-progress").evaluate((el) => el.value), 100);
  assert.match(await page.locator("#upload-progress-text").textContent(), /458\.\d KB of 458\.\d KB sent/);
  assert.match(await page.locator("#person-count").textContent(), /3,010 people/);
  // A windowed list: far fewer rows in the page than people in the tree.
  const rows = await page.locator(".picker-row").count();
  assert.ok(rows > 5 && rows < 80, `${rows} rows in the page`);

  // Name, id and birth year all search; the arrows move the choice; Enter picks.
  const searches = [
    ["victoria 1819", "Victoria Hanover"],
    ["@I1@", "Victoria Hanover"],
    ["ALBERT 1819", "Albert Augustus Charles"],
  ];
  for (const [query, name] of searches) {
    await page.locator("#person-search").fill(query);
    await assert.doesNotReject(page.locator(".picker-row[aria-selected=true] .picker-name", { hasText: name }).waitFor({ timeout: 5000 }), `${query} → ${name}`);
  }
  await page.locator("#person-search").fill("zzzz-nobody");
  assert.match(await page.locator("#person-count").textContent(), /Nobody matches/);

  await page.locator("#person-search").fill("hanover");
  const second = await page.locator(".picker-row").nth(1).getAttribute("data-pointer");
  await page.locator("#person-search").press("ArrowDown");
  assert.equal(await page.locator(".picker-row[aria-selected=true]").getAttribute("data-pointer"), second);
  assert.equal(await page.locator("#person-search").getAttribute("aria-activedescendant"), "person-row-1");

  await page.locator("#person-search").fill("victoria 1819");
  await page.locator("#person-search").press("Enter");
  await page.locator("#family-data").waitFor();
  const data = await page.locator("#family-data").textContent();
  assert.match(data, /Name: Victoria Hanover/);
  assert.match(data, /Birth: Date: 24 MAY 1819/);
  await screenshot(page, "03-tree");
});

test("the research form checks the question and names what is missing", async (t) => {
  const { page } = b;
  if (!(await page.locator("#research-this").count())) return t.skip("no person picked (shared test data absent)");
  await page.locator("#research-this").click();
  await page.locator("#research-form").waitFor();

  // Nothing written: the summary names the problem and links to the field.
  await page.locator("#start-phase1").click();
  await page.locator("#form-errors", { hasText: "Write your research question." }).waitFor();
  assert.equal(await page.locator("#user-input").getAttribute("aria-invalid"), "true");

  // The count is in code points: 10,000 emoji-free characters pass, one more is refused in words.
  const cases = [
    ["ä".repeat(10000), "10,000 / 10,000 characters", "no"],
    ["ä".repeat(10001), "10,001 / 10,000 characters — 1 too many", "yes"],
    ["👪".repeat(3), "3 / 10,000 characters", "no"],
  ];
  for (const [text, shown, over] of cases) {
    await page.locator("#user-input").fill(text);
    assert.equal(await page.locator("#user-input-count").textContent(), shown);
    assert.equal(await page.locator("#user-input-count").getAttribute("data-over"), over);
  }
  await page.locator("#user-input").fill("ä".repeat(10001));
  await page.locator("#start-phase1").click();
  await page.locator("#form-errors", { hasText: "the limit is 10,000" }).waitFor();

  // Workflow help follows the choice, and a workflow without questions switches them off.
  await page.locator("#workflow").selectOption("quick_analysis");
  assert.match(await page.locator("#workflow-help").textContent(), /Trade-off/);
  assert.equal(await page.locator("#include-interrogation").isDisabled(), true);
  assert.match(await page.locator("#include-interrogation-hint").textContent(), /does not ask follow-up questions/);
  await page.locator("#workflow").selectOption("full_research");
  assert.equal(await page.locator("#include-interrogation").isDisabled(), false);

  // AI options by their display names, with the user's average (none yet).
  assert.equal(await page.locator("#model-name option[value=multi-agents-standard]").textContent(), "Careful Search");
  assert.match(await page.locator("#model-cost").textContent(), /no runs of yours yet/);

  // An attached document shows its own result (text extracted, or the reason it was not) at once.
  const note = join(WORK_DIR, "baptism-note.txt");
  writeFileSync(note, "Baptised 24 June 1819 at Kensington Palace.\n");
  await page.locator("#attachments").setInputFiles(note);
  const result = page.locator("#attachment-results li", { hasText: "baptism-note.txt" });
  await result.locator("button").waitFor({ timeout: 15000 }); // "Remove" appears once the file is read
  assert.match(await result.textContent(), /baptism-note\.txt — (\d+ characters extracted|.+)/);
  assert.notEqual(await result.getAttribute("data-kind"), "busy");

  await page.locator("#user-input").fill("Who were the parents of Victoria's mother, and where are their marriage records?");
  await page.locator("#prior-research").fill("Searched the parish registers of Kensington.");
  await page.locator("#brick-type").selectOption("missing_parents");
  await screenshot(page, "04-research", { fullPage: true });
  // Starting the run: whatever the service answers is shown in words (no silent failure).
  await page.locator("#start-phase1").click();
  const outcome = await Promise.race([
    page.waitForURL(/#\/job\//, { timeout: 15000 }).then(() => "started"),
    page.locator(".actions .status[data-kind=error]").waitFor({ timeout: 15000 }).then(() => "refused"),
  ]);
  if (outcome === "refused") assert.notEqual((await page.locator(".actions .status[data-kind=error]").textContent()).trim(), "");
  assert.deepEqual(b.problems.pageErrors, []);
});
