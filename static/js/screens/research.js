// The research form: the question with a live count against the service's limit, the workflow with
// its help texts, the AI option with its average cost, brick-wall kind, report language, prior
// research, the interrogation and context switches, and attached documents, each extracted (with
// its own result shown) before the run can start.
import { get, post, upload } from "../api.js";
import { h, setStatus, statusLine, fmtInt, fmtUsd, fmtDuration, codePoints } from "../dom.js";
import { state, tierLabel, workflow, rememberRun } from "../state.js";
import { go } from "../app.js";
import { loadAiOptions, fillAiSelect, unavailableNote } from "../ai_options.js";

export const MAX_USER_INPUT_CHARS = 10000;
export const MAX_FAMILY_DATA_CHARS = 500000;

export const BRICK_TYPES = [
  ["", "No particular kind — let Quillon decide"],
  ["missing_parents", "I can't find this person's parents"],
  ["missing_spouse", "I can't find this person's spouse"],
  ["missing_children", "I can't find this person's children"],
  ["missing_events", "A birth, marriage or death record is missing"],
  ["conflicting_facts", "The facts I have conflict"],
  ["disappears", "This person disappears from the records"],
  ["few_facts", "Almost nothing is known about this person"],
  ["missing_lds_ordinances", "Facts needed for temple ordinances"],
];

const LANGUAGES = ["English", "Deutsch", "Français", "Español", "Italiano", "Nederlands", "Svenska", "Norsk", "Dansk", "Polski", "Português", "Suomi", "Čeština"];

function choice(id, label, options, value, hint) {
  const select = h("select", { id, name: id, "aria-describedby": hint ? `${id}-hint` : null }, options.map(([v, text]) => h("option", { value: v, selected: v === value }, text)));
  return { select, el: h("div", { class: "field" }, h("label", { for: id }, label), hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null, select) };
}

function check(id, label, checked, hint) {
  const input = h("input", { type: "checkbox", id, name: id, checked, "aria-describedby": `${id}-hint` });
  const note = h("p", { class: "hint", id: `${id}-hint` }, hint || "");
  return { input, note, el: h("div", { class: "check" }, input, h("label", { for: id }, label), note) };
}

export async function render(root) {
  const d = state.draft || {};
  const errors = h("div", { class: "error-summary", role: "alert", tabindex: "-1", id: "form-errors" });
  errors.hidden = true;

  // Who and what.
  const person = state.person;
  const personBox = person
    ? h("p", { class: "chosen" }, "Researching ", h("strong", {}, person.name || person.pointer), ` (${person.pointer}, ${fmtInt(codePoints(person.comprehensive_data || ""))} characters of family data). `, h("a", { href: "#/tree" }, "Choose someone else"))
    : h("p", { class: "notice", id: "no-person" }, "No person chosen yet. ", h("a", { href: "#/tree" }, "Open a tree and pick the person to research"), ".");

  // The question.
  const question = h("textarea", { id: "user-input", name: "user_input", rows: "6", "aria-describedby": "user-input-count user-input-hint" }, d.user_input || "");
  const counter = h("p", { class: "counter", id: "user-input-count", "aria-live": "polite" });
  const updateCount = () => {
    const n = codePoints(question.value);
    counter.textContent = `${fmtInt(n)} / ${fmtInt(MAX_USER_INPUT_CHARS)} characters`;
    counter.dataset.over = n > MAX_USER_INPUT_CHARS ? "yes" : "no";
    if (n > MAX_USER_INPUT_CHARS) counter.textContent += ` — ${fmtInt(n - MAX_USER_INPUT_CHARS)} too many`;
  };
  question.addEventListener("input", updateCount);
  updateCount();

  // Workflow with its help.
  const wf = choice("workflow", "Workflow", state.workflows.map((w) => [w.id, w.label]), d.workflow_id || "full_research");
  const wfHelp = h("div", { class: "workflow-help", id: "workflow-help", "aria-live": "polite" });

  // AI option: the ones this server cannot run are marked with the provider keys they need; the
  // others show their average cost from the user's own runs.
  const aiStatus = statusLine();
  let aiOptions = [];
  try {
    aiOptions = await loadAiOptions();
  } catch (err) {
    setStatus(aiStatus, `The AI options could not be read: ${err.message}`, "error");
  }
  const ai = choice("model-name", "AI option", [], "", "Average cost and time come from your own earlier runs.");
  fillAiSelect(ai.select, aiOptions, d.model_name || "multi-agents-standard");
  const aiNote = h("p", { class: "hint", id: "model-cost", "aria-live": "polite" });
  const keysNote = unavailableNote(aiOptions, "model-keys");
  if (keysNote) ai.select.setAttribute("aria-describedby", "model-name-hint model-keys");
  let averages = {};
  const showAverage = () => {
    if (!ai.select.value) return (aiNote.textContent = "");
    const a = averages[ai.select.value];
    aiNote.textContent = a && a.run_count ? `${tierLabel(ai.select.value)}: on average ${fmtUsd(a.avg_cost_usd)} and ${fmtDuration(a.avg_duration_seconds)} over ${fmtInt(a.run_count)} of your runs.` : `${tierLabel(ai.select.value)}: no runs of yours yet.`;
  };
  get("api/account/model-cost-averages")
    .then((answer) => {
      averages = answer.averages || {};
      for (const option of ai.select.options) {
        const a = averages[option.value];
        if (!option.disabled && a && a.run_count) option.textContent = `${option.dataset.label} — about ${fmtUsd(a.avg_cost_usd)}`;
      }
      showAverage();
    })
    .catch((err) => setStatus(aiStatus, `Average costs could not be read: ${err.message}`, "error"));
  ai.select.addEventListener("change", showAverage);
  showAverage();

  const brick = choice("brick-type", "What kind of brick wall is it?", BRICK_TYPES, d.brick_type || "");
  const language = h("input", { id: "output-language", name: "output_language", list: "languages", value: d.output_language || "", placeholder: "English", "aria-describedby": "output-language-hint" });
  const languageField = h("div", { class: "field" }, h("label", { for: "output-language" }, "Report language"), h("p", { class: "hint", id: "output-language-hint" }, "Leave empty for English."), language, h("datalist", { id: "languages" }, LANGUAGES.map((l) => h("option", { value: l }))));
  const prior = h("textarea", { id: "prior-research", name: "prior_research", rows: "4", "aria-describedby": "prior-research-hint" }, d.prior_research || "");
  const priorField = h("div", { class: "field" }, h("label", { for: "prior-research" }, "Research you have already done"), h("p", { class: "hint", id: "prior-research-hint" }, "Records searched, archives written to, dead ends — so Quillon does not suggest them again."), prior);

  const interrogation = check("include-interrogation", "Ask me follow-up questions before the research plan", d.include_interrogation ?? true);
  const contextualist = check("include-contextualist", "Build the historical and local context", d.include_contextualist ?? true);

  const updateWorkflow = () => {
    const w = workflow(wf.select.value);
    if (!w) return wfHelp.replaceChildren();
    wfHelp.replaceChildren(
      h("p", {}, w.description),
      h("dl", {}, h("dt", {}, "Why use it"), h("dd", {}, w.why_to_use), h("dt", {}, "Best for"), h("dd", {}, w.best_for), h("dt", {}, "Includes"), h("dd", {}, w.includes_summary), h("dt", {}, "Trade-off"), h("dd", {}, w.tradeoff)),
    );
    interrogation.input.disabled = !w.supports_interrogation;
    interrogation.note.textContent = w.supports_interrogation ? "You answer the questions before phase 2 starts." : `${w.label} does not ask follow-up questions.`;
    contextualist.input.disabled = !w.use_contextualist;
    contextualist.note.textContent = w.use_contextualist ? "Switch off for a faster, cheaper run." : `${w.label} skips the context step.`;
  };
  wf.select.addEventListener("change", updateWorkflow);
  updateWorkflow();

  // Attachments: each file is extracted at once and shows its own result.
  const attachments = d.attachments ? [...d.attachments] : [];
  const attachList = h("ul", { class: "attachments", id: "attachment-results" });
  const attachInput = h("input", { id: "attachments", type: "file", multiple: true, "aria-describedby": "attachments-hint" });
  const notes = h("input", { id: "attachment-notes", placeholder: "e.g. baptism entry, page 14" });
  let pending = 0;
  const drawAttachments = () =>
    attachList.replaceChildren(
      ...attachments.map((a, i) =>
        h(
          "li",
          { "data-kind": a.state },
          h("strong", {}, a.filename),
          " — ",
          a.state === "busy" ? "reading…" : a.state === "ok" ? `${fmtInt(a.result.char_count)} characters extracted${a.result.truncated ? " (cut at the per-file limit)" : ""}` : a.message,
          " ",
          a.state !== "busy" ? h("button", { type: "button", class: "link", "aria-label": `Remove ${a.filename}`, onclick: () => (attachments.splice(i, 1), drawAttachments()) }, "Remove") : null,
        ),
      ),
    );
  attachInput.addEventListener("change", () => {
    for (const f of attachInput.files) {
      const entry = { filename: f.name, state: "busy" };
      attachments.push(entry);
      pending += 1;
      const data = new FormData();
      data.append("file", f);
      if (notes.value.trim()) data.append("user_notes", notes.value.trim());
      upload("api/extract_attachment", data)
        .then((result) => {
          entry.result = result;
          entry.state = result.ok === false ? "error" : "ok";
          entry.message = result.warning || "could not be read";
        })
        .catch((err) => {
          entry.state = "error";
          entry.message = err.message;
        })
        .finally(() => {
          pending -= 1;
          drawAttachments();
        });
    }
    attachInput.value = "";
    drawAttachments();
  });
  drawAttachments();

  const submitStatus = statusLine();
  const submit = h("button", { type: "submit", class: "primary", id: "start-phase1" }, "Start phase 1");
  const form = h(
    "form",
    { id: "research-form", novalidate: true },
    errors,
    h("div", { class: "field" }, h("label", { for: "user-input" }, "Your research question"), h("p", { class: "hint", id: "user-input-hint" }, "What are you stuck on? Name the person, what you know and what you are looking for."), question, counter),
    h("div", { class: "columns" }, h("div", {}, wf.el, wfHelp), h("div", {}, ai.el, aiNote, keysNote, aiStatus, brick.el, languageField)),
    priorField,
    h("fieldset", {}, h("legend", {}, "Steps"), interrogation.el, contextualist.el),
    h("fieldset", {}, h("legend", {}, "Attached documents"), h("p", { class: "hint", id: "attachments-hint" }, "Scans, photos, PDFs or text notes with evidence not yet in your tree. Each file is read now, and you see the result before the run."), h("div", { class: "field" }, h("label", { for: "attachment-notes" }, "Note for the next files (optional)"), notes), h("div", { class: "field" }, h("label", { for: "attachments" }, "Add files"), attachInput), attachList),
    h("div", { class: "actions" }, submit, submitStatus),
  );

  const values = () => ({
    user_input: question.value,
    workflow_id: wf.select.value,
    model_name: ai.select.value,
    brick_type: brick.select.value,
    output_language: language.value.trim(),
    prior_research: prior.value,
    include_interrogation: !interrogation.input.disabled && interrogation.input.checked,
    include_contextualist: contextualist.input.checked,
    attachments,
  });
  form.addEventListener("input", (ev) => {
    state.draft = values();
    // An edit answers the complaint: the summary goes until the next attempt checks again.
    ev.target.removeAttribute("aria-invalid");
    errors.hidden = true;
  });
  form.addEventListener("change", () => (state.draft = values()));

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const v = values();
    state.draft = v;
    const problems = [];
    const n = codePoints(v.user_input.trim());
    if (!n) problems.push(["user-input", "Write your research question."]);
    if (codePoints(v.user_input) > MAX_USER_INPUT_CHARS) problems.push(["user-input", `Your question is ${fmtInt(codePoints(v.user_input))} characters long; the limit is ${fmtInt(MAX_USER_INPUT_CHARS)}.`]);
    if (!state.person) problems.push(["no-person", "Pick the person to research from your tree first."]);
    else if (codePoints(state.person.comprehensive_data || "") > MAX_FAMILY_DATA_CHARS) problems.push(["no-person", `This person's family data is more than ${fmtInt(MAX_FAMILY_DATA_CHARS)} characters; pick a person with fewer relatives.`]);
    if (pending) problems.push(["attachments", "Wait until every attached file has been read."]);
    if (!v.model_name) problems.push(["model-name", "No AI option can run on this server; see the note under “AI option”."]);
    for (const el of form.querySelectorAll("[aria-invalid]")) el.removeAttribute("aria-invalid");
    if (problems.length) {
      errors.replaceChildren(h("p", {}, problems.length === 1 ? "Please fix this first:" : "Please fix these first:"), h("ul", {}, problems.map(([id, text]) => h("li", {}, h("a", { href: `#${id}`, onclick: (e) => (e.preventDefault(), document.getElementById(id)?.focus()) }, text)))));
      errors.hidden = false;
      for (const [id] of problems) document.getElementById(id)?.setAttribute("aria-invalid", "true");
      errors.focus();
      return;
    }
    errors.hidden = true;
    const tree = state.tree || {};
    const body = {
      user_input: v.user_input,
      family_data: state.person.comprehensive_data || "",
      model_name: v.model_name,
      output_format: "HTML",
      include_interrogation: v.include_interrogation,
      include_contextualist: v.include_contextualist,
      prior_research: v.prior_research,
      brick_type: v.brick_type,
      output_language: v.output_language,
      workflow_id: v.workflow_id,
      focus_person_name: state.person.name || "",
      gedcom_filename: tree.filename || "",
      gedcom_file_size_bytes: tree.file_size_bytes || 0,
      gedcom_person_count: (tree.totals && tree.totals.person_count) || 0,
      gedcom_family_count: (tree.totals && tree.totals.family_count) || 0,
      attached_documents: v.attachments
        .filter((a) => a.state === "ok")
        .map((a) => ({
          filename: a.result.filename,
          kind: a.result.kind,
          extracted_text: a.result.extracted_text,
          char_count: a.result.char_count,
          truncated: a.result.truncated,
          token_usage: (a.result.meta && a.result.meta.token_usage) || {},
          agent_run: (a.result.meta && a.result.meta.agent_run) || null,
        })),
    };
    submit.disabled = true;
    setStatus(submitStatus, "Starting phase 1…", "busy");
    try {
      const answer = await post("api/run_phase1_async", body);
      const { family_data, attached_documents, ...kept } = body;
      rememberRun(answer.run_id, kept);
      go(`#/job/${answer.job_id}`);
    } catch (err) {
      setStatus(submitStatus, err.message, "error");
      submitStatus.setAttribute("role", "alert");
    } finally {
      submit.disabled = false;
    }
  });

  root.append(h("h2", {}, "Research question"), personBox, h("div", { class: "card" }, form));
}
