// Small DOM helpers. Text from users, trees and the service only ever enters the page as text
// (textContent); model- and web-written HTML goes through report/sanitize.js.

// h("p", {class: "x", onclick: fn}, "text", child, [children]) → element.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key === "dataset") Object.assign(el.dataset, value);
    else if (value === true) el.setAttribute(key, "");
    else el.setAttribute(key, String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// Appends to `el` like h() adds children: null, undefined and false leave no trace (the DOM's own
// append would write them as the text "null").
export function add(el, ...children) {
  append(el, children);
  return el;
}

// Replaces the children of `el` like h() adds them: null, undefined and false leave no trace (the
// DOM's own replaceChildren would write them as the text "null").
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// A status line that screen readers announce. kind: "" | "error" | "ok" | "busy".
export function setStatus(el, text, kind = "") {
  el.textContent = text || "";
  el.dataset.kind = kind;
  el.hidden = !text;
}

export function statusLine(role = "status") {
  const el = h("p", { class: "status", role, "aria-live": role === "alert" ? "assertive" : "polite" });
  el.hidden = true;
  return el;
}

export const fmtInt = (n) => Number(n || 0).toLocaleString("en-US");
export const fmtUsd = (n) => `$${Number(n || 0).toFixed(n && n < 0.1 ? 4 : 2)}`;
export function fmtBytes(n) {
  const units = ["bytes", "KB", "MB", "GB"];
  let v = Number(n || 0);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${fmtInt(v)} bytes` : `${v.toFixed(1)} ${units[i]}`;
}
export function fmtDate(epochSeconds) {
  if (!epochSeconds) return "";
  return new Date(epochSeconds * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
export function fmtDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m ? `${m} min ${String(s % 60).padStart(2, "0")} s` : `${s} s`;
}

// Characters as the service counts them: Unicode code points.
export const codePoints = (text) => {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
};

// Lower-cased, accents removed: "Müller" finds "Muller" and the other way round.
export const fold = (text) =>
  String(text || "")
    .normalize("NFKD")
    .replace(/\p{M}/gu, "")
    .toLowerCase();

export function focusHeading(root) {
  const heading = root.querySelector("h2");
  if (heading) {
    heading.tabIndex = -1;
    heading.focus({ preventScroll: false });
  }
}
