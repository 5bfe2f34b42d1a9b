// The research notebook: the open tasks of every analysis, under the person and question of the
// analysis they belong to (the analysis holding the most important task first, each one's tasks
// High first), with status, notes and "Run again" for the tasks Quillon can carry out itself, and
// a follow-up pass per analysis that builds on what the finished tasks found.
import { get } from "../api.js";
import { h, setStatus, statusLine, fmtDate } from "../dom.js";
import { tierLabel } from "../state.js";
import { taskControls, safeLink } from "./report_parts.js";
import { followUpPanel } from "./follow_up.js";

const PRIORITIES = ["High", "Medium", "Low"];

function taskEntry(t) {
  const priority = PRIORITIES.includes(t.priority) ? t.priority : "Other";
  return h(
    "li",
    { class: "task-card", "data-task-id": String(t.id) },
    h("p", {}, h("span", { class: "badge priority", "data-priority": priority }, `${priority} priority`), " ", h("strong", {}, t.task_text)),
    t.location ? h("p", { class: "hint" }, t.location) : null,
    t.url ? h("p", {}, safeLink(t.url)) : null,
    t.steps && t.steps.length ? h("ol", { class: "steps-list" }, t.steps.map((s) => h("li", {}, s))) : null,
    t.expected_outcome ? h("p", { class: "hint" }, `Expected: ${t.expected_outcome}`) : null,
    taskControls(t),
  );
}

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "notebook" });
  root.append(h("h2", {}, "Research notebook"), h("p", { class: "lead" }, "Open tasks from all your analyses. Mark them done, note what you found, or let Quillon run the simple ones again; then start a follow-up pass on what you found."), status, list);
  let answer;
  try {
    answer = await get("api/research-tasks/notebook");
  } catch (err) {
    return setStatus(status, `The notebook could not be read: ${err.message}`, "error");
  }
  const tasks = answer.tasks || [];
  const headers = answer.analyses || {};
  if (!tasks.length) {
    list.append(h("p", { class: "hint" }, "No open tasks. Tasks appear here when an analysis finishes."));
    return;
  }
  // Tasks arrive High first; an analysis takes the place of its first task.
  const groups = new Map();
  for (const t of tasks) {
    if (!groups.has(t.run_id)) groups.set(t.run_id, []);
    groups.get(t.run_id).push(t);
  }
  let n = 0;
  for (const [runId, items] of groups) {
    n += 1;
    const a = headers[runId] || null;
    const title = a ? a.focus_person_name || a.prompt_text || "Untitled analysis" : "An analysis that is no longer saved";
    const headingId = `notebook-analysis-${n}`;
    const details = a ? [a.focus_person_name && a.prompt_text ? `“${a.prompt_text}”` : "", fmtDate(a.created_at), tierLabel(a.selected_model)].filter(Boolean).join(" · ") : "";
    list.append(
      h(
        "section",
        { class: "notebook-analysis card", "data-run-id": runId, "aria-labelledby": headingId },
        h("h3", { id: headingId }, title),
        details ? h("p", { class: "hint analysis-details" }, details) : null,
        a ? h("p", {}, h("a", { href: `#/analysis/${encodeURIComponent(runId)}` }, "Open the analysis")) : null,
        a ? followUpPanel(runId, { key: String(n), model: a.selected_model, label: title }) : null,
        h("ol", { class: "task-list", "aria-labelledby": headingId }, items.map(taskEntry)),
      ),
    );
  }
}
