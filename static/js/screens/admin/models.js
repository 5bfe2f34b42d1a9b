// Console — the model matrix: for every AI option, the model each agent runs on with its price per
// million tokens (a jury shows its members), and the providers' own model lists.
import { get } from "../../api.js";
import { h, fill, setStatus, statusLine } from "../../dom.js";
import { table } from "../../forms.js";

const rate = (n) => (typeof n === "number" ? `$${n}` : "–");

function cell(c) {
  if (!c.model) return h("td", { class: "hint" }, "–");
  const price = c.is_jury
    ? "jury"
    : c.pricing_known
      ? `${rate(c.prompt_rate)} in / ${rate(c.completion_rate)} out${c.threshold_tokens ? ` (above ${c.threshold_tokens} tokens: ${rate(c.prompt_rate_above_threshold)} / ${rate(c.completion_rate_above_threshold)})` : ""}`
      : "price unknown";
  return h("td", { "data-tier": c.tier_id, "data-jury": c.is_jury ? "yes" : undefined }, c.model, h("p", { class: "hint" }, price));
}

export async function render(root) {
  const status = statusLine("alert");
  const matrix = h("div", { id: "model-matrix", class: "wide" });
  const lists = h("div", { id: "provider-models" });
  const buttons = ["anthropic", "gemini", "openai"].map((p) => {
    const b = h("button", { type: "button", "data-provider": p }, `List ${p} models`);
    b.addEventListener("click", async () => {
      b.disabled = true;
      setStatus(status, `Asking ${p} for its models…`, "busy");
      try {
        const a = await get(`api/admin/models/${p}`);
        setStatus(status, `${a.count} ${a.provider} models.`, "ok");
        fill(lists, table(["Model", "Name", "Price known", "In", "Out"], (a.models || []).map((m) => [m.id, m.display_name || "", m.pricing_known ? "yes" : "no", rate(m.prompt_rate), rate(m.completion_rate)])));
      } catch (err) {
        setStatus(status, err.message, "error");
      } finally {
        b.disabled = false;
      }
    });
    return b;
  });
  root.append(status, matrix, h("h3", {}, "What the providers offer"), h("div", { class: "actions" }, buttons), lists);
  try {
    const m = await get("api/admin/tier-models");
    fill(
      matrix,
      h(
        "table",
        { class: "analyses matrix" },
        h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Agent"), m.tiers.map((t) => h("th", { scope: "col", "data-family": t.family }, t.label, h("p", { class: "hint" }, t.id))))),
        h("tbody", {}, m.rows.map((r) => h("tr", {}, h("th", { scope: "row" }, r.agent), r.cells.map(cell)))),
      ),
    );
  } catch (err) {
    setStatus(status, `The model matrix could not be read: ${err.message}`, "error");
  }
}
