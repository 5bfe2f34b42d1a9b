// Console — users: every account with its limits, usage, last activity and relay budget; creating,
// editing (the whole account is sent, as the service expects), mailing the code, resetting usage,
// deleting, and switching every non-administrator on or off at once.
import { get, post, patch, del } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtInt, fmtUsd } from "../../dom.js";
import { textField, selectField, checkField } from "../../forms.js";

function accountForm(prefix, u = {}) {
  const f = {
    name: textField(`${prefix}-name`, "Name", { value: u.name, maxlength: 120 }),
    email: textField(`${prefix}-email`, "E-mail address", { value: u.email, type: "email" }),
    notes: textField(`${prefix}-notes`, "Notes", { value: u.notes, multiline: true, rows: 2 }),
    daily: textField(`${prefix}-daily`, "Standard runs per day", { value: u.daily_prompt_limit ?? 10, type: "number" }),
    middle: textField(`${prefix}-middle`, "Middle-tier runs per day", { value: u.middle_daily_prompt_limit ?? 5, type: "number" }),
    advanced: textField(`${prefix}-advanced`, "Advanced-tier runs per day", { value: u.advanced_daily_prompt_limit ?? 2, type: "number" }),
    beta: checkField(`${prefix}-beta`, "Beta tester", u.is_beta),
    admin: checkField(`${prefix}-admin`, "Administrator", u.is_admin),
  };
  return f;
}

function accountBody(f) {
  return {
    name: f.name.input.value,
    email: f.email.input.value.trim(),
    notes: f.notes.input.value,
    daily_prompt_limit: Number(f.daily.input.value),
    middle_daily_prompt_limit: Number(f.middle.input.value),
    advanced_daily_prompt_limit: Number(f.advanced.input.value),
    is_beta: f.beta.input.checked,
    is_admin: f.admin.input.checked,
  };
}

function createCard(onCreated) {
  const f = accountForm("new-user");
  const send = checkField("new-user-send", "E-mail the account code now", true);
  const status = statusLine();
  const submit = h("button", { type: "submit", class: "primary" }, "Create the account");
  const form = h("form", { id: "new-user-form", novalidate: true }, Object.values(f).map((x) => x.el), send.el, h("div", { class: "actions" }, submit), status);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    try {
      const answer = await post("api/admin/users", { ...accountBody(f), send_code_email: send.input.checked });
      const mailed = answer.email_sent ? " The code was e-mailed." : answer.email_error ? ` Not e-mailed: ${answer.email_error}` : "";
      setStatus(status, `Created ${answer.user.name} with the code ${answer.user.account_code}.${mailed}`, "ok");
      form.reset();
      onCreated();
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  return h("details", { class: "card" }, h("summary", {}, "New account"), form);
}

function editor(u, done) {
  const prefix = `edit-${u.id}`;
  const f = accountForm(prefix, u);
  const subscriptions = textField(`${prefix}-subscriptions`, "Subscriptions", { value: u.subscriptions });
  const mode = selectField(`${prefix}-mode`, "Processing mode", [["simple", "Simple"], ["advanced", "Advanced"]], u.processing_mode || "simple");
  const active = checkField(`${prefix}-active`, "Account active", u.is_active);
  const status = statusLine();
  const save = h("button", { type: "submit", class: "primary" }, "Save");
  const form = h("form", { class: "card", novalidate: true }, Object.values(f).map((x) => x.el), subscriptions.el, mode.el, active.el, h("div", { class: "actions" }, save, h("button", { type: "button", onclick: () => done(false) }, "Cancel")), status);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    save.disabled = true;
    try {
      await patch(`api/admin/users/${u.id}`, { ...accountBody(f), subscriptions: subscriptions.input.value, processing_mode: mode.input.value, is_active: active.input.checked });
      done(true);
    } catch (err) {
      setStatus(status, err.message, "error");
      save.disabled = false;
    }
  });
  return form;
}

function userRow(u, reload, status) {
  const rowStatus = statusLine();
  const budget = h("input", { type: "number", step: "0.05", min: "0", value: String(u.general_ai_daily_budget_usd ?? 0), "aria-label": `Relay budget of ${u.name} in dollars per day`, class: "narrow" });
  const act = (label, fn, cls) => h("button", { type: "button", class: cls, onclick: fn }, label);
  const edit = h("td", { colspan: "8" });
  const editRow = h("tr", { hidden: true }, edit);
  const run = async (work) => {
    try {
      setStatus(rowStatus, await work(), "ok");
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  };
  const row = h(
    "tr",
    { "data-user-id": String(u.id) },
    h("th", { scope: "row" }, u.name, u.is_admin ? h("span", { class: "badge" }, "admin") : null, u.is_beta ? h("span", { class: "badge", "data-severity": "info" }, "beta") : null, u.is_active ? null : h("span", { class: "badge", "data-severity": "high" }, "disabled")),
    h("td", {}, u.email || "–", h("p", { class: "hint" }, u.account_code)),
    h("td", { class: "num" }, `${fmtInt(u.daily_prompt_limit)} / ${fmtInt(u.middle_daily_prompt_limit)} / ${fmtInt(u.advanced_daily_prompt_limit)}`),
    h("td", { class: "num" }, `${fmtInt(u.usage.runs)} runs`, h("p", { class: "hint" }, fmtUsd(u.usage.cost_usd))),
    h("td", {}, u.last_seen_at || "never"),
    h("td", {}, budget, act("Set", () => run(async () => `Relay budget ${fmtUsd((await post(`api/admin/users/${u.id}/general-ai-budget`, { budget_usd: Number(budget.value) })).budget_usd)} a day.`))),
    h(
      "td",
      { class: "row-actions" },
      act("Edit", () => {
        fill(edit, editor(u, (saved) => (saved ? reload() : (editRow.hidden = true))));
        editRow.hidden = false;
      }),
      act("Email code", () =>
        run(async () => {
          const a = await post(`api/admin/users/${u.id}/resend-code`, {});
          return a.email_sent ? `Code e-mailed to ${a.email}.` : `Not sent: ${a.email_error}`;
        }),
      ),
      act("Reset usage", () => run(async () => `Removed ${(await post(`api/admin/users/${u.id}/reset-stats`, {})).removed} usage rows.`)),
      act(
        "Delete",
        async () => {
          if (!window.confirm(`Delete the account of ${u.name}? Their analyses and history go with it.`)) return;
          try {
            await del(`api/admin/users/${u.id}`);
            setStatus(status, `Deleted ${u.name}.`, "ok");
            reload();
          } catch (err) {
            setStatus(rowStatus, err.message, "error");
          }
        },
        "danger",
      ),
    ),
    h("td", {}, rowStatus),
  );
  return [row, editRow];
}

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "users" });
  const bulkOff = h("button", { type: "button" }, "Disable every non-administrator");
  const bulkOn = h("button", { type: "button" }, "Enable every non-administrator");
  const resetAll = h("button", { type: "button", class: "danger" }, "Reset everyone's usage");
  async function load() {
    try {
      const users = (await get("api/admin/users")).users || [];
      fill(
        list,
        h(
          "table",
          { class: "analyses", id: "users-table" },
          h("thead", {}, h("tr", {}, ["Account", "E-mail and code", "Limits per day", "Usage", "Last seen", "Relay budget ($/day)", "", ""].map((t) => h("th", { scope: "col" }, t)))),
          h("tbody", {}, users.flatMap((u) => userRow(u, load, status))),
        ),
      );
    } catch (err) {
      setStatus(status, `The accounts could not be read: ${err.message}`, "error");
    }
  }
  const bulk = (active) => async () => {
    if (!window.confirm(active ? "Enable every account that is not an administrator?" : "Disable every account that is not an administrator? They cannot sign in until enabled again.")) return;
    try {
      const a = await post("api/admin/users/bulk-set-active", { is_active: active });
      setStatus(status, `${a.updated} account(s) ${a.is_active ? "enabled" : "disabled"}.`, "ok");
      load();
    } catch (err) {
      setStatus(status, err.message, "error");
    }
  };
  bulkOff.addEventListener("click", bulk(false));
  bulkOn.addEventListener("click", bulk(true));
  resetAll.addEventListener("click", async () => {
    if (!window.confirm("Delete every usage row of every account? Quotas restart and the history is gone.")) return;
    try {
      setStatus(status, `Removed ${(await post("api/admin/reset-usage-stats", {})).removed} usage rows.`, "ok");
      load();
    } catch (err) {
      setStatus(status, err.message, "error");
    }
  });
  root.append(createCard(load), status, h("div", { class: "actions" }, bulkOff, bulkOn, resetAll), list);
  await load();
}
