// The administrators' console: a list of sections beside the chosen one. The judge panel of the AI
// options has its own page, linked from here.
import { h } from "../dom.js";
import { state } from "../state.js";
import * as dashboard from "./admin/dashboard.js";
import * as settings from "./admin/settings.js";
import * as users from "./admin/users.js";
import * as usage from "./admin/usage.js";
import * as models from "./admin/models.js";
import * as news from "./admin/news.js";
import * as releases from "./admin/releases.js";
import * as backup from "./admin/backup.js";
import * as beta from "./admin/beta.js";
import * as issues from "./admin/issues.js";
import * as feedback from "./admin/feedback.js";

export const SECTIONS = [
  ["dashboard", "Dashboard", dashboard],
  ["settings", "Settings and banners", settings],
  ["users", "Users", users],
  ["usage", "Usage and reports", usage],
  ["models", "Model matrix", models],
  ["news", "News", news],
  ["releases", "Releases", releases],
  ["backup", "Backup and restore", backup],
  ["beta", "Beta requests", beta],
  ["issues", "Problem tracker", issues],
  ["feedback", "Feedback", feedback],
];

export async function render(root, params) {
  if (!state.user || !state.user.is_admin) {
    root.append(h("h2", {}, "Console"), h("p", { class: "status", "data-kind": "error" }, "Only administrators can open the console."));
    return;
  }
  const current = SECTIONS.find(([id]) => id === params.section) || SECTIONS[0];
  const links = SECTIONS.map(([id, label]) =>
    h("li", {}, h("a", { href: `#/admin/${id}`, "data-section": id, "aria-current": id === current[0] ? "page" : undefined }, label)),
  );
  links.push(h("li", {}, h("a", { href: "#/ai-options" }, "AI options (judge panel)")));
  const body = h("div", { class: "console-body", id: `console-${current[0]}` });
  root.append(
    h("h2", {}, `Console — ${current[1]}`),
    h("div", { class: "console" }, h("nav", { class: "console-nav", "aria-label": "Console sections" }, h("ul", {}, links)), body),
  );
  return current[2].render(body);
}
