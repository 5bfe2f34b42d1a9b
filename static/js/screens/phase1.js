// The phase-1 result: the timeline, the historical context, the auditor jury's warnings and the
// follow-up questions, each with an answer box; then phase 2 starts with the answers.
import { get, post } from "../api.js";
import { h, add, setStatus, statusLine } from "../dom.js";
import { htmlBlock, sanitize } from "../report/sanitize.js";
import { recallRun, rememberRun, state } from "../state.js";
import { warningList } from "./report_parts.js";
import { go } from "../app.js";

// The questions as separate texts: the list items of the questions HTML, else its lines that end in
// a question mark. Empty when the text holds no question (for example the "skipped" note).
export function splitQuestions(html) {
  const box = document.createElement("div");
  box.append(sanitize(html));
  const items = [...box.querySelectorAll("li")].map((li) => li.textContent.replace(/\s+/g, " ").trim()).filter(Boolean);
  if (items.length) return items;
  return box.textContent
    .split(/\n+/)
    .map((line) => line.replace(/^\s*(\d+[.)]|[-*•])\s*/, "").trim())
    .filter((line) => line.endsWith("?"));
}

export async function render(root, { jobId }) {
  const status = statusLine("alert");
  root.append(h("h2", {}, "Phase 1 result"), status);
  let job;
  try {
    job = await get(`api/jobs/${jobId}`);
  } catch (err) {
    return setStatus(status, err.message, "error");
  }
  if (job.status !== "completed" || !job.result) return go(`#/job/${jobId}`);
  const r = job.result;
  const request = recallRun(job.run_id) || {};

  const questions = splitQuestions(r.interrogator_questions);
  const answers = questions.map((q, i) =>
    h(
      "div",
      { class: "field question" },
      h("label", { for: `answer-${i}` }, h("span", { class: "q-number" }, `${i + 1}. `), q),
      h("textarea", { id: `answer-${i}`, rows: "3", "data-question": q }),
    ),
  );
  const free = h("textarea", { id: "answer-free", rows: questions.length ? "3" : "5" });

  const start = h("button", { type: "submit", class: "primary", id: "start-phase2" }, "Start phase 2");
  const startStatus = statusLine();
  const form = h(
    "form",
    { id: "answers-form", novalidate: true },
    h("h3", {}, questions.length ? "Questions for you" : "Anything to add?"),
    questions.length ? h("p", { class: "hint" }, "Answer what you can; an empty box means you don't know.") : htmlBlock(r.interrogator_questions, { class: "questions-note" }),
    answers,
    h("div", { class: "field" }, h("label", { for: "answer-free" }, questions.length ? "Anything else the research should know" : "Notes for the research (optional)"), free),
    h("div", { class: "actions" }, start, startStatus),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const parts = answers
      .map((block) => block.querySelector("textarea"))
      .filter((t) => t.value.trim())
      .map((t) => `Q: ${t.dataset.question}\nA: ${t.value.trim()}`);
    if (free.value.trim()) parts.push(free.value.trim());
    const body = {
      user_input: request.user_input || "",
      model_name: request.model_name || "",
      output_format: request.output_format || "HTML",
      include_interrogation: !!request.include_interrogation,
      brick_type: request.brick_type || "",
      output_language: request.output_language || "",
      workflow_id: request.workflow_id || "full_research",
      phase1_response: r,
      user_answers: parts.join("\n\n"),
      prior_research: request.prior_research || "",
      run_id: job.run_id || "",
      focus_person_name: request.focus_person_name || (state.person && state.person.name) || "",
      persist_report: true,
    };
    if (!body.user_input) {
      setStatus(startStatus, "The research question of this run is no longer known in this window; start the analysis again from the research form.", "error");
      return;
    }
    start.disabled = true;
    setStatus(startStatus, "Starting phase 2…", "busy");
    try {
      const answer = await post("api/run_phase2_async", body);
      rememberRun(answer.run_id, request);
      go(`#/job/${answer.job_id}`);
    } catch (err) {
      start.disabled = false;
      setStatus(startStatus, err.message, "error");
      startStatus.setAttribute("role", "alert");
    }
  });

  add(
    root,
    h("div", { class: "card" }, form),
    (r.jury_warnings || []).length ? h("section", { class: "card" }, h("h3", {}, "Checks of the timeline"), warningList(r.jury_warnings)) : null,
    h("section", { class: "card" }, h("h3", {}, "Timeline"), htmlBlock(r.auditor_timeline, { id: "timeline" })),
    h("section", { class: "card" }, h("h3", {}, "Historical and local context"), htmlBlock(r.contextualist_report, { id: "context" })),
  );
  document.getElementById(questions.length ? "answer-0" : "answer-free")?.focus();
}
