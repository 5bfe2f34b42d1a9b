// The minimal browser interface: sign in with an account code, upload a GEDCOM, read one person's
// family data. Paths are relative so the page works under a secret prefix too. User data is only
// ever put into the page as text.
"use strict";

const $ = (id) => document.getElementById(id);
let sessionId = "";

function say(text) { $("message").textContent = text || ""; }

async function api(path, options = {}) {
  const res = await fetch(path, { credentials: "same-origin", ...options });
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  if (!res.ok) {
    const detail = body && typeof body.detail === "string" ? body.detail : `Request failed (${res.status}).`;
    throw new Error(detail);
  }
  return body;
}

function postJson(path, data) {
  return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) });
}

function showUser(user) {
  $("signin").hidden = !!user;
  $("work").hidden = !user;
  $("who").textContent = user ? user.name : "";
}

async function refresh() {
  try {
    const settings = await api("api/public-settings");
    const text = settings.maintenance_banner_enabled ? settings.maintenance_banner_message
               : settings.announcement_banner_enabled ? settings.announcement_banner_message : "";
    $("banner").textContent = text;
    $("banner").hidden = !text;
    const session = await api("api/session");
    showUser(session.authenticated ? session.user : null);
  } catch (e) { say(e.message); }
}

$("signin-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  try {
    const r = await postJson("api/account/login", { account_code: $("code").value });
    $("code").value = "";
    say("");
    showUser(r.user);
  } catch (e) { say(e.message); }
});

$("signup-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  try {
    const r = await postJson("api/account/signup", { name: $("signup-name").value, email: $("signup-email").value });
    say(r.message);
  } catch (e) { say(e.message); }
});

$("recover-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  try {
    const r = await postJson("api/account/recover", { email: $("recover-email").value });
    say(r.message);
  } catch (e) { say(e.message); }
});

$("signout").addEventListener("click", async () => {
  try { await api("api/account/logout", { method: "POST" }); } catch (e) { /* signing out never fails */ }
  sessionId = "";
  $("people").hidden = true;
  $("family-data").textContent = "";
  showUser(null);
});

$("upload-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const file = $("file").files[0];
  if (!file) return;
  const form = new FormData();
  form.append("file", file);
  say("Reading the tree…");
  try {
    const r = await api("api/preview_ancestor", { method: "POST", body: form });
    sessionId = r.gedcom_session_id;
    const select = $("person");
    select.textContent = "";
    for (const p of r.individuals) {
      const option = document.createElement("option");
      option.value = p.pointer;
      option.textContent = `${p.name} (${p.birth_date}) ${p.pointer}`;
      select.appendChild(option);
    }
    $("people").hidden = false;
    let note = `${r.processed_count} people in ${r.filename}.`;
    if (r.truncated) {
      note = `Only ${r.processed_count} of the ${r.file_person_count} people in ${r.filename} are listed ` +
        `(at most ${r.max_individuals} are read from one file).`;
    }
    for (const warning of r.warnings || []) note += " " + warning;
    say(note);
  } catch (e) { say(e.message); }
});

$("show").addEventListener("click", async () => {
  try {
    const r = await postJson("api/get_person_details", { gedcom_session_id: sessionId, pointer: $("person").value });
    $("family-data").textContent = r.comprehensive_data;
    say("");
  } catch (e) { say(e.message); }
});

refresh();
