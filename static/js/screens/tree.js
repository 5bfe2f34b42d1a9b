// Opening a family tree: GEDCOM upload with a progress bar, the server's words for refused files and
// for cut-off trees, the person picker, and the chosen person's family data before a run.
import { upload, post } from "../api.js";
import { h, add, setStatus, statusLine, fmtBytes, fmtInt, codePoints } from "../dom.js";
import { state } from "../state.js";
import { buildIndex, createPicker } from "../picker.js";
import { go } from "../app.js";

const MAX_FAMILY_DATA_CHARS = 500000;

// Warnings the upload answer may carry, as texts.
function uploadWarnings(answer) {
  const out = [];
  if (answer.truncated) {
    const held = answer.file_person_count ?? (answer.totals && answer.totals.person_count);
    out.push(
      `Only ${fmtInt(answer.processed_count)} of the ${fmtInt(held)} people in ${answer.filename || "this file"} are listed (at most ${fmtInt(answer.max_individuals)} are read from one file).`,
    );
  }
  for (const w of [answer.warning, ...(Array.isArray(answer.warnings) ? answer.warnings : [])]) {
    if (!w) continue;
    out.push(typeof w === "string" ? w : w.message || JSON.stringify(w));
  }
  return out;
}

export function render(root) {
  const step1 = state.config.banners && state.config.banners.step1_banner_message;
  const uploadStatus = statusLine();
  const warnings = h("ul", { class: "warnings", id: "upload-warnings" });
  const bar = h("progress", { id: "upload-progress", max: "100", value: "0", "aria-label": "Upload progress" });
  const barText = h("span", { class: "hint", id: "upload-progress-text" });
  const barWrap = h("div", { class: "progress-row" }, bar, barText);
  barWrap.hidden = true;
  const file = h("input", { id: "gedcom-file", type: "file", accept: ".ged,.GED,.zip,.ZIP", "aria-describedby": "gedcom-hint" });
  const submit = h("button", { type: "submit", class: "primary" }, "Upload");
  const form = h(
    "form",
    { id: "upload-form", novalidate: true },
    h("div", { class: "field" }, h("label", { for: "gedcom-file" }, "GEDCOM file (.ged, or a .zip holding one)"), h("p", { class: "hint", id: "gedcom-hint" }, "Export your tree from your genealogy program as GEDCOM. Quillon never changes your file."), file),
    submit,
    barWrap,
    uploadStatus,
    warnings,
  );

  const pickerSlot = h("div", { id: "picker-slot" });
  const personSlot = h("div", { id: "person-slot", class: "person" });

  function showPerson(details) {
    const size = codePoints(details.comprehensive_data || "");
    personSlot.replaceChildren(
      h("h3", {}, `Family data of ${details.name || details.pointer}`),
      h("p", { class: "hint" }, `${fmtInt(size)} characters${size > MAX_FAMILY_DATA_CHARS ? ` — more than the ${fmtInt(MAX_FAMILY_DATA_CHARS)} one analysis can take; pick a person with fewer relatives or trim the tree.` : ""}`),
      h("pre", { class: "family-data", id: "family-data", tabindex: "0", "aria-label": "Family data" }, details.comprehensive_data || ""),
      h("p", {}, h("button", { type: "button", class: "primary", id: "research-this", onclick: () => go("#/research") }, `Research ${details.name || "this person"}`)),
    );
  }

  async function pick(person) {
    const status = statusLine();
    personSlot.replaceChildren(status);
    setStatus(status, `Reading the family data of ${person.name}…`, "busy");
    try {
      const details = await post("api/get_person_details", { gedcom_session_id: state.tree.gedcom_session_id, pointer: person.pointer });
      state.person = details;
      showPerson(details);
    } catch (err) {
      setStatus(status, err.message, "error");
      status.setAttribute("role", "alert");
    }
  }

  function showTree() {
    const t = state.tree;
    const picker = createPicker({ individuals: t.individuals, keys: t.keys, onPick: pick });
    // A cut file counts the families of the people kept, not every family record it holds.
    const families = t.processed_family_count ?? (t.totals && t.totals.family_count);
    pickerSlot.replaceChildren(h("h3", {}, `${t.filename} — ${fmtInt(t.processed_count)} people, ${fmtInt(families)} families`), picker.element);
    warnings.replaceChildren(...uploadWarnings(t).map((w) => h("li", {}, w)));
    if (state.person) showPerson(state.person);
  }

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const chosen = file.files[0];
    if (!chosen) {
      setStatus(uploadStatus, "Choose a .ged file (or a .zip holding one) first.", "error");
      return file.focus();
    }
    const data = new FormData();
    data.append("file", chosen);
    submit.disabled = true;
    barWrap.hidden = false;
    bar.value = 0;
    warnings.replaceChildren();
    setStatus(uploadStatus, `Sending ${chosen.name}…`, "busy");
    try {
      const answer = await upload("api/preview_ancestor", data, (sent, total) => {
        const whole = total || chosen.size;
        bar.value = whole ? Math.round((sent / whole) * 100) : 0;
        barText.textContent = `${fmtBytes(sent)} of ${fmtBytes(whole)} sent`;
        if (whole && sent >= whole) setStatus(uploadStatus, "Reading the tree…", "busy");
      });
      answer.keys = buildIndex(answer.individuals);
      state.tree = answer;
      state.person = null;
      personSlot.replaceChildren();
      setStatus(uploadStatus, `${answer.filename}: ${fmtInt(answer.processed_count)} people read (${fmtBytes(answer.file_size_bytes)}).`, "ok");
      showTree();
      document.getElementById("person-search").focus();
    } catch (err) {
      setStatus(uploadStatus, err.message, "error");
      uploadStatus.setAttribute("role", "alert");
    } finally {
      submit.disabled = false;
    }
  });

  add(
    root,
    h("h2", {}, "Open a family tree"),
    step1 ? h("p", { class: "notice" }, step1) : null,
    h("div", { class: "card" }, form),
    h("div", { class: "tree-columns" }, h("div", { class: "card" }, pickerSlot), h("div", { class: "card" }, personSlot)),
  );
  if (state.tree) showTree();
  else pickerSlot.append(h("p", { class: "hint" }, "Upload a tree to choose the person to research."));
}
