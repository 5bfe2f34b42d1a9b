// The follow-up research pass of a saved analysis: a new research plan that starts from what the
// user's finished tasks found (their results and notes) and anything the user adds. The timeline
// and context of the analysis are reused, so the pass goes straight to the hypotheses; its report
// is saved as a new analysis.
import { post } from "../api.js";
import { h, setStatus, statusLine, fmtInt } from "../dom.js";
import { go } from "../app.js";
import { loadAiOptions, fillAiSelect, unavailableNote } from "../ai_options.js";

const FINISHED = new Set(["done", "dead_end", "skipped", "failed"]);

// A "Start a follow-up pass…" button that opens the pass's small form in place. `key` makes the
// element ids unique on a page that holds several (the notebook); `model` is the analysis's AI
// option, the form's default; `tasks` (when known) counts what the pass will read.
export function followUpPanel(runId, { key = "report", model = "", tasks = null, label = "" } = {}) {
  const id = (name) => `follow-up-${name}-${key}`;
  const open = h("button", { type: "button", class: "follow-up-open", "aria-expanded": "false", "aria-controls": id("form") }, "Start a follow-up pass…");
  if (label) open.setAttribute("aria-label", `Start a follow-up pass for ${label}`);
  const panel = h("div", { class: "follow-up", "data-run-id": runId }, open);
  let form = null;

  open.addEventListener("click", async () => {
    if (form) {
      form.hidden = !form.hidden;
      open.setAttribute("aria-expanded", String(!form.hidden));
      return;
    }
    open.disabled = true;
    const status = statusLine();
    let options = [];
    try {
      options = await loadAiOptions();
    } catch (err) {
      setStatus(status, `The AI options could not be read: ${err.message}`, "error");
    }
    const select = h("select", { id: id("model") });
    fillAiSelect(select, options, model);
    const extra = h("textarea", { id: id("extra"), rows: "3" });
    const finished = tasks ? tasks.filter((t) => FINISHED.has(t.status)).length : null;
    const start = h("button", { type: "submit", class: "primary follow-up-start" }, "Start the follow-up pass");
    form = h(
      "form",
      { id: id("form"), class: "follow-up-form", novalidate: true },
      h(
        "p",
        { class: "hint" },
        finished === null
          ? "The pass reads the results and notes of this analysis's finished tasks and writes a new report on them."
          : finished
            ? `The pass reads the results and notes of the ${fmtInt(finished)} finished task${finished === 1 ? "" : "s"} of this analysis and writes a new report on them.`
            : "No task of this analysis is finished yet: the pass has only what you add below to build on.",
      ),
      h("div", { class: "field" }, h("label", { for: id("extra") }, "Anything to add (optional)"), extra),
      h("div", { class: "field" }, h("label", { for: id("model") }, "AI option"), select, unavailableNote(options, id("keys"))),
      h("div", { class: "actions" }, start, status),
    );
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (!select.value) return setStatus(status, "No AI option can run on this server.", "error");
      start.disabled = true;
      setStatus(status, "Starting the follow-up pass…", "busy");
      try {
        const answer = await post(`api/research-tasks/run/${encodeURIComponent(runId)}/rerun`, {
          model_name: select.value,
          extra_prior_research: extra.value.trim() || null,
        });
        go(`#/job/${answer.job_id}`);
      } catch (err) {
        start.disabled = false;
        setStatus(status, err.message, "error");
        status.setAttribute("role", "alert");
      }
    });
    panel.append(form);
    open.disabled = false;
    open.setAttribute("aria-expanded", "true");
    extra.focus();
  });
  return panel;
}
