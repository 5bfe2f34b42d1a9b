// Small form and table builders shared by the console and the feedback pages. Every label, value and
// cell enters the page as text.
import { h } from "./dom.js";

// A labelled text input, textarea or select: {el, input}.
export function textField(id, label, { value = "", hint = "", multiline = false, rows = 4, type = "text", maxlength, placeholder } = {}) {
  const attrs = { id, name: id, maxlength, placeholder, "aria-describedby": hint ? `${id}-hint` : undefined };
  const input = multiline ? h("textarea", { ...attrs, rows: String(rows) }) : h("input", { ...attrs, type });
  input.value = value ?? "";
  const el = h("div", { class: "field" }, h("label", { for: id }, label), hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null, input);
  return { el, input };
}

export function selectField(id, label, options, value = "", { hint = "" } = {}) {
  const input = h(
    "select",
    { id, name: id, "aria-describedby": hint ? `${id}-hint` : undefined },
    options.map(([v, text]) => h("option", { value: v }, text)),
  );
  input.value = value;
  const el = h("div", { class: "field" }, h("label", { for: id }, label), hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null, input);
  return { el, input };
}

export function checkField(id, label, checked = false, hint = "") {
  const input = h("input", { id, name: id, type: "checkbox" });
  input.checked = Boolean(checked);
  const el = h("div", { class: "check" }, input, h("label", { for: id }, label), hint ? h("p", { class: "hint" }, hint) : null);
  return { el, input };
}

// A table with a header row; `rows` are arrays of cells (text or nodes) or ready <tr> elements.
export function table(headers, rows, attrs = {}) {
  return h(
    "table",
    { class: "analyses", ...attrs },
    h("thead", {}, h("tr", {}, headers.map((t) => h("th", { scope: "col" }, t)))),
    h(
      "tbody",
      {},
      rows.map((r) => (r instanceof Node ? r : h("tr", {}, r.map((c) => h("td", {}, c))))),
    ),
  );
}
