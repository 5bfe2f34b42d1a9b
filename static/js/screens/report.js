// The report: the priority summary, the reviewed hypotheses with their task cards (each card gets
// its task's status, notes and "Run again"), verification badges and warnings, public-source
// findings, the map of places, the timeline and context, and tokens and cost per agent. Every piece
// of model- or web-written HTML is sanitized. Prints as a clean document ("Print / Save as PDF").
import { get, post, ApiError } from "../api.js";
import { h, setStatus, statusLine, fmtDate, fmtInt } from "../dom.js";
import { htmlBlock, timelineData } from "../report/sanitize.js";
import { collectPlaces, placesMap } from "../report/map.js";
import { state, tierLabel, workflow } from "../state.js";
import { warningList, webFindings, usageTable, taskControls, triageButtons, safeLink } from "./report_parts.js";
import { researchFeedbackForm } from "./problems.js";
import { followUpPanel } from "./follow_up.js";

const HYP_ID = /\bHYP-\d+\b/i;

// Fills in the coordinates the service already holds for places the report gives none (the run's
// place checks looked them up). A map without them is still drawn, so a failure only leaves the
// places listed as not on the map.
async function addKnownCoordinates(places) {
  const missing = places.filter((p) => p.lat === null);
  if (!missing.length) return;
  try {
    const answer = await post("api/geocoded-places", { places: missing.slice(0, 200).map((p) => p.place) });
    const byPlace = new Map((answer.places || []).map((g) => [g.place, g]));
    for (const p of missing) {
      const g = byPlace.get(p.place);
      if (g && g.found && typeof g.lat === "number" && typeof g.lon === "number") [p.lat, p.lon] = [g.lat, g.lon];
    }
  } catch (err) {
    console.warn("The places' coordinates could not be read:", err.message);
  }
}

async function load(params) {
  if (params.runId) return { analysis: await get(`api/my-analyses/${encodeURIComponent(params.runId)}`) };
  const job = await get(`api/jobs/${params.jobId}`);
  if (job.status !== "completed" || !job.result) throw new ApiError(409, "This analysis has not finished yet.");
  if (job.run_id) {
    try {
      return { job, analysis: await get(`api/my-analyses/${encodeURIComponent(job.run_id)}`) };
    } catch (err) {
      return { job, savedError: err };
    }
  }
  return { job };
}

// A finished run's report is saved to My Analyses as the run ends; until it is there (or when
// reading it failed for a passing reason), the page asks again, more slowly each time, for a few
// minutes, and then offers to ask again by hand.
const RETRY_DELAYS_MS = [1000, 2000, 3000, 5000, 8000, 13000, 15000];
const RETRY_FOR_MS = 180000;
const worthRetrying = (err) => !err || err.status === 0 || err.status === 404 || err.status === 409 || err.status >= 500;

function section(id, title, ...content) {
  return h("section", { class: "report-section", id, "aria-labelledby": `${id}-title` }, h("h3", { id: `${id}-title` }, title), ...content);
}

export async function render(root, params) {
  const life = { alive: true, timer: null };
  await show(root, params, life);
  return () => {
    life.alive = false;
    clearTimeout(life.timer);
  };
}

// Waits for the saved copy of a finished run and draws the report again from it once it is there.
function awaitSaved(root, params, life, runId, notice) {
  const started = Date.now();
  let attempt = 0;
  const tryAgain = async () => {
    if (!life.alive) return;
    try {
      const analysis = await get(`api/my-analyses/${encodeURIComponent(runId)}`);
      if (!life.alive) return;
      const job = await get(`api/jobs/${params.jobId}`).catch(() => null);
      if (!life.alive) return;
      root.replaceChildren();
      await show(root, params, life, job ? { job, analysis } : { analysis });
      return;
    } catch (err) {
      if (!life.alive) return;
      if (worthRetrying(err) && Date.now() - started < RETRY_FOR_MS) {
        life.timer = setTimeout(tryAgain, RETRY_DELAYS_MS[Math.min(attempt++, RETRY_DELAYS_MS.length - 1)]);
        return;
      }
      const again = h("button", { type: "button", id: "retry-saved" }, "Look again");
      again.addEventListener("click", () => {
        notice.textContent = "Looking for the saved copy in My Analyses…";
        awaitSaved(root, params, life, runId, notice);
      });
      notice.replaceChildren(
        worthRetrying(err)
          ? "This report is still not in My Analyses, so task tracking and verdicts are not available yet. "
          : `The saved copy of this report could not be read (${err.message}). `,
        again,
      );
    }
  };
  life.timer = setTimeout(tryAgain, RETRY_DELAYS_MS[attempt++]);
}

async function show(root, params, life, preloaded = null) {
  const status = statusLine("alert");
  root.append(h("h2", {}, "Research report"), status);
  let loaded = preloaded;
  if (!loaded) {
    try {
      loaded = await load(params);
    } catch (err) {
      return setStatus(status, err.message, "error");
    }
  }
  if (!life.alive) return;
  const { job, analysis, savedError } = loaded;
  const report = (analysis && analysis.report && Object.keys(analysis.report).length ? analysis.report : job && job.result) || {};
  const runId = (analysis && analysis.run_id) || (job && job.run_id) || "";
  const tasks = analysis ? analysis.tasks || [] : [];
  const triage = (analysis && analysis.triage) || { hypothesis: {}, task: {} };
  const usage = (analysis && analysis.api_usage && Object.keys(analysis.api_usage).length ? analysis.api_usage : job && job.api_usage) || null;
  const saved = !!analysis;
  const wf = workflow((analysis && analysis.workflow_id) || "") || workflow("full_research");
  const person = (analysis && analysis.focus_person_name) || "";

  const onTriage = saved
    ? async (itemType, itemId, decision) => {
        await post(`api/my-analyses/${encodeURIComponent(runId)}/triage`, { item_type: itemType, item_id: itemId, decision });
      }
    : null;

  root.querySelector("h2").textContent = person ? `Research report: ${person}` : "Research report";
  const meta = h(
    "dl",
    { class: "report-meta" },
    analysis && analysis.prompt_text ? [h("dt", {}, "Question"), h("dd", {}, analysis.prompt_text)] : null,
    wf ? [h("dt", {}, "Workflow"), h("dd", {}, wf.label)] : null,
    analysis && analysis.selected_model ? [h("dt", {}, "AI option"), h("dd", {}, tierLabel(analysis.selected_model))] : null,
    analysis && analysis.created_at ? [h("dt", {}, "Created"), h("dd", {}, fmtDate(analysis.created_at))] : null,
    tasks.length ? [h("dt", {}, "Tasks done"), h("dd", { id: "tasks-done" }, `${fmtInt(tasks.filter((t) => t.status === "done").length)} of ${fmtInt(tasks.length)}`)] : null,
  );
  const refreshDone = () => {
    const el = document.getElementById("tasks-done");
    if (el) el.textContent = `${fmtInt(tasks.filter((t) => t.status === "done").length)} of ${fmtInt(tasks.length)}`;
  };
  const toolbar = h(
    "div",
    { class: "actions no-print" },
    h("button", { type: "button", id: "print-report", onclick: () => window.print() }, "Print / Save as PDF"),
    h("a", { href: "#/analyses", class: "button" }, "My Analyses"),
    h("a", { href: "#/notebook", class: "button" }, "Research notebook"),
    saved ? h("a", { href: `#/compare/${encodeURIComponent(runId)}`, class: "button", id: "compare-run" }, "Compare with another run") : null,
  );
  const notices = [];
  let startWaiting = null;
  if (!saved) {
    const waiting = !!(job && job.run_id) && worthRetrying(savedError);
    const notice = h(
      "p",
      { class: "notice no-print", id: "not-saved", "aria-live": "polite" },
      waiting
        ? "This report is shown from the finished analysis while it is saved to My Analyses; task tracking and verdicts appear here as soon as it is."
        : savedError
          ? `This report is shown from the finished analysis; the saved copy could not be read (${savedError.message}).`
          : "This report is shown from the finished analysis; it is not kept in My Analyses, so its tasks cannot be tracked.",
    );
    notices.push(notice);
    // Asked only once this drawing is in the page, so a found copy replaces it whole.
    if (waiting) startWaiting = () => awaitSaved(root, params, life, job.run_id, notice);
  }
  // The follow-up pass builds on the saved analysis: its finished tasks and the user's additions.
  const followUp = saved ? followUpPanel(runId, { key: "report", model: analysis.selected_model, tasks, label: person || analysis.prompt_text || "" }) : null;

  // The main body: the reviewed hypotheses and task cards.
  const body = htmlBlock(report.skeptic_review || report.sleuth_hypotheses || "", { id: "review" });
  const byPosition = new Map(tasks.map((t) => [Number(t.position), t]));
  const attached = new Set();
  for (const card of body.querySelectorAll("[data-research-task-position]")) {
    const task = byPosition.get(Number(card.getAttribute("data-research-task-position")));
    if (!task) continue;
    attached.add(task.id);
    card.classList.add("task-card");
    card.append(taskControls(task, { triage: triage.task, onTriage, onChange: refreshDone }));
  }
  if (onTriage) {
    for (const heading of body.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
      const m = heading.textContent.match(HYP_ID);
      if (!m) continue;
      const id = m[0].toUpperCase();
      heading.after(triageButtons(`hyp-${id}`, (triage.hypothesis || {})[id] || "", (decision) => onTriage("hypothesis", id, decision)));
    }
  }
  const loose = tasks.filter((t) => !attached.has(t.id));
  const unsavedTasks = !saved ? report.research_tasks || [] : [];
  const noTasks =
    saved && !tasks.length
      ? h("p", { class: "notice", id: "no-tasks" }, "This report has no task cards: there is nothing to track here or in the research notebook. A follow-up pass or a new analysis with more detail in the question may give some.")
      : null;

  const timeline = timelineData(report.auditor_timeline);
  const places = collectPlaces(timeline, report.geocoded_places || []);
  await addKnownCoordinates(places);
  const map = placesMap(places, state.config.map_tile_url || "");

  const sections = [
    report.synthesis_summary ? section("summary", "Priority actions", htmlBlock(report.synthesis_summary, { id: "synthesis" })) : null,
    section("plan", (wf && wf.task_section_title) || "Research plan", noTasks, body),
    loose.length
      ? section("more-tasks", "More tasks", h("ol", { class: "task-list" }, loose.map((t) => h("li", { class: "task-card" }, h("p", {}, h("strong", {}, t.task_text)), t.location ? h("p", { class: "hint" }, t.location) : null, t.url ? h("p", {}, safeLink(t.url)) : null, taskControls(t, { triage: triage.task, onTriage, onChange: refreshDone })))))
      : null,
    unsavedTasks.length && !body.querySelector("[data-research-task-position]")
      ? section("tasks", "Tasks", h("ol", { class: "task-list" }, unsavedTasks.map((t) => h("li", {}, h("strong", {}, `${t.priority || "Medium"}: `), t.task_text, t.location ? ` — ${t.location}` : ""))))
      : null,
    section("checks", "Verification", h("p", { class: "hint" }, "Citations marked “verify” were written by the AI; check them at the source before relying on them."), warningList(report.verification_warnings)),
    section("findings", "Public sources", webFindings(report.web_findings)),
    section("places", "Places", map.element),
    section("timeline", "Timeline", htmlBlock(report.auditor_timeline)),
    section("context", "Historical and local context", htmlBlock(report.contextualist_report)),
    report.interrogator_questions || report.user_answers
      ? section("questions", "Questions and your answers", htmlBlock(report.interrogator_questions), report.user_answers ? h("pre", { class: "answers" }, report.user_answers) : null)
      : null,
    section("usage", "Tokens and cost", usageTable(usage)),
    saved && runId ? section("corrections", "Something wrong in this report?", h("p", { class: "hint" }, "Tell us about a wrong place, date, archive or a source that does not exist; it helps us make the reports better."), researchFeedbackForm(runId)) : null,
  ].filter(Boolean);

  const toc = h("nav", { class: "toc no-print", "aria-label": "Report sections" }, h("ul", {}, sections.map((s) => h("li", {}, h("a", { href: `#${s.id}`, onclick: (e) => (e.preventDefault(), s.scrollIntoView(), s.querySelector("h3").focus?.()) }, s.querySelector("h3").textContent)))));
  if (!life.alive) return;
  root.append(meta, toolbar, followUp, ...notices, toc, h("article", { class: "report", id: "report" }, sections));
  map.start();
  if (startWaiting) startWaiting();
}
