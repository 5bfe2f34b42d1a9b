// Console — dashboard: accounts, spending by entry mode, provider model and agent, live and finished
// jobs, the newest errors and survey answers, over a chosen window.
import { get, post } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtInt, fmtUsd, fmtDate } from "../../dom.js";
import { selectField, table } from "../../forms.js";

const WINDOWS = [
  ["hour", "Last hour"],
  ["6h", "Last 6 hours"],
  ["day", "Last day"],
  ["week", "Last week"],
  ["month", "Last 30 days"],
  ["all", "All time"],
];

function figures(s) {
  const rows = [
    ["Accounts", `${fmtInt(s.total_users)} (${fmtInt(s.active_users)} active)`],
    ["Runs in the window", fmtInt(s.recent_runs)],
    ["Tokens", `${fmtInt(s.prompt_tokens)} in, ${fmtInt(s.completion_tokens)} out`],
    ["Cost", fmtUsd(s.total_cost_usd)],
    ["Jobs running / queued", `${fmtInt(s.active_jobs)} / ${fmtInt(s.queued_jobs)} (${fmtInt(s.job_workers)} workers)`],
    ["Waiting on provider batches", `${fmtInt(s.batch_waiting_jobs)} jobs, ${fmtInt(s.batch_pending_submissions)} submissions`],
    ["Finished in the window", `${fmtInt(s.jobs_completed_window)} completed, ${fmtInt(s.jobs_failed_window)} failed`],
    ["Average job time", s.jobs_avg_seconds === null || s.jobs_avg_seconds === undefined ? "–" : `${s.jobs_avg_seconds} s`],
  ];
  return h("dl", { class: "report-meta", id: "dashboard-summary" }, rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

function costTable(entries, key, label) {
  return table(
    [label, "Runs", "Prompt tokens", "Completion tokens", "Cost"],
    entries.map((e) => [e[key] || "(none)", fmtInt(e.runs), fmtInt(e.prompt_tokens), fmtInt(e.completion_tokens), fmtUsd(e.total_cost_usd)]),
  );
}

export async function render(root) {
  const status = statusLine("alert");
  const windowField = selectField("dashboard-window", "Window", WINDOWS, "day");
  const out = h("div", { id: "dashboard" });
  const reset = h("button", { type: "button" }, "Reset the AI-option statistics");
  const resetStatus = statusLine();
  root.append(windowField.el, status, out, h("div", { class: "actions" }, reset, h("a", { href: "#/ai-options" }, "Judge the AI options")), resetStatus);

  async function load() {
    setStatus(status, "Loading…", "busy");
    try {
      const d = await get(`api/admin/dashboard?window=${encodeURIComponent(windowField.input.value)}`);
      setStatus(status, "");
      fill(
        out,
        figures(d.summary),
        h("h3", {}, "By provider model"),
        costTable(d.models || [], "model", "Model"),
        h("h3", {}, "By entry mode"),
        costTable(d.modes || [], "mode", "Mode"),
        h("h3", {}, "By agent"),
        costTable(d.agents || [], "agent", "Agent"),
        h("h3", {}, "Accounts"),
        table(
          ["Name", "Code", "Active", "Used today (standard / middle / advanced)", "Runs", "Cost"],
          (d.users || []).map((u) => [
            u.name,
            u.account_code,
            u.is_active ? "yes" : "no",
            `${fmtInt(u.prompts_used_today)} / ${fmtInt(u.middle_prompts_used_today)} / ${fmtInt(u.advanced_prompts_used_today)}`,
            fmtInt(u.total_runs),
            fmtUsd(u.total_cost_usd),
          ]),
        ),
        h("h3", {}, "Newest errors"),
        (d.errors || []).length
          ? table(
              ["When", "Source", "Severity", "Component", "User", "Message"],
              d.errors.map((e) => [fmtDate(e.created_at), e.source, e.severity, e.component, e.user_name || "", h("span", { class: "clamp" }, e.message)]),
              { id: "dashboard-errors" },
            )
          : h("p", { class: "hint" }, "No errors recorded."),
        h("h3", {}, "Survey answers"),
        (d.feedback || []).length
          ? table(
              ["When", "User", "Person", "Resolved", "Score", "Most valuable", "Comments"],
              d.feedback.map((f) => [fmtDate(f.created_at), f.user_name, f.focus_person_name, f.brick_wall_resolved, f.recommend_score ?? "–", f.most_valuable_feature, f.additional_comments]),
            )
          : h("p", { class: "hint" }, "No survey answers yet."),
        h("p", { class: "hint" }, d.ai_options_reset_at ? `AI-option statistics counted since ${d.ai_options_reset_at}.` : "AI-option statistics count every run."),
      );
    } catch (err) {
      setStatus(status, `The dashboard could not be read: ${err.message}`, "error");
    }
  }
  windowField.input.addEventListener("change", load);
  reset.addEventListener("click", async () => {
    if (!window.confirm("Start the AI-option cost statistics afresh? Runs stay; only the averages restart.")) return;
    try {
      const answer = await post("api/admin/ai-options/reset", {});
      setStatus(resetStatus, `Statistics restart from ${answer.reset_at}.`, "ok");
      load();
    } catch (err) {
      setStatus(resetStatus, err.message, "error");
    }
  });
  await load();
}
