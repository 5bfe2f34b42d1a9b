// Signing in with the account code, signing up with a name and e-mail address, recovering a lost
// code. Every answer of the service is shown in words beside the form it concerns.
import { post } from "../api.js";
import { h, setStatus, statusLine } from "../dom.js";
import { showUser, go } from "../app.js";

function field(label, input, hint) {
  const id = input.id;
  return h("div", { class: "field" }, h("label", { for: id }, label), hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null, input);
}

export function render(root) {
  const codeStatus = statusLine();
  const code = h("input", {
    id: "account-code",
    name: "account_code",
    autocomplete: "off",
    autocapitalize: "characters",
    spellcheck: "false",
    maxlength: "10",
    required: true,
    "aria-describedby": "account-code-hint",
    class: "code-input",
  });
  const signinForm = h(
    "form",
    { id: "signin-form", novalidate: true },
    field("Account code", code, "The ten letters and digits we e-mailed you."),
    h("button", { type: "submit", class: "primary" }, "Sign in"),
    codeStatus,
  );
  signinForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const value = code.value.trim();
    if (value.length !== 10) {
      code.setAttribute("aria-invalid", "true");
      setStatus(codeStatus, "An account code has exactly 10 characters.", "error");
      return code.focus();
    }
    code.removeAttribute("aria-invalid");
    setStatus(codeStatus, "Signing in…", "busy");
    try {
      const answer = await post("api/account/login", { account_code: value });
      code.value = "";
      showUser(answer.user);
      const next = sessionStorage.getItem("quillon.after-signin");
      sessionStorage.removeItem("quillon.after-signin");
      go(next || "#/tree");
    } catch (err) {
      setStatus(codeStatus, err.message, "error");
      code.setAttribute("aria-invalid", "true");
      code.focus();
    }
  });

  const signupStatus = statusLine();
  const name = h("input", { id: "signup-name", name: "name", autocomplete: "name", required: true });
  const email = h("input", { id: "signup-email", name: "email", type: "email", autocomplete: "email", required: true });
  const signupForm = h(
    "form",
    { id: "signup-form", novalidate: true },
    h("h3", {}, "New here? Get an account code"),
    field("Your name", name),
    field("E-mail address", email),
    h("button", { type: "submit" }, "E-mail me a code"),
    signupStatus,
  );
  signupForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!name.value.trim()) {
      setStatus(signupStatus, "Please enter your name.", "error");
      return name.focus();
    }
    if (!email.value.trim()) {
      setStatus(signupStatus, "Please enter your e-mail address.", "error");
      return email.focus();
    }
    setStatus(signupStatus, "Sending…", "busy");
    try {
      const answer = await post("api/account/signup", { name: name.value, email: email.value });
      setStatus(signupStatus, answer.message, "ok");
    } catch (err) {
      setStatus(signupStatus, err.message, "error");
    }
  });

  const recoverStatus = statusLine();
  const recoverEmail = h("input", { id: "recover-email", name: "email", type: "email", autocomplete: "email", required: true });
  const recoverForm = h(
    "form",
    { id: "recover-form", novalidate: true },
    h("h3", {}, "Lost your code?"),
    field("E-mail address of your account", recoverEmail),
    h("button", { type: "submit" }, "E-mail me my code"),
    recoverStatus,
  );
  recoverForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!recoverEmail.value.trim()) {
      setStatus(recoverStatus, "Please enter your e-mail address.", "error");
      return recoverEmail.focus();
    }
    setStatus(recoverStatus, "Sending…", "busy");
    try {
      const answer = await post("api/account/recover", { email: recoverEmail.value });
      setStatus(recoverStatus, answer.message, "ok");
    } catch (err) {
      setStatus(recoverStatus, err.message, "error");
    }
  });

  root.append(
    h("h2", {}, "Sign in"),
    h("p", { class: "lead" }, "Quillon helps you past the brick walls in your family tree: it reads your GEDCOM, audits one person's facts and plans the research that could break through."),
    h("div", { class: "card" }, signinForm),
    h("div", { class: "columns" }, h("div", { class: "card" }, signupForm), h("div", { class: "card" }, recoverForm)),
  );
  code.focus();
}
