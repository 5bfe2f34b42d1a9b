// Console — the problem tracker: every report with its reporter, screenshot and thread; reply,
// triage (status, priority, release, notes) and delete.
import { get, post, del } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtDate } from "../../dom.js";
import { selectField, checkField } from "../../forms.js";
import { issueThread } from "../problems.js";

function triage(issue, statuses, priorities, rowStatus, reload) {
  const s = h("select", { "aria-label": "Status" }, statuses.map((v) => h("option", { value: v }, v)));
  s.value = issue.status;
  const p = h("select", { "aria-label": "Priority" }, priorities.map((v) => h("option", { value: v }, v)));
  p.value = issue.priority;
  const fixedIn = h("input", { value: issue.fixed_in_version || "", placeholder: "fixed in (newest release when empty)", "aria-label": "Fixed in version", maxlength: "32" });
  const notes = h("input", { value: issue.admin_notes || "", placeholder: "operator notes", "aria-label": "Operator notes" });
  const save = h("button", { type: "button" }, "Save");
  save.addEventListener("click", async () => {
    try {
      const body = { status: s.value, priority: p.value, admin_notes: notes.value };
      if (fixedIn.value.trim()) body.fixed_in_version = fixedIn.value.trim();
      const a = await post(`api/admin/beta-issues/${issue.id}/status`, body);
      setStatus(rowStatus, `Saved: ${a.issue.status}${a.issue.fixed_in_version ? ` in ${a.issue.fixed_in_version}` : ""}.`, "ok");
      reload();
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  const remove = h("button", { type: "button", class: "danger" }, "Delete");
  remove.addEventListener("click", async () => {
    if (!window.confirm(`Delete report #${issue.id} with its comments and screenshot?`)) return;
    try {
      await del(`api/admin/beta-issues/${issue.id}`);
      reload();
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  return h("div", { class: "triage" }, s, p, fixedIn, notes, save, remove);
}

export async function render(root) {
  const status = statusLine("alert");
  const statusFilter = selectField("issue-status", "Status", [["", "Every status"], ["open", "Open"], ["working", "Being worked on"], ["closed", "Closed"]], "");
  const unanswered = checkField("issue-unanswered", "Only those awaiting our reply");
  const info = h("p", { class: "hint" });
  const list = h("div", { id: "admin-issues" });
  async function load() {
    try {
      const q = new URLSearchParams({ status: statusFilter.input.value, unanswered: unanswered.input.checked ? "1" : "" });
      const a = await get(`api/admin/beta-issues?${q}`);
      fill(info, `${a.new_count} new. Current release: ${a.current_release ? a.current_release.version : "(none recorded)"}.`);
      fill(
        list,
        a.issues.length
          ? a.issues.map((i) => {
              const rowStatus = statusLine();
              return h(
                "article",
                { class: "card", "data-issue-id": String(i.id), "data-status": i.status },
                h("h4", {}, `#${i.id} `, h("span", { class: "badge" }, i.status), " ", h("span", { class: "badge", "data-severity": i.priority === "high" ? "high" : "info" }, i.priority)),
                h("p", { class: "hint" }, `${i.user_name || "(account gone)"} ${i.user_email ? `<${i.user_email}>` : ""} · ${i.page || "no page"} · ${i.app_version || "no version"} · ${fmtDate(i.created_at)}`),
                h("p", { class: "pre" }, i.description),
                issueThread(i, { canSeeShot: true }),
                triage(i, a.statuses, a.priorities, rowStatus, load),
                rowStatus,
              );
            })
          : h("p", { class: "hint" }, "No reports."),
      );
    } catch (err) {
      setStatus(status, `The reports could not be read: ${err.message}`, "error");
    }
  }
  statusFilter.input.addEventListener("change", load);
  unanswered.input.addEventListener("change", load);
  root.append(h("div", { class: "filters" }, statusFilter.el, unanswered.el), info, status, list);
  await load();
}
