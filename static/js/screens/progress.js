// Following a phase: the step list with each step's status and message, the current message, the
// elapsed time and a cancel button; a failed run shows its error and, when the service allows it, a
// "Resume" button; a finished run opens the phase-1 result or the report.
import { followJob, isTerminal, post } from "../api.js";
import { h, fill, setStatus, statusLine, fmtDuration } from "../dom.js";
import { go, refreshUser } from "../app.js";

const STEP_WORDS = { pending: "Waiting", running: "Running", completed: "Done", skipped: "Skipped", failed: "Failed", cancelled: "Stopped" };
const JOB_WORDS = { queued: "Waiting for a free worker", running: "Running", completed: "Finished", failed: "Failed", cancelled: "Cancelled" };
const ENDED_WORDS = { completed: "Finished after", failed: "Stopped after", cancelled: "Cancelled after" };

// "Elapsed: 2 min 05 s" while the job runs; how long it ran once it has ended (a run that fails at
// once ran for less than a second, which is not the same as a clock that never started).
function elapsedText(job) {
  const start = job.started_at || job.created_at;
  if (!start) return "";
  const ended = isTerminal(job.status);
  const seconds = ended ? job.duration_seconds ?? (job.completed_at || Date.now() / 1000) - start : Date.now() / 1000 - start;
  const span = seconds < 1 ? "less than a second" : fmtDuration(seconds);
  return ended ? `${ENDED_WORDS[job.status]} ${span}` : `Elapsed: ${span}`;
}
// A run of the overnight tier waits at the AI provider for hours: not stuck, and no worker is held.
const QUEUE_WORDS = "Waiting for the AI provider's queue";
const QUEUE_HINT = "This analysis is in the AI provider's overnight queue, which answers at half price within hours. It carries on without this page: you can close it and come back later.";

export function render(root, { jobId }) {
  const title = h("h2", {}, "Analysis in progress");
  const state = h("p", { class: "job-state", id: "job-state" });
  const elapsed = h("p", { class: "hint", id: "job-elapsed" });
  const message = h("p", { class: "job-message", id: "job-message", "aria-live": "polite" });
  const queueHint = h("p", { class: "hint", id: "job-queue-hint" }, QUEUE_HINT);
  queueHint.hidden = true;
  const steps = h("ol", { class: "steps", id: "job-steps", "aria-label": "Steps" });
  const notice = statusLine();
  const actionStatus = statusLine("alert");
  const errorBox = h("div", { class: "job-error", role: "alert", id: "job-error" });
  errorBox.hidden = true;
  const cancel = h("button", { type: "button", id: "cancel-job" }, "Cancel analysis");
  const actions = h("div", { class: "actions" }, cancel);
  let job = null;

  cancel.addEventListener("click", async () => {
    cancel.disabled = true;
    try {
      const answer = await post(`api/jobs/${jobId}/cancel`);
      setStatus(actionStatus, answer.accepted ? "Cancelling — the analysis stops at its next checkpoint (usually within seconds)." : "This analysis had already finished; there was nothing to cancel.", "ok");
    } catch (err) {
      cancel.disabled = false;
      setStatus(actionStatus, err.message, "error");
    }
  });

  const tick = setInterval(() => {
    if (job && !isTerminal(job.status)) elapsed.textContent = elapsedText(job);
  }, 1000);

  function resume() {
    const button = h("button", { type: "button", class: "primary", id: "resume-job" }, "Resume");
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        const answer = await post(`api/jobs/${jobId}/resume`);
        go(`#/job/${answer.job_id}`);
      } catch (err) {
        button.disabled = false;
        setStatus(actionStatus, err.message, "error");
      }
    });
    return button;
  }

  function draw(j) {
    job = { ...(job || {}), ...j };
    title.textContent = job.phase === "phase2" ? "Phase 2: research plan and report" : "Phase 1: timeline, context and questions";
    const waiting = Boolean(job.batch_waiting) && ["queued", "running"].includes(job.status);
    state.textContent = waiting ? QUEUE_WORDS : JOB_WORDS[job.status] || job.status;
    state.dataset.status = waiting ? "batch-waiting" : job.status;
    message.textContent = job.current_message || "";
    elapsed.textContent = elapsedText(job);
    const ended = isTerminal(job.status);
    queueHint.hidden = !waiting;
    steps.replaceChildren(
      ...(job.steps || []).map((s) => {
        // A job that has ended runs nothing any more, whatever an older record says.
        const status = ended && s.status === "running" ? "cancelled" : s.status;
        return h(
          "li",
          { "data-status": status, "aria-current": s.id === job.current_step_id && job.status === "running" ? "step" : null },
          h("span", { class: "step-name" }, s.name),
          h("span", { class: "step-status" }, waiting && status === "running" ? "In the provider's queue" : STEP_WORDS[status] || status),
          s.message ? h("span", { class: "step-message" }, s.message) : null,
        );
      }),
    );
    cancel.hidden = ended;
    if (job.status === "failed") {
      errorBox.replaceChildren(h("h3", {}, "The analysis stopped"), h("p", {}, job.error || job.current_message || "The service gave no reason."));
      errorBox.hidden = false;
      fill(actions, job.resumable ? resume() : null, h("a", { href: "#/research", class: "button" }, "Back to the research form"));
    } else if (job.status === "cancelled") {
      errorBox.replaceChildren(h("p", {}, job.current_message || "Analysis cancelled."));
      errorBox.hidden = false;
      actions.replaceChildren(h("a", { href: "#/research", class: "button" }, "Back to the research form"));
    } else if (job.status === "completed" && job.result) {
      refreshUser().catch(() => {});
      go(job.phase === "phase2" ? `#/report/job/${jobId}` : `#/phase1/${jobId}`);
    }
  }

  const stop = followJob(jobId, {
    onUpdate: draw,
    onNotice: (text) => setStatus(notice, text),
    onError: (err) => {
      errorBox.replaceChildren(h("p", {}, err.message));
      errorBox.hidden = false;
      cancel.hidden = true;
    },
  });

  root.append(title, h("div", { class: "card" }, state, message, queueHint, elapsed, steps, notice, errorBox, actions, actionStatus));
  return () => {
    stop();
    clearInterval(tick);
  };
}
