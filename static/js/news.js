// The news of the welcome page: the newest published articles above every screen, each of which the
// reader can put away (remembered in this browser).
import { get } from "./api.js";
import { h, fill, fmtDate } from "./dom.js";

const SEEN_KEY = "quillon.news.hidden";

function hidden() {
  try {
    return new Set(JSON.parse(localStorage.getItem(SEEN_KEY) || "[]"));
  } catch {
    return new Set();
  }
}

function hide(id) {
  const ids = hidden();
  ids.add(id);
  try {
    localStorage.setItem(SEEN_KEY, JSON.stringify([...ids].slice(-100)));
  } catch {
    // without storage the article simply comes back on the next visit
  }
}

export async function showNews(el) {
  let articles = [];
  try {
    articles = (await get("api/news")).articles || [];
  } catch {
    // News is a courtesy: a page without it still works.
  }
  const skip = hidden();
  const shown = articles.filter((a) => !skip.has(a.id)).slice(0, 3);
  fill(
    el,
    shown.map((a) => {
      const item = h(
        "article",
        { class: "news-item", "data-news-id": String(a.id) },
        a.title ? h("h2", { class: "news-title" }, a.title) : null,
        a.body ? h("p", { class: "pre" }, a.body) : null,
        h("p", { class: "hint" }, fmtDate(a.created_at)),
      );
      item.append(h("button", { type: "button", class: "link", "aria-label": `Hide the news “${a.title || "item"}”`, onclick: () => (hide(a.id), item.remove(), (el.hidden = !el.children.length)) }, "Hide"));
      return item;
    }),
  );
  el.hidden = !shown.length;
}
