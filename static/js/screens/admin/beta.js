// Console — join requests of the beta programme: approve (creates the tester's account and mails
// the code with an optional note), decline (with a reason, mailed), mail the welcome again, or set
// a status by hand. A request whose address already has an account says so before approving.
import { get, post } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtDate } from "../../dom.js";
import { selectField } from "../../forms.js";

function mailText(a) {
  return a.email_sent ? "The e-mail went out." : `Nothing was e-mailed: ${a.email_error}`;
}

function request(s, status, reload) {
  const rowStatus = statusLine();
  const note = h("textarea", { rows: "2", "aria-label": `Note or reason for ${s.name}` });
  const run = (label, path, body, done, cls) => {
    const b = h("button", { type: "button", class: cls }, label);
    b.addEventListener("click", async () => {
      b.disabled = true;
      try {
        const a = await post(`api/admin/beta-signups/${s.id}/${path}`, body ? body() : {});
        setStatus(status, done(a), "ok");
        reload();
      } catch (err) {
        setStatus(rowStatus, err.message, "error");
        b.disabled = false;
      }
    });
    return b;
  };
  const buttons = [];
  if (!s.user_id) {
    buttons.push(run("Approve", "approve", () => ({ note: note.value }), (a) => `Approved ${s.name}: account ${a.user.account_code}. ${mailText(a)}`, "primary"));
  } else {
    buttons.push(run("Send the welcome again", "resend", null, (a) => mailText(a)));
  }
  if (s.status !== "declined") buttons.push(run("Decline", "decline", () => ({ reason: note.value }), (a) => `Declined ${s.name}. ${mailText(a)}`, "danger"));
  const statusSelect = h("select", { "aria-label": `Status of the request of ${s.name}` }, ["new", "approved", "declined"].map((v) => h("option", { value: v }, v)));
  statusSelect.value = s.status;
  statusSelect.addEventListener("change", async () => {
    try {
      await post(`api/admin/beta-signups/${s.id}/status`, { status: statusSelect.value });
      setStatus(rowStatus, `Marked ${statusSelect.value}.`, "ok");
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  return h(
    "article",
    { class: "card", "data-signup-id": String(s.id), "data-status": s.status },
    h("h4", {}, s.name, " ", h("span", { class: "badge" }, s.status)),
    h(
      "dl",
      { class: "report-meta" },
      h("dt", {}, "E-mail"),
      h("dd", {}, s.email),
      h("dt", {}, "Software / computer"),
      h("dd", {}, `${s.software || "–"} on ${s.computer || "–"}`),
      h("dt", {}, "Experience"),
      h("dd", {}, s.experience || "–"),
      h("dt", {}, "Sent"),
      h("dd", {}, `${fmtDate(s.created_at)} from ${s.source_ip || "?"}`),
      s.account_code ? [h("dt", {}, "Account"), h("dd", {}, `${s.account_name} (${s.account_code})`)] : null,
      s.admin_notes ? [h("dt", {}, "Notes"), h("dd", { class: "pre" }, s.admin_notes)] : null,
    ),
    s.about ? h("details", {}, h("summary", {}, "About them"), h("p", { class: "pre" }, s.about)) : null,
    s.existing_account_code && !s.user_id ? h("p", { class: "notice" }, `This address already has an account (code ${s.existing_account_code}).`) : null,
    note,
    h("div", { class: "actions" }, buttons, statusSelect),
    rowStatus,
  );
}

export async function render(root) {
  const status = statusLine("alert");
  const filter = selectField("signup-filter", "Show", [["", "Every request"], ["new", "New"], ["approved", "Approved"], ["declined", "Declined"]], "new");
  const info = h("p", { class: "hint" });
  const list = h("div", { id: "beta-signups" });
  async function load() {
    try {
      const a = await get(`api/admin/beta-signups?status=${encodeURIComponent(filter.input.value)}`);
      fill(info, `${a.new_count} new. Approved testers get the installer at ${a.download_url}.${a.email_configured ? "" : " E-mail is not configured: nothing will be mailed."}`);
      fill(list, a.signups.length ? a.signups.map((s) => request(s, status, load)) : h("p", { class: "hint" }, "No requests."));
    } catch (err) {
      setStatus(status, `The requests could not be read: ${err.message}`, "error");
    }
  }
  filter.input.addEventListener("change", load);
  root.append(filter.el, info, status, list);
  await load();
}
