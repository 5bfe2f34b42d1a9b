// Console — usage and reports: the research runs newest first with their agents (never the prompt
// or the result), a run's saved report, removing history, and the general AI relay's calls.
import { get, del } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtInt, fmtUsd, fmtDate } from "../../dom.js";
import { tierLabel } from "../../state.js";
import { table, textField } from "../../forms.js";

function agentsTable(agents) {
  return table(
    ["Agent", "Model", "Status", "Tokens in / out", "Cost", "Time"],
    agents.map((a) => [a.agent, a.model, a.status, `${fmtInt(a.prompt_tokens)} / ${fmtInt(a.completion_tokens)}`, fmtUsd(a.cost_usd), `${(Number(a.duration_ms || 0) / 1000).toFixed(1)} s`]),
  );
}

function reportSummary(r) {
  const report = r.report || {};
  const sections = Object.keys(report).filter((k) => typeof report[k] === "string" && report[k].length > 0);
  return h(
    "div",
    { class: "card" },
    h("h4", {}, r.focus_person_name || "Saved report"),
    h(
      "dl",
      { class: "report-meta" },
      h("dt", {}, "Account"),
      h("dd", {}, `${r.user_name || "(gone)"} ${r.user_account_code || ""}`),
      h("dt", {}, "Saved"),
      h("dd", {}, fmtDate(r.created_at)),
      h("dt", {}, "AI option"),
      h("dd", {}, tierLabel(r.selected_model)),
      h("dt", {}, "Question"),
      h("dd", { class: "pre" }, r.prompt_text || ""),
      h("dt", {}, "Parts"),
      h("dd", {}, sections.join(", ") || "–"),
    ),
    h("a", { href: `#/analysis/${encodeURIComponent(r.run_id)}` }, "Open the report"),
  );
}

function runRow(run, status, reload) {
  const details = h("td", { colspan: "8" });
  const more = h("tr", { hidden: true }, details);
  const rowStatus = statusLine();
  const showAgents = h("button", { type: "button", class: "link" }, `${run.agents.length} agents`);
  showAgents.addEventListener("click", () => {
    fill(details, agentsTable(run.agents));
    more.hidden = !more.hidden;
  });
  const report = h("button", { type: "button" }, "Saved report");
  report.addEventListener("click", async () => {
    try {
      fill(details, reportSummary(await get(`api/admin/reports/${encodeURIComponent(run.run_id)}`)));
      more.hidden = false;
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  const remove = h("button", { type: "button", class: "danger" }, "Remove");
  remove.addEventListener("click", async () => {
    if (!window.confirm("Remove this run from the usage history? Its report stays.")) return;
    try {
      await del(`api/admin/usage-history/${encodeURIComponent(run.run_id)}`);
      setStatus(status, "Removed one run from the history.", "ok");
      reload();
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  return [
    h(
      "tr",
      { "data-run-id": run.run_id, "data-status": run.status },
      h("td", {}, fmtDate(Date.parse(run.created_at) / 1000)),
      h("td", {}, run.user_name, h("p", { class: "hint" }, run.user_account_code)),
      h("td", {}, tierLabel(run.selected_model), h("p", { class: "hint" }, run.workflow_label)),
      h("td", {}, run.status, run.error_text ? h("p", { class: "hint" }, run.error_text) : null),
      h("td", { class: "num" }, `${fmtInt(run.prompt_tokens)} / ${fmtInt(run.completion_tokens)}`),
      h("td", { class: "num" }, fmtUsd(run.total_cost_usd)),
      h("td", {}, showAgents),
      h("td", {}, report, remove, rowStatus),
    ),
    more,
  ];
}

export async function render(root) {
  const status = statusLine("alert");
  const userFilter = textField("usage-user", "Account id (empty: everyone)", { type: "number" });
  const list = h("div", { id: "usage-runs" });
  const clearAll = h("button", { type: "button", class: "danger" }, "Clear the whole history");
  const relay = h("div", { id: "relay-usage" });
  async function load() {
    const id = userFilter.input.value.trim();
    try {
      const runs = (await get(`api/admin/usage-runs?limit=200${id ? `&user_id=${encodeURIComponent(id)}` : ""}`)).runs || [];
      fill(
        list,
        runs.length
          ? h(
              "table",
              { class: "analyses" },
              h("thead", {}, h("tr", {}, ["Started", "Account", "AI option", "State", "Tokens in / out", "Cost", "Agents", ""].map((t) => h("th", { scope: "col" }, t)))),
              h("tbody", {}, runs.flatMap((r) => runRow(r, status, load))),
            )
          : h("p", { class: "hint" }, "No research runs recorded."),
      );
    } catch (err) {
      setStatus(status, `The history could not be read: ${err.message}`, "error");
    }
    try {
      const r = await get("api/admin/general-ai/usage?limit=50");
      fill(
        relay,
        h("p", {}, `The relay is ${r.enabled ? "on" : "off"}; today's calls cost ${fmtUsd(r.today_total_cost_usd)}.`),
        (r.calls || []).length
          ? table(
              ["When", "Account", "Feature", "Model", "Status", "Tokens in / out", "Cost"],
              r.calls.map((c) => [c.created_at, c.user_name || c.user_id, c.feature, c.model, c.status, `${fmtInt(c.input_tokens)} / ${fmtInt(c.output_tokens)}`, fmtUsd(c.cost_usd)]),
            )
          : h("p", { class: "hint" }, "No relay calls yet."),
      );
    } catch (err) {
      fill(relay, h("p", { class: "hint" }, `The relay's calls could not be read: ${err.message}`));
    }
  }
  userFilter.input.addEventListener("change", load);
  clearAll.addEventListener("click", async () => {
    if (!window.confirm("Clear the usage history of every account? Quotas restart; saved reports stay.")) return;
    try {
      await del("api/admin/usage-history");
      setStatus(status, "The usage history is empty.", "ok");
      load();
    } catch (err) {
      setStatus(status, err.message, "error");
    }
  });
  root.append(userFilter.el, status, h("div", { class: "actions" }, clearAll), list, h("h3", {}, "General AI relay calls"), relay);
  await load();
}
