/*
 * Maps the research workflow and goal-category enums to their snake_case strings, and converts the
 * request and response records to and from JSON. Both string mappings work by position: the enum
 * value is the index into WORKFLOW_VALUES or CATEGORY_VALUES, so enum order and array order must
 * match. Parsing goes through Reader, which checks each field's JSON type, supplies defaults for
 * absent optional fields and throws core::InvalidArgument naming the record and field. The to_json
 * functions write the same keys the parsers read. An unset optional string is written as null and
 * read back as unset.
 */
#include "research/models.h"

#include "core/errors.h"

namespace research {

namespace {

using core::Json;

// Index i is the string of ResearchWorkflowType value i; ALL_RESEARCH_WORKFLOWS lists the
// enumerators in the same order.
constexpr std::array<std::string_view, 11> WORKFLOW_VALUES = {
    "full_research",
    "quick_analysis",
    "data_check_only",
    "source_citation_cleanup",
    "duplicate_merge_review",
    "proof_argument_builder",
    "locality_research_planner",
    "fan_club_cluster_research",
    "chronology_conflict_resolver",
    "research_log_next_actions",
    "dna_evidence_analysis",
};

// Index i is the string of ResearchGoalCategory value i, for 38 values. These strings also name
// the per-category sleuth templates, "sleuth/<string>.txt", so renaming one means renaming its
// template file too.
constexpr std::array<std::string_view, 38> CATEGORY_VALUES = {
    "dead_end",
    "missing_name",
    "missing_birth",
    "missing_death",
    "missing_chr",
    "missing_burial",
    "missing_spouse",
    "missing_children",
    "wrong_event_data",
    "duplicate_event",
    "conflicting_event_data",
    "impossible_date_sequence",
    "missing_sex",
    "uncited_core_event",
    "incomplete_birth_event",
    "incomplete_death_event",
    "incomplete_chr_event",
    "incomplete_burial_event",
    "incomplete_marriage_event",
    "chronology_hint",
    "missing_basic_event",
    "incomplete_basic_event",
    "missing_marriage",
    "possible_duplicate_person",
    "possible_duplicate_family",
    "child_in_multiple_parent_families",
    "sex_role_conflict",
    "uncited_parent_link",
    "uncited_spouse_link",
    "uncited_name",
    "placeholder_name",
    "name_conflict",
    "relationship_loop",
    "christening_sequence_conflict",
    "missing_birth_and_death_events",
    "dna_evidence",
    "general_brick_wall",
    "track_migration",
};

// Field readers for one record: each names the record and field in its error message.
class Reader {
  public:
    // The object check runs once here, so every later find can use json_.find. The Reader holds a
    // reference to the JSON, not a copy, so it must not outlive it. A non-object fails as
    // "ResearchRequest must be a JSON object"; the empty key leaves no dot.
    Reader(const Json& json, const char* record) : json_(json), record_(record) {
        if (!json_.is_object()) fail("", "must be a JSON object");
    }

    // An absent optional key yields the fallback, empty by default; an absent required key throws.
    // An explicit null is rejected as not a string, unlike in nullable_string.
    std::string string(const char* key, bool required, std::string fallback = {}) const {
        const Json* v = find(key, required);
        if (v == nullptr) return fallback;
        if (!v->is_string()) fail(key, "must be a string");
        return v->get<std::string>();
    }

    // There are three outcomes: absent gives the fallback, null gives nullopt and a string gives
    // its value. So a missing model_name becomes DEFAULT_MODEL_NAME, while an explicit null leaves
    // it unset.
    std::optional<std::string> nullable_string(const char* key, std::optional<std::string> fallback) const {
        const Json* v = find(key, false);
        if (v == nullptr) return fallback;
        if (v->is_null()) return std::nullopt;
        if (!v->is_string()) fail(key, "must be a string or null");
        return v->get<std::string>();
    }

    // There is no coercion: 0, 1 and "true" are all rejected.
    bool boolean(const char* key, bool fallback) const {
        const Json* v = find(key, false);
        if (v == nullptr) return fallback;
        if (!v->is_boolean()) fail(key, "must be true or false");
        return v->get<bool>();
    }

    // Only JSON integers pass; 3.0 or "3" is rejected.
    std::int64_t integer(const char* key, std::int64_t fallback) const {
        const Json* v = find(key, false);
        if (v == nullptr) return fallback;
        if (!v->is_number_integer()) fail(key, "must be an integer");
        return v->get<std::int64_t>();
    }

    // Returns a copy. An absent key gives an empty array, and null is rejected.
    Json array(const char* key) const {
        const Json* v = find(key, false);
        if (v == nullptr) return Json::array();
        if (!v->is_array()) fail(key, "must be a list");
        return *v;
    }

    Json object(const char* key) const {
        const Json* v = find(key, false);
        if (v == nullptr) return Json::object();
        if (!v->is_object()) fail(key, "must be an object");
        return *v;
    }

    // An absent key and an explicit null both give a JSON null, so callers cannot tell them apart.
    Json object_or_null(const char* key) const {
        const Json* v = find(key, false);
        if (v == nullptr || v->is_null()) return nullptr;
        if (!v->is_object()) fail(key, "must be an object or null");
        return *v;
    }

    // Always required; an unknown string is quoted back in the error.
    ResearchGoalCategory category(const char* key) const {
        std::string value = string(key, true);
        auto c = parse_goal_category(value);
        if (!c) fail(key, "is not a research goal category: \"" + value + "\"");
        return *c;
    }

    // An absent key falls back to the default, but a present and unknown workflow string throws.
    ResearchWorkflowType workflow(const char* key, ResearchWorkflowType fallback) const {
        const Json* v = find(key, false);
        if (v == nullptr) return fallback;
        if (!v->is_string()) fail(key, "must be a string");
        auto w = parse_workflow_type(v->get<std::string>());
        if (!w) fail(key, "is not a research workflow: \"" + v->get<std::string>() + "\"");
        return *w;
    }

    // Builds "Record.key reason", for example ResearchRequest.workflow_id is not a research
    // workflow: "x". Because it is noreturn, each type check falls straight through to the get on
    // success.
    [[noreturn]] void fail(const std::string& key, const std::string& why) const {
        throw core::InvalidArgument(std::string(record_) + (key.empty() ? "" : "." + key) + " " + why);
    }

  private:
    // Returns a pointer into the held JSON, or null when the key is absent and not required.
    const Json* find(const char* key, bool required) const {
        auto it = json_.find(key);
        if (it == json_.end()) {
            if (required) fail(key, "is required");
            return nullptr;
        }
        return &*it;
    }

    const Json& json_;
    const char* record_;
};

// Writes an unset optional as JSON null rather than omitting the key.
Json nullable(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

}  // namespace

const std::array<ResearchWorkflowType, 11> ALL_RESEARCH_WORKFLOWS = {
    ResearchWorkflowType::FULL_RESEARCH,
    ResearchWorkflowType::QUICK_ANALYSIS,
    ResearchWorkflowType::DATA_CHECK_ONLY,
    ResearchWorkflowType::SOURCE_CITATION_CLEANUP,
    ResearchWorkflowType::DUPLICATE_MERGE_REVIEW,
    ResearchWorkflowType::PROOF_ARGUMENT_BUILDER,
    ResearchWorkflowType::LOCALITY_RESEARCH_PLANNER,
    ResearchWorkflowType::FAN_CLUB_CLUSTER_RESEARCH,
    ResearchWorkflowType::CHRONOLOGY_CONFLICT_RESOLVER,
    ResearchWorkflowType::RESEARCH_LOG_NEXT_ACTIONS,
    ResearchWorkflowType::DNA_EVIDENCE_ANALYSIS,
};

// Filled by casting 0 through 37, so the enum must run contiguously from zero in CATEGORY_VALUES
// order.
const std::array<ResearchGoalCategory, 38> ALL_RESEARCH_GOAL_CATEGORIES = [] {
    std::array<ResearchGoalCategory, 38> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<ResearchGoalCategory>(i);
    return all;
}();

// .at throws std::out_of_range for an enum value outside the table, such as an arbitrary cast
// integer.
std::string_view to_string(ResearchWorkflowType workflow) {
    return WORKFLOW_VALUES.at(static_cast<std::size_t>(workflow));
}

std::string_view to_string(ResearchGoalCategory category) {
    return CATEGORY_VALUES.at(static_cast<std::size_t>(category));
}

// Uses a linear, exact, case-sensitive match, so "Full_Research" yields nullopt.
std::optional<ResearchWorkflowType> parse_workflow_type(std::string_view value) {
    for (std::size_t i = 0; i < WORKFLOW_VALUES.size(); ++i) {
        if (WORKFLOW_VALUES[i] == value) return static_cast<ResearchWorkflowType>(i);
    }
    return std::nullopt;
}

std::optional<ResearchGoalCategory> parse_goal_category(std::string_view value) {
    for (std::size_t i = 0; i < CATEGORY_VALUES.size(); ++i) {
        if (CATEGORY_VALUES[i] == value) return static_cast<ResearchGoalCategory>(i);
    }
    return std::nullopt;
}

// When no family data is set, returns a reference to a function-level static empty string, so the
// reference stays valid. Callers see absent and empty data alike.
const std::string& ResearchRequest::family_data_text() const {
    static const std::string empty;
    return family_data ? *family_data : empty;
}

Json to_json(const AttachedDocument& doc) {
    return Json{
        {"filename", doc.filename},     {"kind", doc.kind},           {"extracted_text", doc.extracted_text},
        {"char_count", doc.char_count}, {"truncated", doc.truncated}, {"token_usage", doc.token_usage},
        {"agent_run", doc.agent_run}};
}

// workflow_id is written as its string, and each document is converted into an array entry.
Json to_json(const ResearchRequest& r) {
    Json docs = Json::array();
    for (const auto& d : r.attached_documents) docs.push_back(to_json(d));
    return Json{{"user_input", r.user_input},
                {"brick_type", r.brick_type},
                {"output_language", r.output_language},
                {"family_data", nullable(r.family_data)},
                {"model_name", nullable(r.model_name)},
                {"output_format", nullable(r.output_format)},
                {"include_interrogation", r.include_interrogation},
                {"include_contextualist", r.include_contextualist},
                {"prior_research", r.prior_research},
                {"workflow_id", to_string(r.workflow_id)},
                {"attached_documents", std::move(docs)}};
}

Json to_json(const Phase1Response& r) {
    return Json{{"goal_category", to_string(r.goal_category)},
                {"auditor_timeline", r.auditor_timeline},
                {"contextualist_report", r.contextualist_report},
                {"interrogator_questions", r.interrogator_questions},
                {"agent_prompts", r.agent_prompts},
                {"jury_warnings", r.jury_warnings}};
}

Json to_json(const ResearchResponse& r) {
    return Json{{"goal_category", to_string(r.goal_category)},
                {"auditor_timeline", r.auditor_timeline},
                {"contextualist_report", r.contextualist_report},
                {"interrogator_questions", r.interrogator_questions},
                {"user_answers", r.user_answers},
                {"sleuth_hypotheses", r.sleuth_hypotheses},
                {"skeptic_review", r.skeptic_review},
                {"synthesis_summary", r.synthesis_summary},
                {"web_findings", r.web_findings},
                {"research_tasks", r.research_tasks},
                {"agent_prompts", r.agent_prompts},
                {"verification_warnings", r.verification_warnings}};
}

// Only filename is required. kind defaults to "text", and a missing agent_run becomes JSON null.
AttachedDocument attached_document_from_json(const Json& json) {
    Reader in(json, "AttachedDocument");
    AttachedDocument d;
    d.filename = in.string("filename", true);
    d.kind = in.string("kind", false, "text");
    d.extracted_text = in.string("extracted_text", false);
    d.char_count = in.integer("char_count", 0);
    d.truncated = in.boolean("truncated", false);
    d.token_usage = in.object("token_usage");
    d.agent_run = in.object_or_null("agent_run");
    return d;
}

// Only user_input is required. include_contextualist defaults to true and include_interrogation to
// false. Errors inside any attached document are reported under the record name AttachedDocument.
ResearchRequest research_request_from_json(const Json& json) {
    Reader in(json, "ResearchRequest");
    ResearchRequest r;
    r.user_input = in.string("user_input", true);
    r.brick_type = in.string("brick_type", false);
    r.output_language = in.string("output_language", false);
    r.family_data = in.nullable_string("family_data", std::nullopt);
    r.model_name = in.nullable_string("model_name", std::string(DEFAULT_MODEL_NAME));
    r.output_format = in.nullable_string("output_format", std::string(DEFAULT_OUTPUT_FORMAT));
    r.include_interrogation = in.boolean("include_interrogation", false);
    r.include_contextualist = in.boolean("include_contextualist", true);
    r.prior_research = in.string("prior_research", false);
    r.workflow_id = in.workflow("workflow_id", ResearchWorkflowType::FULL_RESEARCH);
    for (const auto& d : in.array("attached_documents"))
        r.attached_documents.push_back(attached_document_from_json(d));
    return r;
}

// goal_category and the three report texts are required; the prompt and warning lists default to
// empty.
Phase1Response phase1_response_from_json(const Json& json) {
    Reader in(json, "Phase1Response");
    Phase1Response r;
    r.goal_category = in.category("goal_category");
    r.auditor_timeline = in.string("auditor_timeline", true);
    r.contextualist_report = in.string("contextualist_report", true);
    r.interrogator_questions = in.string("interrogator_questions", true);
    r.agent_prompts = in.array("agent_prompts");
    r.jury_warnings = in.array("jury_warnings");
    return r;
}

// Every text field except synthesis_summary is required; the four lists default to empty.
ResearchResponse research_response_from_json(const Json& json) {
    Reader in(json, "ResearchResponse");
    ResearchResponse r;
    r.goal_category = in.category("goal_category");
    r.auditor_timeline = in.string("auditor_timeline", true);
    r.contextualist_report = in.string("contextualist_report", true);
    r.interrogator_questions = in.string("interrogator_questions", true);
    r.user_answers = in.string("user_answers", true);
    r.sleuth_hypotheses = in.string("sleuth_hypotheses", true);
    r.skeptic_review = in.string("skeptic_review", true);
    r.synthesis_summary = in.string("synthesis_summary", false);
    r.web_findings = in.array("web_findings");
    r.research_tasks = in.array("research_tasks");
    r.agent_prompts = in.array("agent_prompts");
    r.verification_warnings = in.array("verification_warnings");
    return r;
}

}  // namespace research
