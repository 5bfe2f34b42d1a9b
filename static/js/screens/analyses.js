// "My Analyses": the saved analyses and failed runs, newest first — open one, or delete it after a
// confirmation. A failed run opens its job (where it stopped and why) and can be resumed from here
// while its job can be.
import { get, del, post } from "../api.js";
import { h, setStatus, statusLine, fmtDate, fmtInt } from "../dom.js";
import { tierLabel, workflow } from "../state.js";
import { go } from "../app.js";

function resumeButton(a, label, rowStatus) {
  const button = h("button", { type: "button", class: "primary resume-run" }, "Resume");
  button.setAttribute("aria-label", `Resume “${label}”`);
  button.addEventListener("click", async () => {
    button.disabled = true;
    setStatus(rowStatus, "Resuming…", "busy");
    try {
      const answer = await post(`api/jobs/${encodeURIComponent(a.job_id)}/resume`);
      go(`#/job/${answer.job_id}`);
    } catch (err) {
      button.disabled = false;
      setStatus(rowStatus, err.message, "error");
    }
  });
  return button;
}

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "analyses" });
  root.append(h("h2", {}, "My Analyses"), status, list);
  let entries;
  try {
    entries = (await get("api/my-analyses")).analyses || [];
  } catch (err) {
    return setStatus(status, `My Analyses could not be read: ${err.message}`, "error");
  }
  if (!entries.length) {
    list.append(h("p", { class: "hint" }, "No analyses yet. ", h("a", { href: "#/tree" }, "Open a tree"), " to start one."));
    return;
  }
  const rows = entries.map((a) => {
    const rowStatus = statusLine();
    const label = a.focus_person_name || a.prompt_text || "(untitled analysis)";
    const model = a.verified_mode_pair ? `${tierLabel("verified-mode")} (${(a.pair_tier_labels || []).map(tierLabel).join(" + ")})` : tierLabel(a.selected_model);
    const remove = h("button", { type: "button", class: "danger" }, "Delete");
    const row = h(
      "tr",
      { "data-run-id": a.run_id, "data-status": a.status },
      h(
        "th",
        { scope: "row" },
        a.status !== "failed" ? h("a", { href: `#/analysis/${a.run_id}` }, label) : a.job_id ? h("a", { href: `#/job/${a.job_id}` }, label) : label,
        a.focus_person_name && a.prompt_text ? h("p", { class: "hint clamp" }, a.prompt_text) : null,
      ),
      h("td", {}, (workflow(a.workflow_id) || {}).label || a.workflow_id || ""),
      h("td", {}, model),
      h("td", {}, fmtDate(a.created_at)),
      h("td", { class: "num" }, a.status === "failed" ? "" : `${fmtInt(a.task_count_done)} of ${fmtInt(a.task_count_total)}`),
      h("td", {}, a.status === "failed" ? h("span", { class: "badge", "data-severity": "high" }, "Failed") : "Saved", a.error_text ? h("p", { class: "hint" }, a.error_text) : null),
      h("td", { class: "row-actions" }, a.status === "failed" && a.resumable && a.job_id ? resumeButton(a, label, rowStatus) : null, remove, rowStatus),
    );
    remove.addEventListener("click", async () => {
      if (!window.confirm(`Delete the analysis “${label}”? Its report, tasks and notes are removed for good.`)) return;
      remove.disabled = true;
      try {
        await del(`api/my-analyses/${encodeURIComponent(a.run_id)}`);
        row.remove();
        setStatus(status, `Deleted “${label}”.`, "ok");
      } catch (err) {
        remove.disabled = false;
        setStatus(rowStatus, err.message, "error");
      }
    });
    return row;
  });
  list.append(
    h(
      "table",
      { class: "analyses" },
      h("thead", {}, h("tr", {}, ["Person or question", "Workflow", "AI option", "Date", "Tasks done", "State", ""].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, rows),
    ),
  );
}
