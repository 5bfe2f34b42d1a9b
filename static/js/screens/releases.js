// "Releases": the desktop versions newest first, each with its notes and the problem reports fixed
// in it.
import { get } from "../api.js";
import { h, setStatus, statusLine, fmtDate } from "../dom.js";

export async function render(root) {
  const status = statusLine("alert");
  const list = h("div", { id: "releases" });
  root.append(h("h2", {}, "Releases"), status, list);
  let releases;
  try {
    releases = (await get("api/releases")).releases || [];
  } catch (err) {
    return setStatus(status, `The releases could not be read: ${err.message}`, "error");
  }
  if (!releases.length) return list.append(h("p", { class: "hint" }, "No releases yet."));
  list.append(
    ...releases.map((r) =>
      h(
        "article",
        { class: "card", "data-version": r.version },
        h("h3", {}, `Version ${r.version}`),
        h("p", { class: "hint" }, fmtDate(r.created_at)),
        r.notes ? h("p", { class: "pre" }, r.notes) : null,
        r.fixed.length ? h("h4", {}, "Fixed in this version") : null,
        r.fixed.length ? h("ul", {}, r.fixed.map((f) => h("li", {}, `#${f.id} `, f.description, f.page ? h("span", { class: "hint" }, ` (${f.page})`) : null))) : null,
      ),
    ),
  );
}
