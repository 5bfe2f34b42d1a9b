// "Report a problem": file a problem report (with an optional PNG screenshot), follow the tracker
// every tester shares — with each report's comment thread — withdraw one's own report, and send an
// opinion about a feature. Also the small form on a report for flagging an item as wrong.
import { get, post, del } from "../api.js";
import { h, fill, setStatus, statusLine, fmtDate, codePoints } from "../dom.js";
import { textField, selectField, checkField } from "../forms.js";

const PAGES = [
  ["tree", "Family tree and person picker"],
  ["research", "Research form"],
  ["progress", "Progress of a run"],
  ["report", "Research report"],
  ["analyses", "My Analyses"],
  ["notebook", "Research notebook"],
  ["other", "Somewhere else"],
];
const SHOT_MAX_BYTES = 4 * 1024 * 1024;
const DESCRIPTION_MAX = 4000;

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener("load", () => resolve(String(reader.result)));
    reader.addEventListener("error", () => reject(new Error("The picture could not be read.")));
    reader.readAsDataURL(file);
  });
}

// PNG files start with these eight bytes, whatever their name says.
async function isPng(file) {
  const head = new Uint8Array(await file.slice(0, 8).arrayBuffer());
  return [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((b, i) => head[i] === b);
}

// A report's screenshot (for those who may see it) and its comment thread with a reply box.
export function issueThread(issue, { canSeeShot }) {
  const box = h("div", { class: "thread" });
  if (issue.screenshot && canSeeShot) {
    box.append(h("p", {}, h("img", { class: "shot", src: `api/issue-shots/${encodeURIComponent(issue.screenshot)}`, alt: `Screenshot attached to report #${issue.id}` })));
  }
  const comments = h("ol", { class: "comments" });
  const status = statusLine();
  const reply = h("textarea", { rows: "2", "aria-label": `Comment on report #${issue.id}`, maxlength: String(DESCRIPTION_MAX) });
  const send = h("button", { type: "button" }, "Add comment");
  const toggle = h("button", { type: "button", class: "link", "aria-expanded": "false" }, `Comments (${issue.comment_count || 0})`);
  const body = h("div", { hidden: true }, comments, reply, h("div", { class: "actions" }, send), status);
  async function load() {
    const list = (await get(`api/my-issues/${issue.id}/comments`)).comments || [];
    fill(
      comments,
      list.length
        ? list.map((c) =>
            h(
              "li",
              { "data-admin": c.is_admin ? "yes" : "no" },
              h("p", { class: "hint" }, c.user_name || "(account gone)", c.is_admin ? h("span", { class: "badge" }, "operator") : null, ` · ${fmtDate(c.created_at)}`),
              h("p", { class: "pre" }, c.body),
            ),
          )
        : h("li", { class: "hint" }, "No comments yet."),
    );
    toggle.textContent = `Comments (${list.length})`;
  }
  toggle.addEventListener("click", async () => {
    body.hidden = !body.hidden;
    toggle.setAttribute("aria-expanded", body.hidden ? "false" : "true");
    if (!body.hidden) {
      try {
        await load();
      } catch (err) {
        setStatus(status, err.message, "error");
      }
    }
  });
  send.addEventListener("click", async () => {
    send.disabled = true;
    try {
      await post(`api/my-issues/${issue.id}/comments`, { body: reply.value });
      reply.value = "";
      setStatus(status, "");
      await load();
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      send.disabled = false;
    }
  });
  box.append(toggle, body);
  return box;
}

function reportForm(onFiled) {
  const description = textField("problem-description", "What went wrong?", { multiline: true, rows: 5, hint: "What you did, what you expected and what happened. Other testers see reports: leave out anything private about living relatives." });
  const counter = h("p", { class: "counter", "aria-live": "polite" });
  description.input.addEventListener("input", () => {
    const n = codePoints(description.input.value);
    counter.textContent = `${n} of ${DESCRIPTION_MAX} characters`;
    counter.dataset.over = n > DESCRIPTION_MAX ? "yes" : "no";
  });
  const page = selectField("problem-page", "Where", PAGES, "other");
  const priority = selectField("problem-priority", "How much does it get in your way?", [["low", "A little"], ["medium", "Somewhat"], ["high", "It stops me"]], "medium");
  const shot = h("input", { id: "problem-screenshot", type: "file", accept: "image/png", "aria-describedby": "problem-screenshot-hint" });
  const status = statusLine();
  const submit = h("button", { type: "submit", class: "primary" }, "Send the report");
  const form = h(
    "form",
    { id: "problem-form", class: "card", novalidate: true },
    h("h3", {}, "Report a problem"),
    description.el,
    counter,
    page.el,
    priority.el,
    h("div", { class: "field" }, h("label", { for: "problem-screenshot" }, "Screenshot (optional)"), h("p", { class: "hint", id: "problem-screenshot-hint" }, "A PNG picture of up to 4 MB."), shot),
    h("div", { class: "actions" }, submit),
    status,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const text = description.input.value.trim();
    if (!text) {
      description.input.setAttribute("aria-invalid", "true");
      setStatus(status, "Please describe what went wrong before sending.", "error");
      return description.input.focus();
    }
    description.input.removeAttribute("aria-invalid");
    let screenshot = null;
    const file = shot.files && shot.files[0];
    if (file) {
      if (file.size > SHOT_MAX_BYTES) return setStatus(status, "That picture is larger than 4 MB. Crop it or attach a smaller one.", "error");
      if (!(await isPng(file))) return setStatus(status, "Only PNG pictures can be attached (a screenshot saved as .png).", "error");
      screenshot = await readAsDataUrl(file);
      // The browser names the type after the file name; the bytes were checked above.
      screenshot = screenshot.replace(/^data:[^;,]*;base64,/, "data:image/png;base64,");
    }
    submit.disabled = true;
    setStatus(status, "Sending…", "busy");
    try {
      const a = await post("api/beta-issues", { description: text, page: page.input.value, priority: priority.input.value, app_version: "web", screenshot });
      form.reset();
      counter.textContent = "";
      setStatus(status, `Thank you — report #${a.id} is in the tracker below.`, "ok");
      onFiled();
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function opinionForm() {
  const message = textField("opinion-message", "Your opinion about a feature", { multiline: true, rows: 3 });
  const like = h("input", { type: "radio", name: "opinion-sentiment", id: "opinion-like", value: "like" });
  const improve = h("input", { type: "radio", name: "opinion-sentiment", id: "opinion-improve", value: "improve", checked: true });
  const status = statusLine();
  const submit = h("button", { type: "submit" }, "Send");
  const form = h(
    "form",
    { id: "opinion-form", class: "card", novalidate: true },
    h("h3", {}, "Tell us what you think"),
    message.el,
    h("fieldset", {}, h("legend", {}, "It is about"), h("div", { class: "check" }, like, h("label", { for: "opinion-like" }, "Something I like")), h("div", { class: "check" }, improve, h("label", { for: "opinion-improve" }, "Something that could be better"))),
    h("div", { class: "actions" }, submit),
    status,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    try {
      await post("api/feature-feedback", { message: message.input.value, sentiment: like.checked ? "like" : "improve", page: "web" });
      form.reset();
      setStatus(status, "Thank you — the team reads every one.", "ok");
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function trackerItem(i, status, reload) {
  const rowStatus = statusLine();
  const withdraw = i.is_mine ? h("button", { type: "button", class: "danger" }, "Withdraw") : null;
  if (withdraw) {
    withdraw.addEventListener("click", async () => {
      if (!window.confirm(`Withdraw report #${i.id}? Its comments go with it.`)) return;
      try {
        await del(`api/my-issues/${i.id}`);
        setStatus(status, `Report #${i.id} withdrawn.`, "ok");
        reload();
      } catch (err) {
        setStatus(rowStatus, err.message, "error");
      }
    });
  }
  return h(
    "article",
    { class: "card", "data-issue-id": String(i.id), "data-status": i.status },
    h("h4", {}, `#${i.id} `, h("span", { class: "badge" }, i.status), " ", h("span", { class: "badge", "data-severity": i.priority === "high" ? "high" : "info" }, i.priority), i.last_comment_is_admin ? h("span", { class: "badge", "data-severity": "warning" }, "operator replied") : null),
    h("p", { class: "hint" }, `${i.is_mine ? "You" : i.reporter_name || "A tester"} · ${i.page || "no page"} · ${fmtDate(i.created_at)}${i.fixed_in_version ? ` · fixed in ${i.fixed_in_version}` : ""}`),
    h("p", { class: "pre" }, i.description),
    issueThread(i, { canSeeShot: i.is_mine }),
    withdraw,
    rowStatus,
  );
}

export async function render(root) {
  const status = statusLine("alert");
  const mine = checkField("tracker-mine", "Only my reports");
  const replied = checkField("tracker-replied", "Only those with an operator's reply");
  const filter = selectField("tracker-status", "Status", [["", "Every status"], ["open", "Open"], ["working", "Being worked on"], ["closed", "Closed"]], "");
  const list = h("div", { id: "tracker" });
  async function load() {
    try {
      const q = new URLSearchParams({ mine: mine.input.checked ? "1" : "", replied: replied.input.checked ? "1" : "", status: filter.input.value });
      const a = await get(`api/my-issues?${q}`);
      fill(list, a.issues.length ? a.issues.map((i) => trackerItem(i, status, load)) : h("p", { class: "hint" }, "No reports to show."));
    } catch (err) {
      setStatus(status, `The tracker could not be read: ${err.message}`, "error");
    }
  }
  for (const el of [mine.input, replied.input, filter.input]) el.addEventListener("change", load);
  root.append(
    h("h2", {}, "Report a problem"),
    h("div", { class: "columns" }, reportForm(load), opinionForm()),
    h("h3", {}, "The tracker"),
    h("p", { class: "hint" }, "Every tester sees these reports and can add to them. See what changed in each version under ", h("a", { href: "#/releases" }, "Releases"), "."),
    h("div", { class: "filters" }, mine.el, replied.el, filter.el),
    status,
    list,
  );
  await load();
}

// The form under a saved report: flag a task, hypothesis or claim as wrong.
export function researchFeedbackForm(runId) {
  const itemType = selectField("rf-item-type", "What is wrong", [["general", "The report in general"], ["task", "A task"], ["hypothesis", "A hypothesis"], ["claim", "A claim or source"]], "general");
  const itemId = textField("rf-item-id", "Which one (optional)", { maxlength: 200, hint: "For example the hypothesis number or the task's first words." });
  const category = selectField(
    "rf-category",
    "The problem",
    [["wrong_repository", "Wrong archive or repository"], ["wrong_place", "Wrong place"], ["wrong_date", "Wrong date"], ["wrong_relationship", "Wrong relationship"], ["fabricated", "Made up (no such record)"], ["other", "Something else"]],
    "other",
  );
  const description = textField("rf-description", "What is wrong", { multiline: true, rows: 3 });
  const correction = textField("rf-correction", "What is right, if you know", { multiline: true, rows: 2 });
  const verified = checkField("rf-verified", "I checked this against a record");
  const status = statusLine();
  const submit = h("button", { type: "submit" }, "Send the correction");
  const form = h("form", { id: "research-feedback-form", novalidate: true }, itemType.el, itemId.el, category.el, description.el, correction.el, verified.el, h("div", { class: "actions" }, submit), status);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    try {
      await post("api/research_feedback", {
        run_id: runId,
        item_type: itemType.input.value,
        item_id: itemId.input.value,
        issue_category: category.input.value,
        description: description.input.value,
        correction: correction.input.value,
        verified: verified.input.checked,
      });
      form.reset();
      setStatus(status, "Thank you — this helps us make the reports better.", "ok");
    } catch (err) {
      setStatus(status, err.message, "error");
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}
