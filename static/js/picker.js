// The person picker: search as you type on name, id and birth year over a tree of any size, shown
// as a windowed list (only the rows in view exist in the page), driven by the keyboard from the
// search box (arrows, Page Up/Down, Home/End, Enter) or by the mouse.
import { h, fold, fmtInt } from "./dom.js";

// Rows take the height their two lines need at the page's text size (the style sheet sets no
// height): the list measures a drawn row and keeps its windowing in step with it.
const FIRST_GUESS_ROW_HEIGHT = 50;
const OVERSCAN = 8;

// One search key per person: folded name, pointer and id number, birth year, joined by a separator
// no query contains, so each query word is one substring test.
export function buildIndex(individuals) {
  const keys = new Array(individuals.length);
  for (let i = 0; i < individuals.length; i += 1) {
    const p = individuals[i];
    const year = (String(p.birth_date || "").match(/\b(\d{3,4})\b/) || [])[1] || "";
    keys[i] = `${fold(p.name)}\u0001${String(p.pointer || "").toLowerCase()}\u0001${String(p.id_number ?? "").toLowerCase()}\u0001${year}`;
  }
  return keys;
}

// Indices of the people whose key holds every word of the query (a typed array, so a keystroke on
// a large tree allocates one block, not a growing list); `within` narrows a longer query to the
// matches of a shorter one.
export function search(keys, query, within = null) {
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (!words.length) return null;
  const n = within ? within.length : keys.length;
  const out = new Int32Array(n);
  let found = 0;
  for (let j = 0; j < n; j += 1) {
    const i = within ? within[j] : j;
    const key = keys[i];
    let all = true;
    for (let w = 0; w < words.length && all; w += 1) all = key.includes(words[w]);
    if (all) out[found++] = i;
  }
  return out.subarray(0, found);
}

export function createPicker({ individuals, keys, onPick }) {
  let matches = null; // null: everyone
  let lastQuery = "";
  let active = 0;
  let rowHeight = FIRST_GUESS_ROW_HEIGHT;

  const count = () => (matches ? matches.length : individuals.length);
  const personAt = (row) => individuals[matches ? matches[row] : row];

  const input = h("input", {
    id: "person-search",
    type: "search",
    autocomplete: "off",
    spellcheck: "false",
    role: "combobox",
    "aria-expanded": "true",
    "aria-controls": "person-list",
    "aria-autocomplete": "list",
    "aria-describedby": "person-search-hint person-count",
    placeholder: "e.g. Victoria 1819 or @I52@",
  });
  const summary = h("p", { id: "person-count", class: "hint", "aria-live": "polite" });
  const spacer = h("div", { class: "picker-spacer" });
  const list = h("div", { id: "person-list", role: "listbox", "aria-label": "People in the tree", class: "picker-list", tabindex: "-1" }, spacer);
  const rows = h("div", { class: "picker-rows" });
  spacer.append(rows);

  function rowId(row) {
    return `person-row-${row}`;
  }

  function draw(remeasured = false) {
    const n = count();
    spacer.style.height = `${n * rowHeight}px`;
    const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - OVERSCAN);
    const visible = Math.ceil((list.clientHeight || 440) / rowHeight) + 2 * OVERSCAN;
    const last = Math.min(n, first + visible);
    rows.style.transform = `translateY(${first * rowHeight}px)`;
    const nodes = [];
    for (let row = first; row < last; row += 1) {
      const p = personAt(row);
      const born = p.birth_date ? `b. ${p.birth_date}` : "birth date unknown";
      nodes.push(
        h(
          "div",
          { id: rowId(row), role: "option", class: "picker-row", "aria-selected": row === active ? "true" : "false", dataset: { row: String(row), pointer: p.pointer } },
          h("span", { class: "picker-name" }, p.name || "(no name)"),
          h("span", { class: "picker-meta" }, `${born} · ${p.pointer}`),
        ),
      );
    }
    rows.replaceChildren(...nodes);
    // A different text size (zoom, the reader's font settings) gives rows another height.
    const measured = nodes.length ? nodes[0].getBoundingClientRect().height : 0;
    if (measured > 0 && Math.abs(measured - rowHeight) > 0.5 && !remeasured) {
      rowHeight = measured;
      return draw(true);
    }
    if (n) input.setAttribute("aria-activedescendant", rowId(active));
    else input.removeAttribute("aria-activedescendant");
    summary.textContent = matches
      ? n
        ? `${fmtInt(n)} of ${fmtInt(individuals.length)} people match.`
        : `Nobody matches “${input.value.trim()}”. Try part of a name, an id such as @I12@, or a birth year.`
      : `${fmtInt(individuals.length)} people. Type to search by name, id or birth year.`;
    list.dataset.generation = String(Number(list.dataset.generation || 0) + 1);
  }

  function moveTo(row) {
    const n = count();
    if (!n) return;
    active = Math.max(0, Math.min(n - 1, row));
    const top = active * rowHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + rowHeight - list.clientHeight;
    draw();
  }

  input.addEventListener("input", () => {
    const query = input.value;
    const narrowing = matches && lastQuery && fold(query).startsWith(fold(lastQuery)) && fold(query).split(/\s+/).length === fold(lastQuery).split(/\s+/).length;
    matches = search(keys, query, narrowing ? matches : null);
    lastQuery = query;
    active = 0;
    list.scrollTop = 0;
    draw();
  });
  input.addEventListener("keydown", (ev) => {
    const page = Math.max(1, Math.floor(list.clientHeight / rowHeight) - 1);
    const keys = { ArrowDown: active + 1, ArrowUp: active - 1, PageDown: active + page, PageUp: active - page };
    if (ev.key in keys) {
      ev.preventDefault();
      moveTo(keys[ev.key]);
    } else if ((ev.key === "Home" || ev.key === "End") && ev.ctrlKey) {
      ev.preventDefault();
      moveTo(ev.key === "Home" ? 0 : count() - 1);
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      if (count()) onPick(personAt(active));
    }
  });
  list.addEventListener("scroll", () => requestAnimationFrame(() => draw()));
  list.addEventListener("click", (ev) => {
    const row = ev.target.closest(".picker-row");
    if (!row) return;
    active = Number(row.dataset.row);
    draw();
    onPick(personAt(active));
  });

  const element = h(
    "div",
    { class: "picker" },
    h("label", { for: "person-search" }, "Find a person"),
    h("p", { class: "hint", id: "person-search-hint" }, "Search by name, id or birth year; use the arrow keys and Enter to choose."),
    input,
    summary,
    list,
  );
  requestAnimationFrame(() => draw());
  return { element, input, list, draw: () => draw() };
}
