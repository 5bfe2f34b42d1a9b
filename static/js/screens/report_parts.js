// Pieces the report, the phase-1 result and the notebook share: verification warnings, web findings,
// tokens and cost per agent, the map of places, and the controls of one research task.
import { patch, post } from "../api.js";
import { h, fill, setStatus, statusLine, fmtInt, fmtUsd, fmtDuration } from "../dom.js";
import { tierLabel } from "../state.js";

export const TASK_STATUSES = [
  ["pending", "To do"],
  ["running", "In progress"],
  ["blocked", "Blocked"],
  ["done", "Done"],
  ["dead_end", "Dead end"],
  ["skipped", "Skipped"],
  ["failed", "Failed"],
];
const KIND_WORDS = {
  gedcom_internal_search: "Quillon searches your tree",
  web_fetch: "Quillon reads the web page",
  ocr_image: "Record image",
  api_search: "Structured search",
  manual_user_action: "For you to do",
  unclassified: "For you to do",
};
export const AUTOMATIC_KINDS = new Set(["gedcom_internal_search", "web_fetch"]);
const SEVERITY_WORDS = { high: "Check first", warning: "Check", info: "Note" };
const SOURCE_WORDS = { chronicling_america: "Historic newspapers", familysearch_wiki: "Research wiki", web: "Web page" };

export function warningList(warnings) {
  if (!warnings || !warnings.length) return h("p", { class: "hint" }, "No warnings.");
  return h(
    "ul",
    { class: "warnings-list" },
    warnings.map((w) =>
      h(
        "li",
        { "data-severity": w.severity || "warning" },
        h("span", { class: "badge", "data-severity": w.severity || "warning" }, SEVERITY_WORDS[w.severity] || "Check"),
        " ",
        h("span", { class: "warning-message" }, w.message || w.kind || ""),
        w.snippet ? h("q", { class: "warning-snippet" }, w.snippet) : null,
      ),
    ),
  );
}

// Only http(s) addresses become links; anything else is shown as text.
export function safeLink(url, text) {
  try {
    const u = new URL(url, location.href);
    if (u.protocol === "http:" || u.protocol === "https:") return h("a", { href: u.href, target: "_blank", rel: "noopener noreferrer nofollow" }, text || u.href);
  } catch {
    // not an address
  }
  return h("span", {}, text || url || "");
}

export function webFindings(findings) {
  if (!findings || !findings.length) return h("p", { class: "hint" }, "No public-source findings for this run.");
  return h(
    "ul",
    { class: "findings" },
    findings.map((f) =>
      h(
        "li",
        {},
        h("p", { class: "finding-title" }, h("span", { class: "badge" }, SOURCE_WORDS[f.source] || f.source || "Source"), " ", f.url ? safeLink(f.url, f.title || f.url) : f.title || ""),
        f.date || f.place ? h("p", { class: "hint" }, [f.date, f.place].filter(Boolean).join(" · ")) : null,
        f.snippet ? h("blockquote", {}, f.snippet) : null,
      ),
    ),
  );
}

export function usageTable(usage) {
  const runs = (usage && usage.agent_runs) || [];
  const total = usage && (usage.estimated_cost_usd ?? usage.total_cost_usd);
  if (!runs.length && !total) return h("p", { class: "hint" }, "No usage recorded for this run.");
  return h(
    "table",
    { class: "usage" },
    h("caption", {}, `Tokens and cost per agent${total !== undefined ? ` — ${fmtUsd(total)} in all` : ""}`),
    h("thead", {}, h("tr", {}, ["Agent", "Model", "Prompt tokens", "Answer tokens", "Time", "Cost"].map((t) => h("th", { scope: "col" }, t)))),
    h(
      "tbody",
      {},
      runs.map((r) =>
        h(
          "tr",
          { "data-status": r.status || "" },
          h("th", { scope: "row" }, r.agent + (r.status === "failed" ? " (failed)" : r.status === "suspended" ? " (queued)" : r.batched ? " (overnight queue, half price)" : "")),
          h("td", {}, r.model || ""),
          h("td", { class: "num" }, fmtInt(r.prompt_tokens)),
          h("td", { class: "num" }, fmtInt(r.completion_tokens)),
          h("td", { class: "num" }, r.duration_ms ? fmtDuration(r.duration_ms / 1000) : ""),
          h("td", { class: "num" }, fmtUsd(r.estimated_cost_usd)),
        ),
      ),
    ),
  );
}

// The controls of one stored task: status, notes, "Run again" for automatic kinds, and the triage
// decision. `onChange(task)` hears every update the service confirms.
export function taskControls(task, { triage, onTriage, onChange } = {}) {
  const status = statusLine();
  const select = h("select", { id: `task-status-${task.id}`, "aria-label": "Task status" }, TASK_STATUSES.map(([v, t]) => h("option", { value: v, selected: v === task.status }, t)));
  // The printed report shows the status and notes as text (form controls do not print).
  const printed = h("p", { class: "print-only" });
  const drawPrinted = () => (printed.textContent = `Status: ${(TASK_STATUSES.find(([v]) => v === task.status) || [, task.status])[1]}${task.user_notes ? ` — Notes: ${task.user_notes}` : ""}`);
  drawPrinted();
  const notes = h("textarea", { id: `task-notes-${task.id}`, rows: "2", "aria-label": "Your notes on this task" }, task.user_notes || "");
  const save = h("button", { type: "button" }, "Save notes");
  const evidence = h("div", { class: "evidence" });
  const drawEvidence = (t) => {
    const e = t.evidence || {};
    fill(
      evidence,
      e.summary ? h("p", {}, h("strong", {}, "Result: "), e.summary) : null,
      // A tree search shows the family-data entries it found (the best few).
      Array.isArray(e.matches) && e.matches.length
        ? h("ol", { class: "evidence-matches" }, e.matches.slice(0, 3).map((m) => h("li", {}, h("pre", { class: "excerpt" }, String((m && m.excerpt) || "")))))
        : null,
      e.page_title || e.final_url ? h("p", { class: "hint" }, safeLink(e.final_url || e.url, e.page_title || e.final_url)) : null,
      e.error || t.executor_error ? h("p", { class: "hint" }, `Problem: ${e.error || t.executor_error}`) : null,
    );
  };
  drawEvidence(task);
  const update = async (body, done) => {
    setStatus(status, "Saving…", "busy");
    try {
      const answer = await patch(`api/research-tasks/${task.id}`, body);
      Object.assign(task, answer.task);
      drawPrinted();
      setStatus(status, done, "ok");
      if (onChange) onChange(task);
    } catch (err) {
      setStatus(status, err.message, "error");
      select.value = task.status;
    }
  };
  select.addEventListener("change", () => update({ status: select.value, user_notes: null }, `Marked “${select.selectedOptions[0].textContent}”.`));
  save.addEventListener("click", () => update({ status: null, user_notes: notes.value }, "Notes saved."));

  let rerun = null;
  if (AUTOMATIC_KINDS.has(task.task_kind)) {
    rerun = h("button", { type: "button", class: "run-again" }, "Run again");
    rerun.addEventListener("click", async () => {
      rerun.disabled = true;
      setStatus(status, "Running the task…", "busy");
      try {
        const answer = await post(`api/research-tasks/${task.id}/execute`);
        Object.assign(task, answer.task);
        select.value = task.status;
        drawEvidence(task);
        setStatus(status, "Task run finished.", "ok");
        if (onChange) onChange(task);
      } catch (err) {
        setStatus(status, err.message, "error");
      } finally {
        rerun.disabled = false;
      }
    });
  }

  let triageGroup = null;
  if (onTriage) {
    triageGroup = triageButtons(`task-${task.id}`, (triage || {})[String(task.id)] || "", (decision) => onTriage("task", String(task.id), decision));
  }

  return h(
    "div",
    { class: "task-controls", "data-task-id": String(task.id), "data-status": task.status },
    h("p", { class: "task-kind" }, KIND_WORDS[task.task_kind] || "For you to do"),
    printed,
    h("div", { class: "task-row" }, h("label", { for: `task-status-${task.id}` }, "Status"), select, rerun),
    h("div", { class: "task-row" }, h("label", { for: `task-notes-${task.id}` }, "Notes"), notes, save),
    triageGroup,
    evidence,
    status,
  );
}

// Promising / Later / Rejected / Open as a group of toggle buttons.
export function triageButtons(key, current, decide) {
  const choices = [
    ["promising", "Promising"],
    ["later", "Later"],
    ["rejected", "Rejected"],
    ["", "Undecided"],
  ];
  const status = statusLine();
  const group = h("div", { class: "triage", role: "group", "aria-label": "Your verdict" });
  const draw = (value) =>
    group.replaceChildren(
      h("span", { class: "hint" }, "Verdict: "),
      ...choices.map(([v, label]) =>
        h(
          "button",
          {
            type: "button",
            "aria-pressed": v === value ? "true" : "false",
            onclick: async () => {
              try {
                await decide(v);
                draw(v);
              } catch (err) {
                setStatus(status, err.message, "error");
              }
            },
          },
          label,
        ),
      ),
      status,
    );
  draw(current);
  group.dataset.key = key;
  return group;
}

export { tierLabel };
