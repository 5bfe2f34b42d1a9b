// Console — news for the welcome page: write, publish or hold back, edit and delete articles.
import { get, post, patch, del } from "../../api.js";
import { h, fill, setStatus, statusLine, fmtDate } from "../../dom.js";
import { textField, checkField } from "../../forms.js";

function article(a, status, reload) {
  const title = textField(`news-${a.id}-title`, "Title", { value: a.title, maxlength: 200 });
  const body = textField(`news-${a.id}-body`, "Text", { value: a.body, multiline: true, rows: 4 });
  const rowStatus = statusLine();
  const save = h("button", { type: "button" }, "Save");
  const toggle = h("button", { type: "button" }, a.published ? "Hold back" : "Publish");
  const remove = h("button", { type: "button", class: "danger" }, "Delete");
  const change = async (fields, done) => {
    try {
      await patch(`api/admin/news/${a.id}`, fields);
      setStatus(status, done, "ok");
      reload();
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  };
  save.addEventListener("click", () => change({ title: title.input.value, body: body.input.value }, "Saved the article."));
  toggle.addEventListener("click", () => change({ published: !a.published }, a.published ? "The article is held back." : "The article is published."));
  remove.addEventListener("click", async () => {
    if (!window.confirm(`Delete the article “${a.title || "(untitled)"}”?`)) return;
    try {
      await del(`api/admin/news/${a.id}`);
      setStatus(status, "Deleted the article.", "ok");
      reload();
    } catch (err) {
      setStatus(rowStatus, err.message, "error");
    }
  });
  return h(
    "article",
    { class: "card", "data-news-id": String(a.id), "data-published": a.published ? "yes" : "no" },
    h("h4", {}, a.title || "(untitled)"),
    h("p", { class: "hint" }, `${a.published ? "Published" : "Not published"} · written ${fmtDate(a.created_at)}${a.updated_at !== a.created_at ? ` · changed ${fmtDate(a.updated_at)}` : ""}`),
    title.el,
    body.el,
    h("div", { class: "actions" }, save, toggle, remove),
    rowStatus,
  );
}

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "news-list" });
  const title = textField("news-title", "Title", { maxlength: 200 });
  const body = textField("news-body", "Text", { multiline: true, rows: 5, hint: "Plain text; line breaks are kept." });
  const published = checkField("news-published", "Publish now", true);
  const submit = h("button", { type: "submit", class: "primary" }, "Add the article");
  const form = h("form", { id: "news-form", class: "card", novalidate: true }, h("h3", {}, "New article"), title.el, body.el, published.el, h("div", { class: "actions" }, submit));
  async function load() {
    try {
      const articles = (await get("api/admin/news")).articles || [];
      fill(list, articles.length ? articles.map((a) => article(a, status, load)) : h("p", { class: "hint" }, "No articles yet."));
    } catch (err) {
      setStatus(status, `The news could not be read: ${err.message}`, "error");
    }
  }
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    try {
      await post("api/admin/news", { title: title.input.value, body: body.input.value, published: published.input.checked });
      form.reset();
      published.input.checked = true;
      setStatus(status, "Added the article.", "ok");
      load();
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  root.append(form, status, list);
  await load();
}
