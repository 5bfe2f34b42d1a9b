/*
 * Holds the fixed catalogue behind the workflow and brick-wall lookups: one metadata record per
 * workflow, and two tables keyed by the same eight brick-wall kinds in the same order. Each lookup
 * is a linear scan of a small constant array, with nothing allocated or cached.
 * get_research_workflow_meta is the one way to reach a workflow record. workflow_meta_to_json
 * turns that record into JSON, and list_research_workflows builds on that JSON and keeps only a
 * subset of its keys. The brick-wall lookups trim the given kind and then compare it exactly, case
 * included, against the table keys.
 */
#include "research/workflow_definitions.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace research {

namespace {

// Shared interrogation_skipped_note of the four workflows whose supports_interrogation is true
// (Full Research, Cluster Research, Chronology Conflict Resolver, DNA Evidence Analysis). Because
// those workflows can ask follow-up questions, a skip can only come from the user. The other seven
// carry their own note saying the step is not part of the workflow.
constexpr std::string_view SKIPPED_BY_USER = "Interrogation session was skipped by user request.";

}  // namespace

// Records are filled positionally in ResearchWorkflowMeta field order: label, description,
// why_to_use, best_for, includes_summary, tradeoff, then the three flags supports_interrogation,
// use_contextualist and use_skeptic, then task_section_title, context_note,
// interrogation_skipped_note and brief. Inserting a field in the struct shifts every value below
// it. Every record whose use_contextualist is false has its own context_note explaining the skip;
// the rest use DEFAULT_CONTEXT_NOTE. The array size of 11 must match ALL_RESEARCH_WORKFLOWS, and
// adding a workflow without a row here makes lookups of it fall back to the first record.
const std::array<std::pair<ResearchWorkflowType, ResearchWorkflowMeta>, 11> RESEARCH_WORKFLOW_METADATA = {{
    {ResearchWorkflowType::FULL_RESEARCH,
     {"Full Research",
      "The complete workflow: a timeline audit, deep historical and locality context, optional follow-up "
      "questions, competing hypotheses with a critical review, and verified links.",
      "Use it when you want the most thorough answer the system can give and time and cost matter less.",
      "Brick walls, missing relationships and conflicting evidence.",
      "Timeline audit, locality context, optional follow-up questions, multiple hypotheses, critical review, "
      "and link cleanup.",
      "The slowest and most expensive GEDCOM workflow, in exchange for the deepest review.", true, true, true,
      "Actionable Tasks", DEFAULT_CONTEXT_NOTE, SKIPPED_BY_USER,
      "WORKFLOW FOCUS: Full Research.\n"
      "Treat this as a rigorous genealogy research engagement. Build evidence-aware hypotheses, stress-test "
      "them, and produce a full research plan."}},
    {ResearchWorkflowType::QUICK_ANALYSIS,
     {"Quick Analysis",
      "A smaller, faster first pass that skips the deep context step and the follow-up questions.",
      "Use it to triage a problem quickly before deciding whether a full run is worth it.",
      "Triage, demonstration runs and quick checks of a GEDCOM.",
      "Timeline audit, first-pass hypothesis building, and link cleanup.",
      "Skips deep context, follow-up questions and the critical review.", false, false, false,
      "Research Hypotheses & Actionable Tasks",
      "Quick Analysis workflow skipped the deep historical context step to prioritize speed.",
      "Quick Analysis workflow skipped interrogation to prioritize speed.",
      "WORKFLOW FOCUS: Quick Analysis.\n"
      "Deliver a fast first-pass assessment. Favor the highest-yield next steps and keep the output concise, "
      "practical, and triage-oriented."}},
    {ResearchWorkflowType::DATA_CHECK_ONLY,
     {"Data Check Only",
      "Audits the family tree for data-integrity problems such as impossible dates, events after death, "
      "duplicate people and contradictions, and returns them as a fix-it list.",
      "Use it to clean up the tree itself before spending effort on new research.",
      "Finding impossible dates, events after death, duplicate people and contradictory facts.",
      "Timeline audit and an explicit Data Integrity Issues list. No research hypotheses, no web searches, "
      "no "
      "priority actions.",
      "Only flags data problems; it suggests no research.", false, false, false, "Data Integrity Issues",
      "Data Check Only workflow skipped historical context \u2014 it is a tree integrity pass, not a "
      "research "
      "pass.",
      "Data Check Only workflow does not ask follow-up questions.",
      "WORKFLOW FOCUS: Data Check Only.\n"
      "Audit the supplied family data for integrity problems ONLY. List every concrete data defect with the "
      "affected person and a plain-English explanation. Do NOT propose research hypotheses, record lookups, "
      "or next-step action plans. The deliverable is a fix-it list the user can act on inside their tree."}},
    {ResearchWorkflowType::SOURCE_CITATION_CLEANUP,
     {"Source Citation Cleanup",
      "Reviews which facts are unsupported or weakly cited and which source work would fix that.",
      "Use it when the tree's conclusions rest on thin or missing citations.",
      "Unsupported facts, weak or missing citations, and the record lookups needed to strengthen them.",
      "Evidence-quality review, citation-gap review, targeted source tasks, critical review, and link "
      "cleanup.",
      "Not meant for broad brick-wall exploration.", false, false, true, "Citation Review & Cleanup Plan",
      "Source Citation Cleanup workflow skipped deep historical context so the review could stay focused on "
      "evidence quality and citation gaps.",
      "Source Citation Cleanup workflow does not use interrogation.",
      "WORKFLOW FOCUS: Source Citation Cleanup.\n"
      "Prioritize citation quality over speculative research. Identify unsupported claims, weak derivative "
      "sources, source gaps, and the specific record lookups needed to replace or strengthen existing "
      "citations."}},
    {ResearchWorkflowType::DUPLICATE_MERGE_REVIEW,
     {"Duplicate Merge Review",
      "Compares the evidence for and against two records being the same person and the risks of merging "
      "them.",
      "Use it before merging people you suspect are duplicates: it gives a manual review plan, never a blind "
      "merge.",
      "Suspected duplicate people and competing identity evidence.",
      "Timeline comparison, locality context, identity-review hypotheses, critical review, and verification "
      "tasks.",
      "Aimed at merge decisions rather than open-ended research.", false, true, true,
      "Merge Review & Recommended Actions", DEFAULT_CONTEXT_NOTE,
      "Duplicate Merge Review workflow does not use interrogation.",
      "WORKFLOW FOCUS: Duplicate Merge Review.\n"
      "Treat the selected issue as an identity-resolution and merge-safety problem. Compare evidence for and "
      "against merging, call out every material conflict, and recommend only safe manual review steps."}},
    {ResearchWorkflowType::PROOF_ARGUMENT_BUILDER,
     {"Proof Argument Builder",
      "Reasons toward the strongest defensible conclusion and lists the proof gaps that remain.",
      "Use it when you already hold evidence and want to turn it into a written proof argument.",
      "Proof-oriented reasoning, correlating evidence and closing the remaining gaps.",
      "Timeline audit, locality context, proof-oriented hypotheses, critical review, and remaining research "
      "tasks.",
      "Strongest when evidence already exists; weaker as a first exploration.", false, true, true,
      "Proof Argument & Remaining Tasks", DEFAULT_CONTEXT_NOTE,
      "Proof Argument Builder workflow does not use interrogation.",
      "WORKFLOW FOCUS: Proof Argument Builder.\n"
      "Bias the analysis toward a defensible written conclusion. Emphasize correlated evidence, conflict "
      "resolution, residual uncertainty, and the remaining tasks needed to complete a proof argument."}},
    {ResearchWorkflowType::LOCALITY_RESEARCH_PLANNER,
     {"Locality Research Planner",
      "Plans the record groups, repositories, jurisdictions and search strategies for the place and period "
      "that matter.",
      "Use it when you know where the family lived but not which records survive or where they are kept.",
      "Place-centred planning: which records exist, where they are held and which years survive.",
      "Timeline audit, deep locality context, repository planning, and place-centered research tasks.",
      "Tells you where and how to search; it does not review identities.", false, true, true,
      "Locality Record Plan & Search Tasks", DEFAULT_CONTEXT_NOTE,
      "Locality Research Planner workflow does not use interrogation.",
      "WORKFLOW FOCUS: Locality Research Planner.\n"
      "Treat this as a place-centered planning problem. Prioritize what records should exist in the relevant "
      "locality, where they are held, which years survive, and which jurisdictional details change the "
      "search."}},
    {ResearchWorkflowType::FAN_CLUB_CLUSTER_RESEARCH,
     {"Family, Associates, and Neighbors / Cluster Research",
      "Works through relatives, associates, neighbours, witnesses, sponsors and other cluster evidence "
      "around the person.",
      "Use it when direct-line searching has run dry and the answer may sit with the people around them.",
      "Cluster evidence from relatives, associates, neighbours, witnesses and sponsors.",
      "Timeline audit, locality context, optional user follow-up, cluster-focused hypotheses, critical "
      "review, and next tasks.",
      "Produces wider and more complex task lists.", true, true, true, "Cluster Analysis & Actionable Tasks",
      DEFAULT_CONTEXT_NOTE, SKIPPED_BY_USER,
      "WORKFLOW FOCUS: FAN Club / Cluster Research.\n"
      "Center the analysis on family, associates, neighbors, witnesses, godparents, sponsors, in-laws, and "
      "nearby households. The tasks should push cluster research rather than only direct-line searching."}},
    {ResearchWorkflowType::CHRONOLOGY_CONFLICT_RESOLVER,
     {"Chronology Conflict Resolver",
      "Sorts out impossible dates, conflicting events and identity collisions into a corrected chronology.",
      "Use it when the person's dates do not add up or two people seem to have been blended together.",
      "Impossible dates, conflicting events, identity collisions and a corrected timeline.",
      "Timeline audit, context review, optional user follow-up, conflict-focused hypotheses, critical "
      "review, and resolution tasks.",
      "Of little use when the chronology has no problem.", true, true, true,
      "Conflict Review & Resolution Tasks", DEFAULT_CONTEXT_NOTE, SKIPPED_BY_USER,
      "WORKFLOW FOCUS: Chronology Conflict Resolver.\n"
      "Treat the analysis as a chronology-repair problem. Call out every date conflict, impossible sequence, "
      "and identity collision, then target the records most likely to resolve the timeline."}},
    {ResearchWorkflowType::RESEARCH_LOG_NEXT_ACTIONS,
     {"Research Log / Next Actions",
      "Produces a practical research log: a concise status summary and the key follow-up tasks.",
      "Use it to organise an ongoing case and decide what to do next.",
      "Case management, status summaries and prioritised next steps.",
      "Timeline audit, focused next-step planning, critical review, and a research-log style task list.",
      "Favours organisation and prioritisation over the deepest analysis.", false, false, true,
      "Research Log & Next Actions",
      "Research Log / Next Actions workflow skipped deep historical context so the output could stay focused "
      "on status and next-step tracking.",
      "Research Log / Next Actions workflow does not use interrogation.",
      "WORKFLOW FOCUS: Research Log / Next Actions.\n"
      "Produce a case-management style output. Summarize what is known, what remains unresolved, what should "
      "be checked next, and what should be recorded in a research log for future work."}},
    {ResearchWorkflowType::DNA_EVIDENCE_ANALYSIS,
     {"DNA Evidence Analysis",
      "Interprets DNA matches, centimorgan values and clustering to find undiscovered biological "
      "relationships, and ties them to documentary research.",
      "Use it when you have DNA test results that could explain the brick wall.",
      "DNA matches, shared centimorgans, clustering and genetic-genealogy strategy.",
      "Timeline audit, locality context, cM interpretation, clustering strategy, Y-DNA/mtDNA guidance, "
      "critical review, and link cleanup.",
      "Of little use without DNA results.", true, true, true, "DNA Strategy & Actionable Tasks",
      DEFAULT_CONTEXT_NOTE, SKIPPED_BY_USER,
      "WORKFLOW FOCUS: DNA Evidence Analysis.\n"
      "Treat this as a genetic genealogy research problem. Apply cM interpretation, clustering strategies, "
      "mirror tree analysis, WATO reasoning, and Y-DNA/mtDNA guidance where relevant. Integrate genetic "
      "evidence with documentary research."}},
}};

// The mapping is not one-to-one. "few_facts" and "missing_lds_ordinances" both map to
// GENERAL_BRICK_WALL, so a category cannot be turned back into a single kind. Keys are compared
// exactly after trimming, so they must stay lower-case with underscores to match what the client
// sends.
const std::array<std::pair<std::string_view, ResearchGoalCategory>, 8> BRICK_TYPE_TO_CATEGORY = {{
    {"missing_parents", ResearchGoalCategory::DEAD_END},
    {"missing_spouse", ResearchGoalCategory::MISSING_SPOUSE},
    {"missing_children", ResearchGoalCategory::MISSING_CHILDREN},
    {"missing_events", ResearchGoalCategory::MISSING_BASIC_EVENT},
    {"conflicting_facts", ResearchGoalCategory::CONFLICTING_EVENT_DATA},
    {"disappears", ResearchGoalCategory::TRACK_MIGRATION},
    {"few_facts", ResearchGoalCategory::GENERAL_BRICK_WALL},
    {"missing_lds_ordinances", ResearchGoalCategory::GENERAL_BRICK_WALL},
}};

// Keyed by the same eight kinds, in the same order, as BRICK_TYPE_TO_CATEGORY. A kind added to one
// table and not the other gets a category without a focus statement, or the reverse, because the
// two lookups are independent.
const std::array<std::pair<std::string_view, std::string_view>, 8> BRICK_TYPE_FOCUS = {{
    {"missing_parents", "The user cannot find this person's PARENTS. Everything else is secondary."},
    {"missing_spouse",
     "The user cannot find this person's SPOUSE \u2014 the other parent of their children."},
    {"missing_children", "The user cannot find this person's CHILDREN."},
    {"missing_events",
     "The user is missing a core life-event RECORD (a birth, marriage, or death) for this person."},
    {"conflicting_facts",
     "The user has CONFLICTING facts for this person (for example two different birth years, or a lifespan "
     "that cannot be right) and needs to know which version the records support."},
    {"disappears",
     "This person DISAPPEARS from the records mid-life and the user needs to know what became of them."},
    {"few_facts",
     "Almost NOTHING is recorded about this person; the user needs a way in from the ground up."},
    {"missing_lds_ordinances",
     "The user's file has no temple ordinances recorded for this person. What they need are the identifying "
     "facts an ordinance requires \u2014 full name, dates, places, parents \u2014 and where those facts "
     "would be "
     "recorded. Do not advise on doctrine or on whether ordinance work should be done."},
}};

// Returns a reference into the static array, so the record stays valid for the whole program and
// callers must not keep copies expecting later changes. The scan visits at most 11 entries.
const ResearchWorkflowMeta& get_research_workflow_meta(ResearchWorkflowType workflow) {
    for (const auto& [w, meta] : RESEARCH_WORKFLOW_METADATA) {
        if (w == workflow) return meta;
    }
    // If a workflow has no row, the first record (Full Research) is returned instead of throwing.
    return RESEARCH_WORKFLOW_METADATA.front().second;  // unreachable: every member is listed
}

// Every key of the catalogue record is written, including the brief and both notes. Each
// string_view is copied into the JSON as a string, and the three flags stay booleans.
core::Json workflow_meta_to_json(ResearchWorkflowType workflow) {
    const auto& m = get_research_workflow_meta(workflow);
    // The key names here are the ones list_research_workflows picks with at(). Renaming a key here
    // without renaming it in LISTED makes that at() throw.
    return core::Json{{"label", m.label},
                      {"description", m.description},
                      {"why_to_use", m.why_to_use},
                      {"best_for", m.best_for},
                      {"includes_summary", m.includes_summary},
                      {"tradeoff", m.tradeoff},
                      {"supports_interrogation", m.supports_interrogation},
                      {"use_contextualist", m.use_contextualist},
                      {"use_skeptic", m.use_skeptic},
                      {"task_section_title", m.task_section_title},
                      {"context_note", m.context_note},
                      {"interrogation_skipped_note", m.interrogation_skipped_note},
                      {"brief", m.brief}};
}

// Built from workflow_meta_to_json rather than from the record directly, so the listed keys always
// carry the same values as the full object. The omitted keys are use_skeptic, context_note,
// interrogation_skipped_note and brief.
core::Json list_research_workflows() {
    // The list shows a subset of each workflow's metadata, plus its id.
    static constexpr const char* LISTED[] = {"label",
                                             "description",
                                             "why_to_use",
                                             "best_for",
                                             "includes_summary",
                                             "tradeoff",
                                             "supports_interrogation",
                                             "use_contextualist",
                                             "task_section_title"};
    // The output follows the catalogue's row order, so the list order is the declaration order of
    // RESEARCH_WORKFLOW_METADATA.
    core::Json out = core::Json::array();
    for (const auto& entry : RESEARCH_WORKFLOW_METADATA) {
        const core::Json meta = workflow_meta_to_json(entry.first);
        // The id is the lower-case enumeration value, for example "quick_analysis". It is the
        // value parse_workflow_type accepts back.
        core::Json item = {{"id", to_string(entry.first)}};
        // at() throws if a listed key is missing from the full object, so a typo in LISTED fails
        // loudly instead of producing a null value.
        for (const char* key : LISTED) item[key] = meta.at(key);
        out.push_back(std::move(item));
    }
    return out;
}

// For example, "  disappears " trims to "disappears" and yields TRACK_MIGRATION. "Disappears"
// yields nothing, because the comparison is case-sensitive. Because no key is empty, an empty or
// all-space value also yields nothing.
std::optional<ResearchGoalCategory> category_for_brick_type(std::string_view brick_type) {
    std::string_view key = core::utf8::trim(brick_type);
    for (const auto& [kind, category] : BRICK_TYPE_TO_CATEGORY) {
        if (kind == key) return category;
    }
    return std::nullopt;
}

// Same trimming and exact match as category_for_brick_type, so a kind that finds a category also
// finds a focus statement.
std::optional<std::string_view> focus_for_brick_type(std::string_view brick_type) {
    std::string_view key = core::utf8::trim(brick_type);
    for (const auto& [kind, focus] : BRICK_TYPE_FOCUS) {
        if (kind == key) return focus;
    }
    return std::nullopt;
}

}  // namespace research
