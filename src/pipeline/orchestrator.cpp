/*
 * Runs a genealogy research job in two phases of model-backed agents, each resumable from per-step
 * checkpoints. Phase 1 picks a goal category, from the brick type or a router call, and audits the
 * timeline in parallel on a small thread pool. It then optionally adds historical context and
 * follow-up questions. Phase 2 takes phase 1's response and the user's answers, may pick models
 * with a difficulty classifier, then runs sleuth, skeptic, link repair, task extraction,
 * public-source search, synthesis and verification in that order. Each step uses its recovered
 * output if present, otherwise runs, saves through the step callback and reports status.
 */
#include "pipeline/orchestrator.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "agents/agents.h"
#include "agents/auditor_jury.h"
#include "agents/case_input.h"
#include "agents/model_profiles.h"
#include "agents/worker.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "findings/link_tester.h"
#include "findings/research_tasks.h"
#include "findings/verification.h"
#include "findings/web_research.h"
#include "llm/gateway.h"
#include "llm/hooks.h"
#include "llm/provider_batch.h"
#include "llm/usage.h"
#include "pipeline/research_attachments.h"
#include "research/workflow_definitions.h"

namespace orchestrator {
namespace {

using research::ResearchGoalCategory;
using research::ResearchWorkflowType;

// The three brace placeholders are filled by difficulty_classifier_prompt. The other braces, in
// the JSON example at the end, are left alone because only the exact placeholder names are
// matched.
constexpr std::string_view CLASSIFIER_TEMPLATE =
    R"PROMPT(You are triaging a genealogy "brick wall" research case to decide how much
reasoning horsepower the next stage needs.

INPUTS (you'll see the user's question + the Auditor's timeline + the
Contextualist's historical context, all from the prior phase):

USER QUESTION:
{user_input}

AUDITOR TIMELINE:
{auditor_timeline}

CONTEXTUALIST REPORT:
{contextualist_report}

Classify the case as one of:
- "easy"   — straightforward record lookup. The records that would resolve
             this almost certainly exist, in well-indexed sources, in a
             language/jurisdiction with strong online coverage. A single
             obvious search strategy will work.
- "medium" — needs careful chaining of evidence. Records exist but may
             require triangulating across 2-3 sources, name-variant
             matching, or moderate locality knowledge. One creative leap
             beyond the obvious lookup.
- "hard"   — requires sustained reasoning. Indirect evidence only, conflicting
             records, sparse jurisdictional coverage, FAN-club analysis,
             unusual language/script, pre-civil-registration dates, or
             multiple candidate identities to disambiguate.

Output ONLY a JSON object on a single line, no prose, no code fences:
{"difficulty": "easy" | "medium" | "hard", "reasoning": "<one short sentence>"})PROMPT";

// Reported as the routing reason when the brick type maps straight to a category and no router
// call is made.
constexpr std::string_view BRICK_TYPE_REASON =
    "You chose this kind of brick wall, so the research is aimed straight at it.";
// Last choice for the public-source search model, used only when both the link tester's and the
// router's models are empty.
constexpr std::string_view FALLBACK_WEB_MODEL = "gemini-3-flash-preview";

// The pipeline logger is created once on first use; a function-local static is initialised in a
// thread-safe way, so worker threads may call this too.
auto& log() {
    static auto logger = core::logger("pipeline");
    return logger;
}

// Compares decoded code points, so the multibyte dash is matched as one character rather than byte
// by byte.
bool is_blank_or_dash(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x2014;
}

// Trims blanks and em dashes from both ends.
std::string trim_blanks_and_dashes(std::string_view s) {
    // Walks forward one code point at a time; begin moves past a character only after it has been
    // classed as a blank or dash, so it always stays on a character boundary.
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_blank_or_dash(core::utf8::next(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    // From the back, the last character before end is decoded first. Its starting byte is then
    // found separately by stepping back over UTF-8 continuation bytes (those of the form
    // 10xxxxxx), so end moves by the character's full length. For example, a trailing three-byte
    // character moves end back three bytes.
    while (end > begin) {
        const char32_t c = core::utf8::previous(s, end);
        if (!is_blank_or_dash(c)) break;
        std::size_t back = end - 1;
        while (back > begin && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        end = back;
    }
    // An input made only of blanks and dashes leaves end equal to begin, so the result is an empty
    // string.
    return std::string(s.substr(begin, end - begin));
}

// Status reports never fail a stage: a report the job's store cannot write (disk full, a locked
// file) is logged and the run goes on, so a paid-for stage still reaches its checkpoint.
StatusCallback never_failing(const StatusCallback& cb) {
    // An empty callback stays empty, so Reporter can skip reporting altogether rather than call a
    // no-op.
    if (!cb) return {};
    // The lambda captures cb by value, so the wrapper does not depend on the caller's reference
    // staying alive.
    return [cb](const std::string& step, const std::string& status, const std::string& message) {
        try {
            cb(step, status, message);
        } catch (const core::CancellationError&) {
            // Cancellation has to stop the run, so it is the one error passed on. Other
            // std::exception failures are logged and dropped; exceptions of other types are not
            // caught here.
            throw;
        } catch (const std::exception& e) {
            log()->warn("[pipeline] status report {} {} not recorded: {}", step, status, e.what());
        }
    };
}

// Wraps the status callback once so that each step can report with a C-string status and a
// string_view message.
class Reporter {
  public:
    explicit Reporter(const StatusCallback& cb) : cb_(never_failing(cb)) {}
    void operator()(const std::string& step, const char* status, std::string_view message) const {
        if (cb_) cb_(step, status, std::string(message));
    }
    // Handed to agents that report their own progress, so they get the same never-failing wrapper.
    const StatusCallback& callback() const { return cb_; }

  private:
    StatusCallback cb_;
};

// Reads recovered step outputs and writes new ones. It holds references, so the RecoveredOutputs
// and callback it is given must outlive it; both phases pass in their own arguments.
class Checkpoints {
  public:
    Checkpoints(const RecoveredOutputs& recovered, const StepCompleteCallback& save)
        : recovered_(recovered), save_(save) {}
    const core::Json* find(const std::string& step) const {
        auto it = recovered_.find(step);
        return it == recovered_.end() ? nullptr : &it->second;
    }
    bool has(const std::string& step) const { return find(step) != nullptr; }
    // A string checkpoint is returned as is and any other JSON in dumped form. A missing step and
    // a null value both give empty text, so has() rather than text() tells whether a step was
    // saved.
    std::string text(const std::string& step) const {
        const core::Json* v = find(step);
        if (!v || v->is_null()) return "";
        return v->is_string() ? v->get<std::string>() : v->dump();
    }
    // Saving never fails the run.
    void save(const std::string& step, const core::Json& output) const {
        if (!save_) return;
        try {
            save_(step, output);
        } catch (const std::exception& e) {
            log()->warn("[pipeline] could not save the output of step {}: {}", step, e.what());
        } catch (...) {
            log()->warn("[pipeline] could not save the output of step {}", step);
        }
    }
    const RecoveredOutputs& recovered() const { return recovered_; }
    const StepCompleteCallback& callback() const { return save_; }

  private:
    const RecoveredOutputs& recovered_;
    const StepCompleteCallback& save_;
};

// What both phases resolve first.
struct RunSetup {
    ResearchWorkflowType workflow;
    const research::ResearchWorkflowMeta* meta;
    std::string framed_question;
    std::string language;
    agents::TierModels models;
    std::string tier;
    std::string output_format;
    std::string prior_research;
};

// meta points at the workflow's registry entry. The tier is the request's model name, or empty,
// and the models come from that tier. Phase 2 works on a copy and may overwrite the sleuth and
// skeptic models.
RunSetup resolve(const research::ResearchRequest& request) {
    RunSetup s{request.workflow_id,
               &research::get_research_workflow_meta(request.workflow_id),
               "",
               "",
               {},
               "",
               "",
               ""};
    // Every agent in both phases receives this framed question rather than the raw user input.
    s.framed_question = agents::frame_user_input(s.workflow, request.user_input);
    s.language = std::string(core::utf8::trim(request.output_language));
    s.tier = request.model_name.value_or("");
    s.models = agents::models_for_tier(s.tier);
    s.output_format = request.output_format.value_or(std::string(research::DEFAULT_OUTPUT_FORMAT));
    s.prior_research = request.prior_research;
    return s;
}

// Turns the current prompt log into a JSON array. It is stored in each response, and phase 2
// restores phase 1's copy from it.
core::Json prompt_log_json() {
    core::Json out = core::Json::array();
    for (const auto& e : llm::get_prompt_log()) out.push_back(llm::to_json(e));
    return out;
}

// Rebuilds log entries from saved JSON, keeping only the agent, prompt and model name. Non-object
// entries and a non-array input are skipped, and missing keys become empty strings. The result
// goes to merge_thread_prompts.
void restore_prompt_log(const core::Json& entries) {
    std::vector<llm::PromptLogEntry> log_entries;
    if (entries.is_array()) {
        for (const auto& e : entries) {
            if (!e.is_object()) continue;
            llm::PromptLogEntry entry;
            entry.agent = e.value("agent", "");
            entry.prompt = e.value("prompt", "");
            entry.model_name = e.value("model_name", "");
            log_entries.push_back(std::move(entry));
        }
    }
    llm::merge_thread_prompts(log_entries);
}

using RouterOutput = std::pair<ResearchGoalCategory, std::string>;
// The checkpoint that keeps the auditor jury's warnings beside the auditor's reading.
constexpr const char* JURY_WARNINGS_CHECKPOINT = "jury_warnings";

// The warnings default to an empty array, which the single-auditor path returns unchanged.
struct AuditorOutput {
    std::string timeline;
    core::Json warnings = core::Json::array();
};

// Reads the [category, reasoning] array written by router_to_saved, and also accepts a bare value
// with empty reasoning. A category that is not a string or does not parse becomes
// GENERAL_BRICK_WALL. A second element that is not a string, for example [category, 5], gives
// empty reasoning.
RouterOutput router_from_saved(const core::Json& saved) {
    auto category_of = [](const core::Json& v) {
        if (v.is_string()) {
            if (auto c = research::parse_goal_category(v.get<std::string>())) return *c;
        }
        return ResearchGoalCategory::GENERAL_BRICK_WALL;
    };
    if (saved.is_array() && !saved.empty()) {
        std::string reasoning;
        if (saved.size() > 1 && saved[1].is_string()) reasoning = saved[1].get<std::string>();
        return {category_of(saved[0]), reasoning};
    }
    return {category_of(saved), ""};
}

core::Json router_to_saved(const RouterOutput& r) {
    return core::Json::array({std::string(research::to_string(r.first)), r.second});
}

// Raises a worker's captured exception on the job thread. An empty optional, meaning the step came
// from a checkpoint, and a successful outcome both do nothing.
template <class T>
void rethrow_if_failed(const std::optional<agents::WorkerOutcome<T>>& outcome) {
    if (outcome && outcome->error) std::rethrow_exception(outcome->error);
}

// The trim removes the separator left at the end when the reasoning is empty, so the message then
// ends with the word difficulty.
std::string classify_message(const std::string& difficulty, const std::string& reasoning) {
    return trim_blanks_and_dashes("Smart Auto: " + difficulty + " difficulty \xE2\x80\x94 " + reasoning);
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------------------

std::string auditor_family_data(std::string_view family_data) {
    // Only the part before the attachments header is trimmed for the auditor; the header and
    // everything after it are appended unchanged. With no header, the whole text is trimmed.
    const std::size_t header = family_data.find(research_attachments::ATTACHMENTS_HEADER);
    if (header == std::string_view::npos) return agents::trim_family_data_for_auditor(family_data);
    // The attachments follow the tree part unchanged: trimming would treat their lines as part of
    // the tree's last section.
    std::string tree = agents::trim_family_data_for_auditor(family_data.substr(0, header));
    std::string_view attachments = family_data.substr(header);
    // When the tree trims to nothing, the attachments are returned alone, without a leading blank
    // line.
    if (tree.empty()) return std::string(attachments);
    return tree + "\n\n" + std::string(attachments);
}

// Groups model ids by the part before the first ':', trimmed. For example, " claude-x:tag" becomes
// "claude-x" and gives "anthropic". An empty id, or one matching no prefix, gives "unknown", so
// two unrecognised ids count as the same family.
std::string provider_family(std::string_view model_id) {
    std::string_view id = model_id.substr(0, model_id.find(':'));
    id = core::utf8::trim(id);
    if (id.starts_with("claude-")) return "anthropic";
    if (id.starts_with("gpt-") || id.starts_with("o1")) return "openai";
    if (id.starts_with("gemini-")) return "google";
    return "unknown";
}

// Each input is passed through core::utf8::cut, with limits of 4000, 8000 and 6000, before
// substitution.
std::string difficulty_classifier_prompt(std::string_view user_input, std::string_view auditor_timeline,
                                         std::string_view contextualist_report) {
    const std::pair<std::string_view, std::string> values[] = {
        {"{user_input}", core::utf8::cut(user_input, 4000)},
        {"{auditor_timeline}", core::utf8::cut(auditor_timeline, 8000)},
        {"{contextualist_report}", core::utf8::cut(contextualist_report, 6000)},
    };
    // One pass over the template: a value that happens to contain a placeholder stays as it is.
    std::string out;
    std::size_t pos = 0;
    // Scans the template one byte at a time. At each position every placeholder name is tried: on
    // a match the value is copied and the name skipped, otherwise one template byte is copied.
    // Only the template is scanned, never the copied values.
    while (pos < CLASSIFIER_TEMPLATE.size()) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (CLASSIFIER_TEMPLATE.substr(pos, name.size()) == name) {
                out += value;
                pos += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += CLASSIFIER_TEMPLATE[pos++];
    }
    return out;
}

// Never fails, and the difficulty it returns is always easy, medium or hard. Anything it cannot
// read falls back to medium, with the reasoning explaining why.
std::pair<std::string, std::string> parse_difficulty_answer(std::string_view answer) {
    static const core::Regex LEADING_FENCE("^```(?:json)?\\s*", core::Regex::ICASE);
    static const core::Regex TRAILING_FENCE("\\s*```$");
    static const std::pair<const char*, core::Regex> LEVELS[] = {
        {"hard", core::Regex("\\bhard\\b", core::Regex::ICASE)},
        {"medium", core::Regex("\\bmedium\\b", core::Regex::ICASE)},
        {"easy", core::Regex("\\beasy\\b", core::Regex::ICASE)},
    };
    std::string text(core::utf8::trim(answer));
    // Code fences around the answer are stripped before parsing, so a fenced JSON object still
    // parses.
    text = LEADING_FENCE.replace(text, "");
    text = TRAILING_FENCE.replace(text, "");
    text = std::string(core::utf8::trim(text));

    const core::Json parsed = core::parse_json_or_discarded(text);
    if (parsed.is_discarded() || !parsed.is_object()) {
        const std::string head = core::utf8::cut(text, 120);
        // When the text is not a JSON object, the levels are tried in the order hard, medium,
        // easy, and the first pattern that matches wins. The reasoning then carries the first 120
        // characters of the text; if nothing matches, the result is medium.
        for (const auto& [level, word] : LEVELS) {
            if (word.matches(text)) return {level, "parsed from non-JSON output: " + head};
        }
        return {"medium", "unparsable classifier output: " + head};
    }
    std::string difficulty;
    // A non-string difficulty is dumped to text. For example, the number 3 becomes "3", which
    // fails the check below and gives medium.
    if (auto it = parsed.find("difficulty"); it != parsed.end() && !it->is_null()) {
        difficulty = it->is_string() ? it->get<std::string>() : it->dump();
    }
    difficulty = core::utf8::lower(core::utf8::trim(difficulty));
    if (difficulty != "easy" && difficulty != "medium" && difficulty != "hard") {
        return {"medium", "unknown difficulty " + core::utf8::quoted(difficulty) + "; defaulting to medium"};
    }
    std::string reasoning;
    if (auto it = parsed.find("reasoning"); it != parsed.end() && it->is_string()) {
        reasoning = std::string(core::utf8::trim(it->get<std::string>()));
    }
    return {difficulty, reasoning};
}

// Anything other than easy or hard, including an empty string, maps to the enhanced tier.
std::string_view tier_for_difficulty(std::string_view difficulty) {
    if (difficulty == "easy") return "claude-standard";
    if (difficulty == "hard") return "claude-advanced";
    return "claude-enhanced";
}

// Lists each model a run at this tier may call, without duplicates and in first-seen order. For
// the smart-auto tier, the classifier model and the models of all three difficulty tiers are
// added, because the actual tier is only chosen during phase 2.
std::vector<std::string> run_model_ids(std::string_view tier) {
    std::vector<std::string> ids = agents::tier_model_ids(agents::models_for_tier(tier));
    const auto add = [&ids](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (tier == SMART_AUTO_TIER) {
        add(std::string(AUTO_DIFFICULTY_CLASSIFIER_MODEL));
        for (const char* difficulty : {"easy", "medium", "hard"}) {
            for (auto& id : agents::tier_model_ids(agents::models_for_tier(tier_for_difficulty(difficulty))))
                add(id);
        }
    }
    return ids;
}

// At most eight findings are listed, numbered from 1. A non-array or empty input gives an empty
// string, which phase 2 uses to skip the block. A non-object finding still takes a number, with
// the source "web" and the title "Untitled".
std::string format_web_findings_for_synthesis(const core::Json& findings) {
    if (!findings.is_array() || findings.empty()) return "";
    auto field = [](const core::Json& f, const char* key) -> std::string {
        if (!f.is_object()) return "";
        auto it = f.find(key);
        if (it == f.end() || !it->is_string()) return "";
        return it->get<std::string>();
    };
    std::vector<std::string> lines{
        "PUBLIC-SOURCE SNIPPETS (from live search \xE2\x80\x94 quote sparingly, cite URL):"};
    std::size_t n = 0;
    for (const auto& f : findings) {
        if (n == 8) break;
        ++n;
        std::string source = field(f, "source");
        if (source.empty()) source = "web";
        std::string title = field(f, "title");
        if (title.empty()) title = "Untitled";
        std::string header = "[" + std::to_string(n) + "] (" + source + ") " + title;
        if (const auto date = field(f, "date"); !date.empty()) header += " \xE2\x80\x94 " + date;
        if (const auto place = field(f, "place"); !place.empty()) header += " \xE2\x80\x94 " + place;
        lines.push_back(std::move(header));
        if (const auto url = field(f, "url"); !url.empty()) lines.push_back("    URL: " + url);
        std::string snippet = field(f, "snippet");
        if (!snippet.empty()) {
            // Line breaks inside a snippet become spaces, so each snippet stays on one quoted
            // line; it is then trimmed and cut to 400.
            for (char& c : snippet) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            snippet = core::utf8::cut(core::utf8::trim(snippet), 400);
            lines.push_back("    \"" + snippet + "\"");
        }
    }
    // Lines are joined with single newlines and no trailing newline.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n";
        out += lines[i];
    }
    return out;
}

// ---- phase 1 --------------------------------------------------------------------------------------

research::Phase1Response run_phase1_analysis(const research::ResearchRequest& request,
                                             const StatusCallback& status, const RecoveredOutputs& recovered,
                                             const StepCompleteCallback& on_step_complete) {
    const Reporter report(status);
    const Checkpoints saved(recovered, on_step_complete);
    const RunSetup s = resolve(request);
    // The auditor sees this trimmed family data, while phase 2's verification gets the untrimmed
    // text from the request.
    const std::string family_data = auditor_family_data(request.family_data_text());
    // The contextualist runs only when both the request and the workflow allow it; interrogation
    // needs the same pair of conditions.
    const bool use_contextualist = request.include_contextualist && s.meta->use_contextualist;
    const bool interrogate = s.meta->supports_interrogation && request.include_interrogation;

    // The log is cleared first, so agent_prompts holds only this phase's prompts together with
    // those merged in from the workers.
    llm::reset_prompt_log();
    // The running reports are sent before the workers start, and only for steps with no
    // checkpoint.
    if (!saved.has("router")) report("router", "running", "Routing the selected issue.");
    if (!saved.has("auditor")) report("auditor", "running", "Auditing chronology and data.");
    const llm::WorkerContext context = llm::capture_worker_context();

    auto router_step = [&]() -> RouterOutput {
        // A brick type with a known category skips the router's model call entirely.
        if (auto category = research::category_for_brick_type(request.brick_type)) {
            return {*category, std::string(BRICK_TYPE_REASON)};
        }
        return llm::track_agent_run("router", s.models.router, [&] {
            agents::RouterResult r = agents::run_router(s.framed_question, s.models.router);
            return RouterOutput{r.category, r.reasoning};
        });
    };
    auto auditor_step = [&]() -> AuditorOutput {
        // In jury mode the auditor step also receives the recovered outputs and the save callback.
        if (s.models.auditor_jury) {
            agents::JuryResult jury = agents::run_auditor_jury(
                s.framed_question, family_data, s.models.auditor, saved.recovered(), saved.callback());
            return {jury.timeline, agents::to_json(jury.warnings)};
        }
        const std::string& model = s.models.auditor_model();
        return {llm::track_agent_run(
                    "auditor", model,
                    [&] { return agents::run_auditor(s.framed_question, family_data, model, s.language); }),
                core::Json::array()};
    };

    std::optional<agents::WorkerOutcome<RouterOutput>> router_run;
    std::optional<agents::WorkerOutcome<AuditorOutput>> auditor_run;
    const bool run_router = !saved.has("router");
    const bool run_auditor = !saved.has("auditor");
    if (run_router || run_auditor) {
        // One thread for each step that must run. The submitted lambdas capture locals by
        // reference, which depends on both futures being waited on inside this block.
        core::ThreadPool pool((run_router && run_auditor) ? 2 : 1, "phase1");
        std::future<agents::WorkerOutcome<RouterOutput>> router_future;
        std::future<agents::WorkerOutcome<AuditorOutput>> auditor_future;
        if (run_router)
            router_future = pool.submit([&] { return agents::run_as_worker(context, router_step); });
        if (run_auditor)
            auditor_future = pool.submit([&] { return agents::run_as_worker(context, auditor_step); });
        if (run_router) {
            // A worker's failure comes back inside the outcome's error and is raised later by
            // rethrow_if_failed. A successful router result is saved at once.
            router_run = router_future.get();
            if (router_run->value) saved.save("router", router_to_saved(*router_run->value));
        }
        if (run_auditor) auditor_run = auditor_future.get();
    }
    // The pool has finished: the auditor's reading is kept even when the router failed, so a
    // resumed job does not pay for it twice.
    if (auditor_run && auditor_run->value) {
        saved.save("auditor", auditor_run->value->timeline);
        // The jury's warnings go with its reading: a resumed phase takes the reading from its
        // checkpoint and would otherwise lose them.
        if (s.models.auditor_jury) saved.save(JURY_WARNINGS_CHECKPOINT, auditor_run->value->warnings);
    }

    // Everything the workers spent reaches the job thread before any failure is raised: router then
    // auditor, usage first, then prompts, then agent runs.
    if (router_run) llm::merge_thread_usage(router_run->spend.usage);
    if (auditor_run) llm::merge_thread_usage(auditor_run->spend.usage);
    if (router_run) llm::merge_thread_prompts(router_run->spend.prompts);
    if (auditor_run) llm::merge_thread_prompts(auditor_run->spend.prompts);
    if (router_run) llm::merge_thread_agent_runs(router_run->spend.runs);
    if (auditor_run) llm::merge_thread_agent_runs(auditor_run->spend.runs);
    // The router's error is raised before the auditor's, so when both fail only the router's error
    // propagates.
    rethrow_if_failed(router_run);
    rethrow_if_failed(auditor_run);

    // When the router did not run, run_router was false only because has("router") was true, so
    // find is non-null here.
    const RouterOutput route = router_run ? *router_run->value : router_from_saved(*saved.find("router"));
    // A recovered auditor reading starts with empty warnings, which are filled from the jury
    // checkpoint only if that checkpoint is an array.
    AuditorOutput audit = auditor_run ? std::move(*auditor_run->value) : AuditorOutput{saved.text("auditor")};
    if (!auditor_run) {
        if (const core::Json* w = saved.find(JURY_WARNINGS_CHECKPOINT); w && w->is_array())
            audit.warnings = *w;
    }

    // The message reads "Route selected: <category>." with the reasoning appended after a space
    // when there is any.
    std::string route_message = "Route selected: " + std::string(research::to_string(route.first)) + ".";
    if (!route.second.empty()) route_message += " " + route.second;
    report("router", "completed", route_message);
    report("auditor", "completed", "Timeline audit completed.");

    // When the contextualist is skipped, the workflow's context note stands in as the report, so
    // the interrogator and phase 2 still receive text.
    const std::string context_note(s.meta->context_note);
    std::string context_report;
    if (!use_contextualist) {
        context_report = context_note;
        report("contextualist", "skipped", context_note);
    } else if (saved.has("contextualist")) {
        context_report = saved.text("contextualist");
        report("contextualist", "completed", context_note);
    } else {
        report("contextualist", "running", "Collecting historical context.");
        context_report = llm::track_agent_run("contextualist", s.models.contextualist, [&] {
            return agents::run_contextualist(audit.timeline, s.framed_question, s.models.contextualist,
                                             s.language);
        });
        saved.save("contextualist", context_report);
        report("contextualist", "completed", context_note);
    }

    // Without interrogation, the workflow's skipped note becomes the questions text.
    std::string questions(s.meta->interrogation_skipped_note);
    if (interrogate) {
        if (saved.has("interrogator")) {
            questions = saved.text("interrogator");
        } else {
            report("interrogator", "running", "Preparing follow-up questions.");
            questions = llm::track_agent_run("interrogator", s.models.interrogator, [&] {
                return agents::run_interrogator(s.framed_question, audit.timeline, context_report,
                                                s.models.interrogator, s.language);
            });
            saved.save("interrogator", questions);
        }
        report("interrogator", "completed", "Follow-up questions are ready.");
    } else if (s.meta->supports_interrogation) {
        report("interrogator", "skipped", "Interrogation was not requested.");
    }

    research::Phase1Response out;
    out.goal_category = route.first;
    out.auditor_timeline = std::move(audit.timeline);
    out.contextualist_report = std::move(context_report);
    out.interrogator_questions = std::move(questions);
    out.agent_prompts = prompt_log_json();
    out.jury_warnings = std::move(audit.warnings);
    return out;
}

// ---- phase 2 --------------------------------------------------------------------------------------

research::ResearchResponse run_phase2_deep_research(
    const research::ResearchRequest& request, const research::Phase1Response& phase1,
    const std::string& user_answers, const StatusCallback& status, const RecoveredOutputs& recovered,
    const StepCompleteCallback& on_step_complete, const RunEnvironment& environment) {
    const Reporter report(status);
    const Checkpoints saved(recovered, on_step_complete);
    // Not const, because Smart Auto overwrites the sleuth and skeptic models below.
    RunSetup s = resolve(request);

    if (s.tier == SMART_AUTO_TIER) {
        report("auto_difficulty", "running", "Smart Auto: classifying brick-wall difficulty.");
        const std::string classifier(AUTO_DIFFICULTY_CLASSIFIER_MODEL);
        // The classification has no checkpoint, so it runs again on every phase 2 call.
        // Cancellation and BatchPending pass through; any other error gives medium, with the error
        // text as the reasoning. Temperature 0.0 is requested.
        auto [difficulty, reasoning] = llm::track_agent_run("auto_difficulty_classifier", classifier, [&] {
            std::string answer;
            try {
                llm::CallOptions options;
                options.model_name = classifier;
                options.temperature = 0.0;
                answer =
                    llm::call_llm(difficulty_classifier_prompt(s.framed_question, phase1.auditor_timeline,
                                                               phase1.contextualist_report),
                                  options);
            } catch (const core::CancellationError&) {
                throw;
            } catch (const core::BatchPending&) {
                throw;
            } catch (const std::exception& e) {
                return std::pair<std::string, std::string>{"medium",
                                                           std::string("classifier error: ") + e.what()};
            }
            return parse_difficulty_answer(answer);
        });
        // Only the sleuth and skeptic follow the chosen tier; every other step keeps the Smart
        // Auto tier's models.
        const agents::TierModels& chosen = agents::models_for_tier(tier_for_difficulty(difficulty));
        s.models.sleuth = chosen.sleuth;
        s.models.skeptic = chosen.skeptic;
        report("auto_difficulty", "completed", classify_message(difficulty, reasoning));
    }

    // True when both models fall in the same provider family, including two unknown ids. It is
    // passed to both agents and stored as the prefix-cache flag.
    const bool reuse = provider_family(s.models.sleuth) == provider_family(s.models.skeptic);
    const std::string question =
        s.framed_question + "\n\nUser's Answers to Interrogator Questions:\n" + user_answers;

    // The log is reset and phase 1's saved prompts are put back, so the response lists the prompts
    // of both phases.
    llm::reset_prompt_log();
    restore_prompt_log(phase1.agent_prompts);

    research::ResearchResponse out;
    out.goal_category = phase1.goal_category;
    out.auditor_timeline = phase1.auditor_timeline;
    out.contextualist_report = phase1.contextualist_report;
    out.interrogator_questions = phase1.interrogator_questions;
    out.user_answers = user_answers;
    // Data-check-only workflows end here with phase 1's outputs and run no phase 2 agents.
    if (s.workflow == ResearchWorkflowType::DATA_CHECK_ONLY) {
        out.agent_prompts = prompt_log_json();
        return out;
    }

    agents::Phase2Inputs inputs;
    inputs.category = phase1.goal_category;
    inputs.user_input = question;
    inputs.auditor_timeline = phase1.auditor_timeline;
    inputs.contextualist_report = phase1.contextualist_report;
    inputs.sleuth_model = s.models.sleuth;
    inputs.skeptic_model = s.models.skeptic;
    inputs.output_format = s.output_format;
    inputs.prior_research = s.prior_research;
    // The brick type's focus text, trimmed, or empty when the brick type has none. Only the
    // skeptic receives it.
    inputs.focus_brief =
        std::string(core::utf8::trim(research::focus_for_brick_type(request.brick_type).value_or("")));
    inputs.prefix_cache_reusable = reuse;
    inputs.output_language = s.language;

    // Sleuth.
    std::string hypotheses;
    // Each step below follows the same pattern: a checkpoint is reused without calling the model,
    // otherwise the step runs and its output is saved before the completed report.
    if (saved.has("sleuth")) {
        hypotheses = saved.text("sleuth");
        report("sleuth", "completed", "Research hypotheses recovered.");
    } else {
        report("sleuth", "running", "Generating research hypotheses.");
        hypotheses = llm::track_agent_run("sleuth", s.models.sleuth, [&] {
            return agents::run_sleuth(inputs.category, question, inputs.auditor_timeline,
                                      inputs.contextualist_report, s.models.sleuth, s.output_format,
                                      s.prior_research, reuse, s.language);
        });
        saved.save("sleuth", hypotheses);
        report("sleuth", "completed", "Research hypotheses generated.");
    }

    // Skeptic, with the refinement pass right after a review that actually ran.
    std::string review = hypotheses;
    // Without a skeptic, the hypotheses themselves flow on as the review into link repair and
    // every later step.
    if (s.meta->use_skeptic) {
        if (saved.has("skeptic")) {
            review = saved.text("skeptic");
            report("skeptic", "completed", "Peer review recovered from previous run.");
        } else if (saved.has(provider_batch::SKEPTIC_BATCH_CHECKPOINT)) {
            // A review that came back from a provider queue has not yet had the look a live review
            // gets right after it is written: give it that look once, then keep the result.
            review = saved.text(provider_batch::SKEPTIC_BATCH_CHECKPOINT);
            // The refined review is saved under "skeptic", so the next resume takes the first
            // branch and does not refine again.
            report("skeptic", "completed", "Peer review and prioritization completed.");
            review = agents::refine_review_if_all_weak(inputs, review, report.callback());
            saved.save("skeptic", review);
        } else {
            report("skeptic", "running", "Reviewing hypotheses and task priorities.");
            review = llm::track_agent_run("skeptic", s.models.skeptic, [&] {
                return agents::run_skeptic(question, hypotheses, s.models.skeptic, s.output_format,
                                           s.prior_research, inputs.auditor_timeline, inputs.focus_brief,
                                           reuse, s.language);
            });
            report("skeptic", "completed", "Peer review and prioritization completed.");
            review = agents::refine_review_if_all_weak(inputs, review, report.callback());
            saved.save("skeptic", review);
        }
    }

    // Link repair.
    if (saved.has("link_tester")) {
        // Link repair runs for every workflow that gets this far, whether or not a skeptic ran.
        review = saved.text("link_tester");
        report("link_tester", "completed", "Output links recovered from previous run.");
    } else {
        report("link_tester", "running", "Checking and fixing output links.");
        review = llm::track_agent_run("link_tester", s.models.link_tester, [&] {
            return link_tester::check_and_fix_links(review, s.models.link_tester);
        });
        saved.save("link_tester", review);
    }
    report("link_tester", "completed", "Output links verified.");

    // Task cards: positions are marked only on the cards of the text the tasks came from. The
    // sleuth's unreviewed cards stand in only when the review was read and holds none; a review
    // that could not be read leaves no tasks (its cards would be paired with the wrong ones).
    core::Json tasks = core::Json::array();
    try {
        // The annotated text replaces the review only when tasks were found and the text actually
        // differs from it.
        research_tasks::Annotated annotated = research_tasks::extract_and_annotate(review, s.output_format);
        std::vector<research_tasks::TaskRecord> records = std::move(annotated.tasks);
        if (records.empty() && annotated.error.empty() && !core::utf8::trim(hypotheses).empty()) {
            records = research_tasks::extract_and_classify(hypotheses, s.output_format);
        } else if (!records.empty() && !annotated.text.empty() && annotated.text != review) {
            review = std::move(annotated.text);
        }
        for (const auto& t : records) tasks.push_back(research_tasks::to_json(t));
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("[pipeline] task extraction failed: {}", e.what());
        // Clears any cards pushed before the failure, so the response never holds a partial list.
        tasks = core::Json::array();
    }

    // Public sources and the synthesis, only for workflows with a peer review.
    core::Json findings = core::Json::array();
    std::string summary;
    if (s.meta->use_skeptic) {
        // A recovered checkpoint that is not an array leaves the findings empty.
        if (saved.has("web_research")) {
            const core::Json* v = saved.find("web_research");
            if (v->is_array()) findings = *v;
            report("web_research", "completed",
                   "Public-source pass recovered (" + std::to_string(findings.size()) + " finding(s)).");
        } else {
            report("web_research", "running", "Searching public sources for supporting records.");
            // The search model is chosen in this order: the link tester's model, then the
            // router's, then the fixed fallback.
            std::string model = s.models.link_tester;
            if (model.empty()) model = s.models.router;
            if (model.empty()) model = FALLBACK_WEB_MODEL;
            // Failures other than cancellation and BatchPending are logged and leave an empty
            // list. That empty list is still saved, so a resumed job does not repeat the search.
            try {
                auto found = llm::track_agent_run("web_research", model, [&] {
                    return web_research::run_web_research(question, review, model);
                });
                for (auto& f : found) findings.push_back(std::move(f));
            } catch (const core::CancellationError&) {
                throw;
            } catch (const core::BatchPending&) {
                throw;
            } catch (const std::exception& e) {
                log()->warn("[pipeline] web research failed: {}", e.what());
                findings = core::Json::array();
            }
            saved.save("web_research", findings);
            report("web_research", "completed",
                   "Public-source pass returned " + std::to_string(findings.size()) + " finding(s).");
        }

        if (saved.has("synthesis")) {
            summary = saved.text("synthesis");
            report("synthesis", "completed", "Priority action plan recovered.");
        } else {
            report("synthesis", "running", "Distilling top priority actions.");
            std::string input = review;
            // The formatted findings are appended after a blank line only when there are any.
            const std::string block = format_web_findings_for_synthesis(findings);
            if (!block.empty()) input += "\n\n" + block;
            summary = llm::track_agent_run("synthesis", s.models.synthesis, [&] {
                return agents::run_synthesis(question, input, s.models.synthesis, phase1.auditor_timeline,
                                             s.language);
            });
            saved.save("synthesis", summary);
            report("synthesis", "completed", "Priority action plan ready.");
        }
    }

    // Warnings: the jury's first, then verification's.
    core::Json warnings = phase1.jury_warnings.is_array() ? phase1.jury_warnings : core::Json::array();
    // Verification has no checkpoint and runs on every call, using the untrimmed family data and
    // the final review. A failure loses only its warnings, while cancellation passes through.
    try {
        verification::VerificationResult checked = verification::run_all_verification_passes(
            request.family_data_text(), phase1.auditor_timeline, review, environment.db_path);
        // Kept in a variable: a range over a member of a temporary would outlive the temporary.
        const core::Json checked_warnings = verification::to_json(checked.warnings);
        for (const auto& w : checked_warnings) warnings.push_back(w);
        // The annotated review replaces the review only when it is non-empty and differs from it.
        if (!checked.skeptic_review_annotated.empty() && checked.skeptic_review_annotated != review) {
            review = std::move(checked.skeptic_review_annotated);
        }
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("[pipeline] verification failed: {}", e.what());
    }

    // The review returned here may have been replaced by link repair, task annotation and
    // verification, in that order.
    out.sleuth_hypotheses = std::move(hypotheses);
    out.skeptic_review = std::move(review);
    out.synthesis_summary = std::move(summary);
    out.web_findings = std::move(findings);
    out.research_tasks = std::move(tasks);
    out.agent_prompts = prompt_log_json();
    out.verification_warnings = std::move(warnings);
    return out;
}

}  // namespace orchestrator
