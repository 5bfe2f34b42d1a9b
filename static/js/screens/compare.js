// "Compare with another run": two of the user's analyses side by side — the archives, task-card
// repositories and manuscript citations both name (agreement makes them likelier to be real) and
// those only one names (check these first), with an agreement score.
import { get, post } from "../api.js";
import { h, fill, setStatus, statusLine, fmtDate } from "../dom.js";
import { tierLabel } from "../state.js";

const DIMENSIONS = [
  ["repositories", "Repositories of the task cards"],
  ["shelfmarks", "Citations"],
  ["archives", "Archives"],
];

function entryName(a) {
  const who = a.focus_person_name || a.prompt_text || "(untitled analysis)";
  return `${who} — ${tierLabel(a.selected_model)}, ${fmtDate(a.created_at)}`;
}

function column(title, items, kind) {
  return h(
    "div",
    { class: "compare-column", "data-kind": kind },
    h("h4", {}, title),
    items.length ? h("ul", {}, items.map((item) => h("li", {}, item))) : h("p", { class: "hint" }, "None."),
  );
}

function showComparison(out, result, nameA, nameB) {
  const percent = Math.round((result.agreement_score || 0) * 100);
  fill(
    out,
    h("h3", {}, "Agreement"),
    h(
      "p",
      { class: "lead", id: "agreement" },
      `The two runs agree ${percent}% (archives and repositories count most). What both name is likelier to be real; what only one names is worth checking first.`,
    ),
    DIMENSIONS.map(([key, title]) =>
      h(
        "section",
        { class: "compare-dimension", id: `compare-${key}` },
        h("h3", {}, title),
        h(
          "div",
          { class: "compare-grid" },
          column(`Only in ${nameA}`, result.unique_to_tier_a[key] || [], "only-a"),
          column("In both", result.shared[key] || [], "shared"),
          column(`Only in ${nameB}`, result.unique_to_tier_b[key] || [], "only-b"),
        ),
      ),
    ),
  );
}

export async function render(root, params) {
  const status = statusLine("alert");
  root.append(h("h2", {}, "Compare with another run"), status);
  let entries;
  try {
    entries = (await get("api/my-analyses")).analyses || [];
  } catch (err) {
    return setStatus(status, `Your analyses could not be read: ${err.message}`, "error");
  }
  const self = entries.find((a) => a.run_id === params.runId);
  const others = entries.filter((a) => a.run_id !== params.runId && a.status !== "failed" && !a.verified_mode_pair);
  root.append(h("p", {}, h("a", { href: `#/analysis/${params.runId}` }, "Back to the report")));
  if (!others.length) {
    root.append(h("p", { class: "hint" }, "There is no other saved analysis to compare this one with. Research the same person with another AI option first."));
    return;
  }
  const selfName = self ? entryName(self) : "this run";
  // The same person first: that is the comparison that means something.
  const samePerson = (a) => self && self.focus_person_name && a.focus_person_name === self.focus_person_name;
  others.sort((x, y) => Number(samePerson(y)) - Number(samePerson(x)));
  const choice = h("select", { id: "compare-with" }, others.map((a) => h("option", { value: a.run_id }, entryName(a))));
  const button = h("button", { type: "submit", class: "primary", id: "compare-button" }, "Compare");
  const progress = statusLine();
  const out = h("div", { id: "comparison", "aria-live": "polite" });
  const form = h(
    "form",
    { class: "card" },
    h("p", {}, "This run: ", h("strong", {}, selfName)),
    h("div", { class: "field" }, h("label", { for: "compare-with" }, "Compare it with"), choice),
    h("div", { class: "actions" }, button, progress),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    button.disabled = true;
    setStatus(progress, "Comparing…", "busy");
    const other = others.find((a) => a.run_id === choice.value);
    try {
      const result = await post("api/admin/compare_runs", { run_id_a: params.runId, run_id_b: choice.value });
      setStatus(progress, "");
      const nameA = self ? tierLabel(self.selected_model) : "this run";
      let nameB = other ? tierLabel(other.selected_model) : "the other run";
      if (nameB === nameA) nameB = `${nameB} (${fmtDate(other.created_at)})`;
      showComparison(out, result, nameA, nameB);
    } catch (err) {
      setStatus(progress, err.message, "error");
    } finally {
      button.disabled = false;
    }
  });
  root.append(form, out);
}
