// "AI options" (administrators): pick finished runs, have a blind panel of model judges score them,
// and see which option gives the best research and the best research per dollar — a ranking table
// with the cost of each quality point, and a bar chart of the same.
import { get, post } from "../api.js";
import { h, fill, setStatus, statusLine, fmtDate, fmtInt, fmtUsd } from "../dom.js";
import { state, tierLabel } from "../state.js";

const SVG = "http://www.w3.org/2000/svg";
const PREFIXES = [
  ["", "Every option"],
  ["multi-agents", "Multi-agent options"],
  ["claude", "Claude options"],
  ["gemini", "Gemini options"],
  ["openai", "OpenAI options"],
];

const score100 = (n) => (typeof n === "number" ? n.toFixed(1) : "–");
const money = (n) => (typeof n === "number" ? fmtUsd(n) : "–");

// Dollars per quality point (0–100 scale): what one point of the score costs on this option.
export function costPerPoint(tier) {
  if (typeof tier.avg_cost_usd !== "number" || !(tier.weighted_total_100 > 0)) return null;
  return tier.avg_cost_usd / tier.weighted_total_100;
}

function optionName(tier) {
  return tier.tier_label && tier.tier_label !== tier.label ? tier.tier_label : tierLabel(tier.label);
}

function svg(tag, attrs = {}, text) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

// Horizontal bars: each option's score out of 100, with its cost per quality point beside the bar.
function chart(tiers) {
  const row = 34;
  const labelWidth = 220;
  const barWidth = 360;
  const width = labelWidth + barWidth + 190;
  const height = tiers.length * row + 30;
  const root = svg("svg", { id: "ranking-chart", class: "chart", viewBox: `0 0 ${width} ${height}`, role: "img", "aria-labelledby": "ranking-chart-title" });
  root.append(svg("title", { id: "ranking-chart-title" }, "Quality score out of 100 for each AI option, with its cost per quality point"));
  for (const tick of [0, 25, 50, 75, 100]) {
    const x = labelWidth + (barWidth * tick) / 100;
    root.append(svg("line", { x1: x, x2: x, y1: 4, y2: height - 22, class: "chart-grid" }));
    root.append(svg("text", { x, y: height - 6, "text-anchor": "middle", class: "chart-axis" }, String(tick)));
  }
  tiers.forEach((tier, i) => {
    const y = i * row + 8;
    const value = Math.max(0, Math.min(100, tier.weighted_total_100 || 0));
    const perPoint = costPerPoint(tier);
    root.append(svg("text", { x: labelWidth - 8, y: y + 16, "text-anchor": "end", class: "chart-label" }, optionName(tier)));
    const bar = svg("rect", { x: labelWidth, y, width: Math.max(1, (barWidth * value) / 100), height: row - 12, rx: 3, class: i === 0 ? "bar bar-top" : "bar", "data-label": tier.label });
    bar.append(svg("title", {}, `${optionName(tier)}: ${score100(tier.weighted_total_100)} of 100`));
    root.append(bar);
    root.append(svg("text", { x: labelWidth + (barWidth * value) / 100 + 6, y: y + 16, class: "chart-value" }, `${score100(tier.weighted_total_100)}${perPoint === null ? "" : ` · ${fmtUsd(perPoint)} per point`}`));
  });
  return root;
}

function rankingTable(tiers) {
  return h(
    "table",
    { class: "analyses ranking", id: "ranking" },
    h("caption", {}, "Ranked by quality (blind scores of the judge panel)"),
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ["Rank", "AI option", "Runs", "Score of 100", "Score 1–5", "Average cost", "Cost per quality point", "Points per dollar", "Invented sources", "Wrong jurisdictions"].map((t) => h("th", { scope: "col" }, t)),
      ),
    ),
    h(
      "tbody",
      {},
      tiers.map((t, i) =>
        h(
          "tr",
          { "data-label": t.label },
          h("td", { class: "num" }, String(i + 1)),
          h("th", { scope: "row" }, optionName(t), h("p", { class: "hint" }, t.label)),
          h("td", { class: "num" }, fmtInt(t.cases)),
          h("td", { class: "num" }, score100(t.weighted_total_100)),
          h("td", { class: "num" }, typeof t.weighted_total_5 === "number" ? t.weighted_total_5.toFixed(2) : "–"),
          h("td", { class: "num" }, money(t.avg_cost_usd)),
          h("td", { class: "num" }, money(costPerPoint(t))),
          h("td", { class: "num" }, typeof t.value_per_dollar === "number" ? t.value_per_dollar.toFixed(1) : "–"),
          h("td", { class: "num" }, (t.avg_fabrication_count ?? 0).toFixed(2)),
          h("td", { class: "num" }, (t.avg_jurisdiction_error_count ?? 0).toFixed(2)),
        ),
      ),
    ),
  );
}

function verdictText(result) {
  const v = result.verdict;
  if (!v) return "No option could be scored: every judge failed. Check the provider keys and try again.";
  const byLabel = new Map(result.tier_summaries.map((t) => [t.label, t]));
  const best = byLabel.get(v.highest_quality);
  let text = `Best research: ${best ? optionName(best) : v.highest_quality_label}`;
  if (typeof v.quality_margin_over_runner_up === "number") {
    text += v.quality_is_close ? ` — only ${v.quality_margin_over_runner_up.toFixed(2)} points ahead (out of 5), too close to call.` : `, ${v.quality_margin_over_runner_up.toFixed(2)} points ahead (out of 5).`;
  } else {
    text += ".";
  }
  const value = v.best_value ? byLabel.get(v.best_value) : null;
  text += value ? ` Best value: ${optionName(value)}.` : " No option has a known cost, so none is named the best value.";
  return text;
}

function perCaseTable(cases) {
  return h(
    "table",
    { class: "analyses", id: "per-case" },
    h("caption", {}, "Each run"),
    h("thead", {}, h("tr", {}, ["Person", "AI option", "Score 1–5", "Judges", "What the judges said"].map((t) => h("th", { scope: "col" }, t)))),
    h(
      "tbody",
      {},
      cases.map((c) =>
        h(
          "tr",
          { "data-run-id": c.run_id },
          h("th", { scope: "row" }, c.focus_person || c.run_id),
          h("td", {}, c.tier_label || tierLabel(c.label)),
          h("td", { class: "num" }, c.skipped ? "skipped" : typeof c.weighted_total_5 === "number" ? c.weighted_total_5.toFixed(2) : "–"),
          h("td", { class: "num" }, c.skipped ? "" : `${fmtInt(c.judges_ok)} answered`),
          h(
            "td",
            {},
            c.skipped ? c.skip_reason : null,
            (c.judge_notes || []).map((n) => h("p", { class: "hint" }, h("strong", {}, `${n.model}: `), n.notes)),
            (c.judge_errors || []).map((e) => h("p", { class: "hint", "data-kind": "error" }, `A judge failed: ${e.error}`)),
          ),
        ),
      ),
    ),
  );
}

function showResult(out, result) {
  const tiers = result.tier_summaries || [];
  fill(
    out,
    h("h3", {}, "Ranking"),
    h("p", { id: "verdict", class: "lead" }, verdictText(result)),
    result.missing_run_ids && result.missing_run_ids.length ? h("p", { class: "notice" }, `${fmtInt(result.missing_run_ids.length)} selected run(s) had no saved report and were left out.`) : null,
    tiers.length ? [rankingTable(tiers), h("figure", { class: "chart-figure" }, chart(tiers), h("figcaption", { class: "hint" }, "Score out of 100; the label beside each bar gives what one point of it costs."))] : null,
    (result.unranked_tiers || []).length
      ? h(
          "div",
          { class: "notice", id: "unranked" },
          h("p", {}, "Not ranked:"),
          h("ul", {}, result.unranked_tiers.map((u) => h("li", {}, `${u.tier_label || u.label}: ${u.reason}`))),
        )
      : null,
    perCaseTable(result.per_case || []),
    h("p", { class: "hint" }, `Judges: ${(result.judge_panel || []).join(", ")}. The judges saw each report without any model or option name.`),
  );
}

export async function render(root) {
  const status = statusLine("alert");
  root.append(h("h2", {}, "AI options"), status);
  if (!state.user || !state.user.is_admin) {
    return setStatus(status, "Only administrators can compare the AI options.", "error");
  }
  root.append(
    h("p", { class: "lead" }, "Pick finished runs — the same person researched with several options, or many people with each — and a panel of model judges scores them blind. The ranking shows which option writes the best research and what each point of quality costs."),
  );
  const prefix = h("select", { id: "run-prefix" }, PREFIXES.map(([value, label]) => h("option", { value }, label)));
  const list = h("div", { id: "judgeable-runs" });
  const judgeButton = h("button", { type: "submit", class: "primary", id: "judge-runs", disabled: true }, "Judge the selected runs");
  const progress = statusLine();
  const result = h("section", { class: "card", id: "judging-result", "aria-live": "polite" });
  result.hidden = true;
  const form = h(
    "form",
    { class: "card", id: "judge-form" },
    h("div", { class: "field" }, h("label", { for: "run-prefix" }, "Show runs of"), prefix),
    list,
    h("div", { class: "actions" }, judgeButton, progress),
  );
  root.append(form, result);

  const checked = () => [...list.querySelectorAll("input[type=checkbox][data-run-id]:checked")].map((c) => c.dataset.runId);
  const refreshButton = () => {
    const n = checked().length;
    judgeButton.disabled = n === 0;
    judgeButton.textContent = n ? `Judge ${fmtInt(n)} selected run${n === 1 ? "" : "s"}` : "Judge the selected runs";
  };

  async function loadRuns() {
    fill(list, h("p", { class: "hint" }, "Loading the finished runs…"));
    let runs;
    try {
      runs = (await get(`api/admin/judgeable-runs?prefix=${encodeURIComponent(prefix.value)}`)).runs || [];
    } catch (err) {
      fill(list);
      return setStatus(status, `The finished runs could not be read: ${err.message}`, "error");
    }
    if (!runs.length) {
      fill(list, h("p", { class: "hint" }, "No saved reports of these options yet."));
      return refreshButton();
    }
    const all = h("input", { type: "checkbox", id: "select-all-runs", "aria-label": "Select every run" });
    all.addEventListener("change", () => {
      for (const c of list.querySelectorAll("input[data-run-id]")) c.checked = all.checked;
      refreshButton();
    });
    fill(
      list,
      h(
        "table",
        { class: "analyses" },
        h("caption", { class: "hint" }, `${fmtInt(runs.length)} finished run${runs.length === 1 ? "" : "s"}`),
        h("thead", {}, h("tr", {}, h("th", { scope: "col" }, all), ["Person", "AI option", "Saved", "Cost"].map((t) => h("th", { scope: "col" }, t)))),
        h(
          "tbody",
          {},
          runs.map((r) => {
            const id = `run-${r.run_id}`;
            const box = h("input", { type: "checkbox", id, "data-run-id": r.run_id, onchange: refreshButton });
            return h(
              "tr",
              {},
              h("td", {}, box),
              h("th", { scope: "row" }, h("label", { for: id }, r.focus_person_name || "(no name)")),
              h("td", {}, tierLabel(r.selected_model), h("p", { class: "hint" }, r.selected_model)),
              h("td", {}, fmtDate(r.created_at)),
              h("td", { class: "num" }, money(r.total_cost_usd)),
            );
          }),
        ),
      ),
    );
    refreshButton();
  }

  prefix.addEventListener("change", loadRuns);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const runIds = checked();
    if (!runIds.length) return;
    judgeButton.disabled = true;
    prefix.disabled = true;
    setStatus(progress, `Three judges are scoring ${fmtInt(runIds.length)} run${runIds.length === 1 ? "" : "s"}, one run after another. This can take several minutes.`, "busy");
    try {
      const answer = await post("api/admin/judge_tiers", { run_ids: runIds });
      setStatus(progress, `Judged ${fmtInt(answer.judged_run_count)} run${answer.judged_run_count === 1 ? "" : "s"}.`, "ok");
      result.hidden = false;
      showResult(result, answer);
      result.querySelector("h3").scrollIntoView({ block: "start" });
    } catch (err) {
      setStatus(progress, `The judging failed: ${err.message}`, "error");
    } finally {
      prefix.disabled = false;
      refreshButton();
    }
  });
  await loadRuns();
}
