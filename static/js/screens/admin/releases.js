// Console — desktop releases: record a version with its notes (the tracker stamps fixes with the
// newest), remove one, and the version the desktop program must have at least.
import { get, post, del } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtDate, fmtInt } from "../../dom.js";
import { textField, table } from "../../forms.js";

export async function render(root) {
  const status = statusLine("alert");
  const info = h("p", { id: "release-settings" });
  const list = h("div", { id: "releases-list" });
  const version = textField("release-version", "Version", { maxlength: 32 });
  const notes = textField("release-notes", "Notes", { multiline: true, rows: 3 });
  const submit = h("button", { type: "submit", class: "primary" }, "Record the release");
  const form = h("form", { id: "release-form", class: "card", novalidate: true }, h("h3", {}, "New release"), version.el, notes.el, h("div", { class: "actions" }, submit));
  const minVersion = textField("min-app-version", "Oldest desktop version allowed to run", { maxlength: 32, hint: "Empty: no version is refused." });
  const minSave = h("button", { type: "button" }, "Save");
  async function load() {
    try {
      const r = await get("api/admin/releases");
      minVersion.input.value = r.min_app_version || "";
      fill(info, `Latest version advertised: ${r.latest_app_version || "(none)"} · download: ${r.download_url || "(none)"} · change them under Settings.`);
      fill(
        list,
        (r.releases || []).length
          ? table(
              ["Version", "Recorded", "Reports fixed", "Notes", ""],
              r.releases.map((rel) => {
                const remove = h("button", { type: "button", class: "danger" }, "Delete");
                remove.addEventListener("click", async () => {
                  if (!window.confirm(`Delete release ${rel.version}? Reports keep their stamp.`)) return;
                  try {
                    await del(`api/admin/releases/${rel.id}`);
                    setStatus(status, `Deleted release ${rel.version}.`, "ok");
                    load();
                  } catch (err) {
                    setStatus(status, err.message, "error");
                  }
                });
                return [rel.version, fmtDate(rel.created_at), fmtInt(rel.fixed_count), h("span", { class: "pre" }, rel.notes), remove];
              }),
            )
          : h("p", { class: "hint" }, "No releases recorded."),
      );
    } catch (err) {
      setStatus(status, `The releases could not be read: ${err.message}`, "error");
    }
  }
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    try {
      const a = await post("api/admin/releases", { version: version.input.value, notes: notes.input.value });
      setStatus(status, `Recorded release ${a.release.version}.`, "ok");
      form.reset();
      load();
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  minSave.addEventListener("click", async () => {
    try {
      const a = await post("api/admin/config/min-app-version", { version: minVersion.input.value });
      setStatus(status, a.min_app_version ? `Desktop programs older than ${a.min_app_version} are refused.` : "No desktop version is refused.", "ok");
    } catch (err) {
      setStatus(status, err.message, "error");
    }
  });
  root.append(form, status, info, list, h("div", { class: "card" }, minVersion.el, minSave));
  await load();
}
