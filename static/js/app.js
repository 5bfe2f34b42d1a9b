// The single-page interface: a hash router over the screens, the header with the user's quotas and
// the banners. Each screen module exports render(root, params) and may return a cleanup function.
import { ApiError, get, post } from "./api.js";
import { h, clear, fmtInt, focusHeading } from "./dom.js";
import { state, resetSession } from "./state.js";
import * as signin from "./screens/signin.js";
import * as tree from "./screens/tree.js";
import * as research from "./screens/research.js";
import * as progress from "./screens/progress.js";
import * as phase1 from "./screens/phase1.js";
import * as report from "./screens/report.js";
import * as analyses from "./screens/analyses.js";
import * as notebook from "./screens/notebook.js";
import * as aiOptions from "./screens/ai_options.js";
import * as compare from "./screens/compare.js";
import * as admin from "./screens/admin.js";
import * as problems from "./screens/problems.js";
import * as releases from "./screens/releases.js";
import { showNews } from "./news.js";

const routes = [
  { pattern: /^#\/signin$/, screen: signin, open: true },
  { pattern: /^#\/tree$/, screen: tree, nav: "tree" },
  { pattern: /^#\/research$/, screen: research, nav: "research" },
  { pattern: /^#\/job\/([0-9a-f]+)$/, screen: progress, keys: ["jobId"], nav: "research" },
  { pattern: /^#\/phase1\/([0-9a-f]+)$/, screen: phase1, keys: ["jobId"], nav: "research" },
  { pattern: /^#\/report\/job\/([0-9a-f]+)$/, screen: report, keys: ["jobId"], nav: "analyses" },
  { pattern: /^#\/analysis\/([0-9A-Za-z_-]+)$/, screen: report, keys: ["runId"], nav: "analyses" },
  { pattern: /^#\/analyses$/, screen: analyses, nav: "analyses" },
  { pattern: /^#\/notebook$/, screen: notebook, nav: "notebook" },
  { pattern: /^#\/compare\/([0-9A-Za-z_-]+)$/, screen: compare, keys: ["runId"], nav: "analyses" },
  { pattern: /^#\/ai-options$/, screen: aiOptions, nav: "ai-options" },
  { pattern: /^#\/admin(?:\/([a-z]+))?$/, screen: admin, keys: ["section"], nav: "admin" },
  { pattern: /^#\/problems$/, screen: problems, nav: "problems" },
  { pattern: /^#\/releases$/, screen: releases, nav: "releases" },
];

const main = document.getElementById("main");
const nav = document.getElementById("nav");
const who = document.getElementById("who");
const quota = document.getElementById("quota");
const banner = document.getElementById("banner");
let cleanup = null;

export function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

function quotaText(u) {
  const tiers = [
    ["Standard", u.prompts_remaining_today, u.daily_prompt_limit],
    ["Middle", u.middle_prompts_remaining_today, u.middle_daily_prompt_limit],
    ["Advanced", u.advanced_prompts_remaining_today, u.advanced_daily_prompt_limit],
  ];
  return "Left today: " + tiers.map(([name, left, limit]) => `${name} ${fmtInt(left)} of ${fmtInt(limit)}`).join(" · ");
}

export function showUser(user) {
  state.user = user;
  document.body.dataset.signedIn = user ? "yes" : "no";
  nav.hidden = !user;
  who.textContent = user ? user.name || user.email || "Signed in" : "";
  quota.textContent = user ? quotaText(user) : "";
  for (const item of nav.querySelectorAll("[data-admin-only]")) item.hidden = !(user && user.is_admin);
}

// Re-reads the session (quotas change after every run).
export async function refreshUser() {
  const session = await get("api/session");
  showUser(session.authenticated ? session.user : null);
  return state.user;
}

function markNav(current) {
  for (const link of nav.querySelectorAll("a[data-nav]")) {
    if (link.dataset.nav === current) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
}

async function route() {
  if (cleanup) {
    try {
      cleanup();
    } catch {
      // a screen that fails to clean up must not block the next one
    }
    cleanup = null;
  }
  const hash = location.hash || (state.user ? "#/tree" : "#/signin");
  let match = null;
  let params = {};
  for (const r of routes) {
    const m = hash.match(r.pattern);
    if (m) {
      match = r;
      (r.keys || []).forEach((k, i) => (params[k] = m[i + 1]));
      break;
    }
  }
  if (!match) return go(state.user ? "#/tree" : "#/signin");
  if (!match.open && !state.user) {
    sessionStorage.setItem("quillon.after-signin", hash);
    return go("#/signin");
  }
  if (match.screen === signin && state.user) return go("#/tree");
  markNav(match.nav);
  clear(main);
  const root = h("section", { class: "screen" });
  main.append(root);
  try {
    cleanup = (await match.screen.render(root, params)) || null;
  } catch (err) {
    root.append(h("p", { class: "status", role: "alert", "data-kind": "error" }, err.message || String(err)));
  }
  // Screens that put the focus where the work starts keep it; others lead with their heading.
  if (!root.contains(document.activeElement)) focusHeading(root);
}

// A service started by scripts/demo.sh answers from local stand-ins: every screen says so, and so
// does a printed report.
function showStandInsNotice(config) {
  const notice = document.getElementById("stand-ins-notice");
  notice.textContent = config.stand_ins
    ? "Sample answers, not research: this Quillon runs against local stand-ins for the AI providers, the public sources and the map service, which give the same canned answers whatever the tree or question."
    : "";
  notice.hidden = !config.stand_ins;
}

function showBanner(settings) {
  const text = settings.maintenance_banner_enabled
    ? settings.maintenance_banner_message
    : settings.announcement_banner_enabled
      ? settings.announcement_banner_message
      : "";
  banner.textContent = text || "";
  banner.hidden = !text;
}

document.getElementById("signout").addEventListener("click", async () => {
  const status = document.getElementById("global-status");
  try {
    await post("api/account/logout");
  } catch (err) {
    status.textContent = `Signing out on the server failed (${err.message}); you are signed out on this page.`;
    status.hidden = false;
  }
  resetSession();
  showUser(null);
  go("#/signin");
});

// The page's own errors go to the operators' error log (a few per page load; the service limits
// them per address too). Nothing the user typed is sent, only the error and where it happened.
let errorsReported = 0;
function reportError(message, stack) {
  if (!message || errorsReported >= 5) return;
  errorsReported += 1;
  const where = location.hash.replace(/[0-9a-f]{16,}/g, "…");
  post("api/errors/report", { message: String(message).slice(0, 2000), component: where.split("/")[1] || "page", url: location.pathname + where, user_agent: navigator.userAgent, stack: String(stack || "").slice(0, 4096) }).catch(() => {});
}
window.addEventListener("error", (ev) => reportError(ev.message, ev.error && ev.error.stack));
window.addEventListener("unhandledrejection", (ev) => {
  const reason = ev.reason || {};
  // Refusals of the service are shown where they happen; only the page's own faults are reported.
  if (reason instanceof ApiError) return;
  reportError(reason.message || String(reason), reason.stack);
});

async function start() {
  const status = document.getElementById("global-status");
  showNews(document.getElementById("news"));
  try {
    const [config, workflows, settings] = await Promise.all([get("api/config"), get("api/workflows"), get("api/public-settings")]);
    state.config = config;
    state.workflows = workflows;
    showStandInsNotice(config);
    showBanner(settings);
    await refreshUser();
  } catch (err) {
    status.textContent = `Quillon could not load its settings: ${err.message}`;
    status.hidden = false;
  }
  window.addEventListener("hashchange", route);
  route();
}

start();
