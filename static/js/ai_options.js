// The AI options a run may use, as the service offers them: each with whether this server holds
// the provider keys it needs. Options that cannot run stay in the list, marked and not choosable,
// with the key settings they lack, so the reason is in sight before anything is submitted.
import { get } from "./api.js";
import { h } from "./dom.js";
import { state } from "./state.js";

// [{id, label, available, missing_keys}] from the service; an older service without the list gives
// every labelled option as available (it then refuses a run itself).
export async function loadAiOptions() {
  try {
    return (await get("api/ai-options")).options || [];
  } catch (err) {
    if (err.status !== 404) throw err;
    return Object.entries(state.config.tier_labels || {})
      .filter(([id]) => id !== "verified-mode")
      .map(([id, label]) => ({ id, label, available: true, missing_keys: [] }));
  }
}

export function missingKeysText(option) {
  const keys = option.missing_keys || [];
  return keys.length ? `needs ${keys.join(" and ")}` : "";
}

// Fills a <select> with the options: unavailable ones disabled, their label followed by the keys
// they need. The chosen option is `preferred` when it can run, else the first one that can.
export function fillAiSelect(select, options, preferred) {
  select.replaceChildren(
    ...options.map((o) => {
      const option = h("option", { value: o.id, disabled: !o.available, "data-label": o.label }, o.available ? o.label : `${o.label} — ${missingKeysText(o)}`);
      option.dataset.missing = (o.missing_keys || []).join(",");
      return option;
    }),
  );
  const runnable = options.filter((o) => o.available);
  const pick = runnable.find((o) => o.id === preferred) || runnable[0];
  if (pick) select.value = pick.id;
  return pick ? pick.id : "";
}

// A line under the select naming what the server lacks, or null when every option can run.
export function unavailableNote(options, id) {
  const blocked = options.filter((o) => !o.available);
  if (!blocked.length) return null;
  const keys = [...new Set(blocked.flatMap((o) => o.missing_keys || []))];
  const text = options.some((o) => o.available)
    ? `Options marked “needs …” cannot run here: this server has no ${keys.join(" or ")}. An administrator adds provider keys to the server's environment or keys.txt.`
    : `No AI option can run here: this server has no ${keys.join(" or ")}. An administrator adds provider keys to the server's environment or keys.txt.`;
  return h("p", { class: "hint", id }, text);
}
