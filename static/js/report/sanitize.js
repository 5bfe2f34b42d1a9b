// Every piece of model- or web-written HTML reaches the page only through here: DOMPurify with
// scripts, frames, forms, inline styles and event handlers removed, links opened in a new tab
// without access to this page. The page's Content-Security-Policy is the second wall.
import DOMPurify from "../../vendor/dompurify/purify.es.mjs";

const FORBID_TAGS = ["script", "style", "iframe", "frame", "frameset", "object", "embed", "form", "input", "button", "textarea", "select", "option", "base", "link", "meta", "svg", "math"];

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A" && node.hasAttribute("href")) {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer nofollow");
  }
  if (node.hasAttribute && node.hasAttribute("data-verify-warning")) node.setAttribute("tabindex", "0");
});

// The sanitized HTML as a fragment ready to insert.
export function sanitize(html) {
  return DOMPurify.sanitize(String(html || ""), {
    FORBID_TAGS,
    FORBID_ATTR: ["style", "srcset", "action", "formaction", "background"],
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
  });
}

// An element holding the sanitized HTML.
export function htmlBlock(html, attrs = {}) {
  const el = document.createElement("div");
  el.className = `model-html ${attrs.class || ""}`.trim();
  if (attrs.id) el.id = attrs.id;
  el.append(sanitize(html));
  return el;
}

// The JSON block the timeline ends with (people and dated events with places), read from an inert
// parse of the raw text; null when there is none or it is not JSON.
export function timelineData(html) {
  try {
    const doc = new DOMParser().parseFromString(String(html || ""), "text/html");
    const block = doc.querySelector('script[type="application/json"][data-timeline="v1"]');
    return block ? JSON.parse(block.textContent) : null;
  } catch {
    return null;
  }
}

// Plain text of model HTML (for short labels).
export function plainText(html) {
  const el = document.createElement("div");
  el.append(sanitize(html));
  return el.textContent.replace(/\s+/g, " ").trim();
}
