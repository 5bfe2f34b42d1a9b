// The research notebook: the open tasks of every analysis, most important first, with status,
// notes and "Run again" for the tasks Quillon can carry out itself.
import { get } from "../api.js";
import { h, setStatus, statusLine } from "../dom.js";
import { taskControls, safeLink } from "./report_parts.js";

const PRIORITIES = ["High", "Medium", "Low"];

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "notebook" });
  root.append(h("h2", {}, "Research notebook"), h("p", { class: "lead" }, "Open tasks from all your analyses. Mark them done, note what you found, or let Quillon run the simple ones again."), status, list);
  let tasks;
  try {
    tasks = (await get("api/research-tasks/notebook")).tasks || [];
  } catch (err) {
    return setStatus(status, `The notebook could not be read: ${err.message}`, "error");
  }
  if (!tasks.length) {
    list.append(h("p", { class: "hint" }, "No open tasks. Tasks appear here when an analysis finishes."));
    return;
  }
  const groups = new Map();
  for (const t of tasks) {
    const p = PRIORITIES.includes(t.priority) ? t.priority : "Other";
    if (!groups.has(p)) groups.set(p, []);
    groups.get(p).push(t);
  }
  for (const [priority, items] of groups) {
    list.append(
      h("h3", {}, `${priority} priority`),
      h(
        "ol",
        { class: "task-list" },
        items.map((t) =>
          h(
            "li",
            { class: "task-card", "data-task-id": String(t.id) },
            h("p", {}, h("strong", {}, t.task_text)),
            t.location ? h("p", { class: "hint" }, t.location) : null,
            t.url ? h("p", {}, safeLink(t.url)) : null,
            t.steps && t.steps.length ? h("ol", { class: "steps-list" }, t.steps.map((s) => h("li", {}, s))) : null,
            t.expected_outcome ? h("p", { class: "hint" }, `Expected: ${t.expected_outcome}`) : null,
            h("p", {}, h("a", { href: `#/analysis/${t.run_id}` }, "Open the analysis")),
            taskControls(t),
          ),
        ),
      ),
    );
  }
}
