// Console — settings and banners. Only the fields changed here are sent, so this page cannot undo
// what another administrator saved meanwhile in a field left alone.
import { get, patch, post } from "../../api.js";
import { h, setStatus, statusLine } from "../../dom.js";
import { textField, checkField } from "../../forms.js";

const TEXTS = [
  ["announcement_banner_message", "Announcement banner", "Shown to everyone while switched on."],
  ["maintenance_banner_message", "Maintenance banner", "Shown instead of the announcement while maintenance is switched on; also the answer to work requests during a lock-out."],
  ["step1_banner_message", "Notice on the first step", ""],
  ["disabled_user_message", "Message for disabled accounts", "Shown when a disabled account tries to sign in."],
  ["latest_app_version", "Latest desktop version", ""],
  ["download_url", "Desktop download address", ""],
];
const FLAGS = [
  ["announcement_banner_enabled", "Show the announcement banner"],
  ["maintenance_banner_enabled", "Show the maintenance banner"],
  ["lockout_non_admins_enabled", "Lock everyone but administrators out of new work"],
];

export async function render(root) {
  const status = statusLine("alert");
  root.append(status);
  let current;
  let config;
  try {
    // The answer of an empty PATCH is every setting as stored, and changes nothing.
    [current, config] = await Promise.all([patch("api/admin/settings", {}), get("api/config")]);
    current = current.settings;
  } catch (err) {
    return setStatus(status, `The settings could not be read: ${err.message}`, "error");
  }
  const texts = TEXTS.map(([key, label, hint]) => ({ key, ...textField(`setting-${key}`, label, { value: current[key], hint, multiline: key.endsWith("message"), rows: 2 }) }));
  const flags = FLAGS.map(([key, label]) => ({ key, ...checkField(`setting-${key}`, label, current[key]) }));
  const save = h("button", { type: "submit", class: "primary" }, "Save changes");
  const form = h("form", { id: "settings-form", novalidate: true }, flags.map((f) => f.el), texts.map((t) => t.el), h("div", { class: "actions" }, save));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const changes = {};
    for (const t of texts) if (t.input.value.trim() !== String(current[t.key] ?? "").trim()) changes[t.key] = t.input.value;
    for (const f of flags) if (f.input.checked !== Boolean(current[f.key])) changes[f.key] = f.input.checked;
    if (!Object.keys(changes).length) return setStatus(status, "Nothing has changed.", "");
    save.disabled = true;
    try {
      current = (await patch("api/admin/settings", changes)).settings;
      setStatus(status, `Saved: ${Object.keys(changes).length} setting(s).`, "ok");
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      save.disabled = false;
    }
  });

  // The general AI relay's switch (its usage list is under "Usage and reports").
  const relay = checkField("relay-enabled", "General AI relay answers the desktop program's AI features", config.general_ai && config.general_ai.enabled);
  const relayStatus = statusLine();
  relay.input.addEventListener("change", async () => {
    try {
      const answer = await post("api/admin/general-ai/toggle", { enabled: relay.input.checked });
      setStatus(relayStatus, answer.enabled ? "The relay is on." : "The relay is off.", "ok");
    } catch (err) {
      relay.input.checked = !relay.input.checked;
      setStatus(relayStatus, err.message, "error");
    }
  });
  root.append(h("div", { class: "card" }, h("h3", {}, "Banners and messages"), form), h("div", { class: "card" }, h("h3", {}, "General AI relay"), relay.el, relayStatus));
}
