// Console — backup and restore of the whole server: the store and the problem reports' screenshots
// in one ZIP; a restore replaces everything (the replaced data is kept beside it on the server).
import { upload } from "../../api.js";
import { h, setStatus, statusLine, fmtBytes } from "../../dom.js";
import { textField } from "../../forms.js";

export function render(root) {
  const status = statusLine("alert");
  const file = h("input", { id: "restore-file", type: "file", accept: ".zip,application/zip" });
  const confirmOther = textField("restore-confirm", "Restoring another server's backup? Type this server's label", {
    hint: "Only needed when the backup was taken on another server (for example the beta server); the refusal names the label.",
  });
  const progress = h("progress", { max: "1", value: "0", hidden: true });
  const submit = h("button", { type: "submit", class: "danger" }, "Restore this backup");
  const form = h(
    "form",
    { id: "restore-form", class: "card", novalidate: true },
    h("h3", {}, "Restore"),
    h("p", { class: "notice" }, "A restore replaces every account, report and setting on this server with the backup's. It is refused while analyses run. The data it replaces is kept beside the live database."),
    h("div", { class: "field" }, h("label", { for: "restore-file" }, "Backup file (.zip)"), file),
    confirmOther.el,
    h("div", { class: "actions" }, submit, progress),
    status,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const chosen = file.files && file.files[0];
    if (!chosen) return setStatus(status, "Choose a backup file first.", "error");
    if (!window.confirm(`Replace everything on this server with the backup “${chosen.name}”?`)) return;
    const data = new FormData();
    data.append("file", chosen, chosen.name);
    data.append("confirm_other_instance", confirmOther.input.value);
    submit.disabled = true;
    progress.hidden = false;
    setStatus(status, "Uploading the backup…", "busy");
    try {
      const a = await upload("api/admin/restore", data, (sent, total) => {
        if (total) progress.value = sent / total;
        setStatus(status, `Uploading the backup… ${fmtBytes(sent)}`, "busy");
      });
      setStatus(
        status,
        `Restored ${a.users} accounts and ${a.screenshots} screenshots from the ${a.from_instance} backup${a.taken_at ? ` taken ${a.taken_at}` : ""}. The previous data is kept as ${a.previous_database}.`,
        "ok",
      );
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
      progress.hidden = true;
    }
  });
  root.append(
    h(
      "div",
      { class: "card" },
      h("h3", {}, "Backup"),
      h("p", {}, "One ZIP file with the whole database, the screenshots of problem reports and a manifest of what it holds. It contains every account code: keep it safe."),
      h("a", { class: "button primary", id: "backup-link", href: "api/admin/backup", download: "" }, "Download a backup"),
    ),
    form,
  );
}
