// Console — what users told us: opinions about features (mark read, archive, or promote to a
// tracked problem report) and reports that an item of a research report is wrong.
import { get, post, patch } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtDate } from "../../dom.js";
import { table } from "../../forms.js";

function featureRow(f, status, reload) {
  const rowStatus = statusLine();
  const act = (label, work) => {
    const b = h("button", { type: "button" }, label);
    b.addEventListener("click", async () => {
      try {
        setStatus(status, await work(), "ok");
        reload();
      } catch (err) {
        setStatus(rowStatus, err.message, "error");
      }
    });
    return b;
  };
  const actions =
    f.status === "promoted"
      ? [h("span", { class: "hint" }, `Report #${f.promoted_issue_id}`)]
      : [
          act("Promote to a report", async () => `Report #${(await post(`api/admin/feature-feedback/${f.id}/promote`, { priority: "medium" })).issue_id} opened.`),
          f.status !== "read" ? act("Mark read", async () => (await post(`api/admin/feature-feedback/${f.id}/status`, { status: "read" }), "Marked read.")) : null,
          f.status !== "archived" ? act("Archive", async () => (await post(`api/admin/feature-feedback/${f.id}/status`, { status: "archived" }), "Archived.")) : null,
        ];
  return h(
    "tr",
    { "data-feedback-id": String(f.id), "data-status": f.status },
    h("td", {}, fmtDate(f.created_at)),
    h("td", {}, f.user_name, h("p", { class: "hint" }, f.user_code)),
    h("td", {}, f.sentiment === "like" ? "Likes" : "Improve"),
    h("td", { class: "pre" }, f.message, h("p", { class: "hint" }, `${f.page || ""} ${f.app_version || ""}`)),
    h("td", {}, f.status),
    h("td", {}, actions, rowStatus),
  );
}

function researchRow(r, status) {
  const rowStatus = statusLine();
  const s = h("select", { "aria-label": "Status" }, ["new", "acknowledged", "resolved", "wontfix"].map((v) => h("option", { value: v }, v)));
  s.value = r.admin_status;
  const notes = h("input", { value: r.admin_notes || "", "aria-label": "Operator notes" });
  const save = h("button", { type: "button" }, "Save");
  save.addEventListener("click", async () => {
    try {
      await patch(`api/admin/research_feedback/${r.id}`, { admin_status: s.value, admin_notes: notes.value });
      setStatus(rowStatus, "Saved.", "ok");
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  return [
    fmtDate(r.created_at),
    h("span", {}, r.user_name, h("p", { class: "hint" }, r.focus_person_name)),
    `${r.item_type} ${r.item_id}`.trim(),
    r.issue_category,
    h("span", { class: "pre" }, r.description, r.correction ? h("p", { class: "hint" }, `Correction: ${r.correction}`) : null, r.verified ? h("p", { class: "hint" }, "Checked against a source") : null),
    h("span", {}, s, notes, save, rowStatus),
  ];
}

export async function render(root) {
  const status = statusLine("alert");
  const features = h("div", { id: "feature-feedback" });
  const research = h("div", { id: "research-feedback" });
  async function load() {
    try {
      const a = await get("api/admin/feature-feedback");
      fill(
        features,
        h("p", { class: "hint" }, `${a.new_count} new.`),
        a.feedback.length
          ? h("table", { class: "analyses" }, h("thead", {}, h("tr", {}, ["When", "From", "Kind", "Message", "State", ""].map((t) => h("th", { scope: "col" }, t)))), h("tbody", {}, a.feedback.map((f) => featureRow(f, status, load))))
          : h("p", { class: "hint" }, "No opinions yet."),
      );
      const r = await get("api/admin/research_feedback");
      fill(research, r.items.length ? table(["When", "From", "Item", "Problem", "What they said", "State"], r.items.map((i) => researchRow(i, status))) : h("p", { class: "hint" }, "No report corrections yet."));
    } catch (err) {
      setStatus(status, `The feedback could not be read: ${err.message}`, "error");
    }
  }
  root.append(status, h("h3", {}, "Opinions about features"), features, h("h3", {}, "Corrections to reports"), research);
  await load();
}
