// agents/auditor_jury.cpp — running the jury and comparing its readings.
#include "agents/auditor_jury.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/worker.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "llm/usage.h"
#include "prompts/prompts.h"

namespace agents {

namespace {

// Caps the place text placed in a single-model warning's snippet.
constexpr std::size_t SNIPPET_MAX_CHARS = 200;
// Caps a member's failure message in the operator log.
constexpr std::size_t LOGGED_ERROR_CHARS = 300;

std::shared_ptr<spdlog::logger> log() {
    return core::logger("agents");
}

// Converts a ratio to a whole percentage: 0.125 gives 12 and 0.375 gives 38.
int percent(double ratio) {
    // Halves go to the even neighbour, as the report's other percentages do.
    return static_cast<int>(std::nearbyint(ratio * 100.0));
}

// Shared strings over all distinct strings: {x, y} against {y, z} has 1 common of 3, giving 0.333.
// Two empty sets count as identical rather than dividing by zero.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() && b.empty()) return 1.0;
    std::size_t common = 0;
    for (const auto& s : a) common += b.count(s);
    return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// The kind of a member's failure for the operator's log: the provider's error kind when the
// failure carries one, else the kind of the failure itself.
std::string error_kind(const std::exception& e) {
    // A provider error reports its own kind and is checked first, before any nested cause.
    if (const auto* provider = dynamic_cast<const llm::ProviderError*>(&e)) return provider->kind();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        // A nested cause is classified recursively and wins over the outer exception's type.
        const std::string kind = error_kind(inner);
        // A nested kind of "Error" says nothing specific, so the outer exception's own type gets
        // its turn.
        if (kind != "Error") return kind;
    } catch (...) {
    }
    // The first matching type in this order wins; anything else is plain "Error".
    if (dynamic_cast<const AgentAnswerError*>(&e)) return "EmptyAnswer";
    if (dynamic_cast<const prompts::TemplateNotFound*>(&e)) return "TemplateNotFound";
    if (dynamic_cast<const prompts::PromptTooLarge*>(&e)) return "PromptTooLarge";
    if (dynamic_cast<const core::CancellationError*>(&e)) return "CancellationError";
    if (dynamic_cast<const core::UserFacingError*>(&e)) return "UserFacingError";
    return "Error";
}

// A failure that is not a std::exception keeps the "Error" kind and "unknown error" text.
void log_member_failure(const std::string& model, const std::exception_ptr& error) {
    std::string kind = "Error";
    std::string text = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        kind = error_kind(e);
        text = e.what();
    } catch (...) {
    }
    log()->warn("[auditor-jury] member {} failed: {}: {}", short_model_label(model), kind,
                core::utf8::cut(text, LOGGED_ERROR_CHARS));
}

// Tells a member queued with the provider apart from one that failed: only core::BatchPending
// gives true.
bool is_batch_pending(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::BatchPending&) {
        return true;
    } catch (...) {
        return false;
    }
}

WarningRecord degraded_single(std::size_t failed) {
    // Counts the one reading that finished plus the failed ones: failed = 2 gives "3 separate
    // times" and "2 of the 3".
    const std::size_t total = 1 + failed;
    return {"auditor-jury-degraded",
            fmt::format(
                "This run normally reads the family file {} separate times and cross-checks the readings "
                "against each other, but {} of the {} readings could not be completed. The timeline below "
                "comes from a single reading with no cross-check \xE2\x80\x94 double-check any place names "
                "that look unfamiliar.",
                total, failed, total),
            "", "warning"};
}

}  // namespace

// Serialises the four fields under keys of the same names.
core::Json to_json(const WarningRecord& w) {
    return core::Json{
        {"kind", w.kind}, {"message", w.message}, {"snippet", w.snippet}, {"severity", w.severity}};
}

core::Json to_json(const std::vector<WarningRecord>& warnings) {
    core::Json out = core::Json::array();
    for (const auto& w : warnings) out.push_back(to_json(w));
    return out;
}

std::string short_model_label(std::string_view model_id) {
    // The id is cut at its first colon, then a final hyphen followed by eight digits is dropped:
    // "abc-12345678:x" becomes "abc-12345678", then "abc". An id starting with a colon ends up
    // empty and reads "unknown".
    std::string_view id = model_id.substr(0, model_id.find(':'));
    if (id.size() >= 9 && id[id.size() - 9] == '-' &&
        std::all_of(id.end() - 8, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        id.remove_suffix(9);
    }
    return id.empty() ? "unknown" : std::string(id);
}

// Being built from the short label, two ids differing only in the colon part or the digit suffix
// get the same key.
std::string jury_step_key(std::string_view model_id) {
    return "auditor_jury_" + short_model_label(model_id);
}

std::set<std::string> verbatim_place_set(std::string_view reading) {
    // The patterns are static, so they are compiled once and shared by every call.
    static const core::Regex section_open(
        R"(<section\b[^>]*?\bdata-auditor-frame\s*=\s*["']verbatim-places["'][^>]*>)", core::Regex::ICASE);
    static const core::Regex section_close(R"(</section\s*>)", core::Regex::ICASE);
    // An item ends at its closing tag, at the next item (the closing tag is optional in HTML) or at the end.
    static const core::Regex item(R"(<li\b[^>]*>(.*?)(?=</li\s*>|<li\b|\z))",
                                  core::Regex::ICASE | core::Regex::DOTALL);
    static const core::Regex tag(R"(<[^>]*>)");
    static const core::Regex space(R"(\s+)");

    std::set<std::string> places;
    // Only the first matching section is read.
    const auto open = section_open.search(reading);
    if (!open) return places;
    std::string_view content = reading.substr(open->end);
    // Without a closing tag the section runs to the end of the reading.
    if (const auto close = section_close.search(content)) content = content.substr(0, close->start);
    for (const auto& m : item.find_all(content)) {
        // Tags become blanks rather than vanishing, so "Oak<br>Hill" reads "oak hill", not
        // "oakhill".
        const std::string flat = space.replace(tag.replace(m[1], " "), " ");
        std::string place = core::utf8::lower(core::utf8::trim(flat));
        // Items that are empty after flattening are dropped, and the set merges repeats within one
        // reading.
        if (!place.empty()) places.insert(std::move(place));
    }
    return places;
}

std::vector<WarningRecord> compare_jury_readings(
    const std::vector<std::pair<std::string, std::string>>& readings, std::size_t failed) {
    std::vector<WarningRecord> warnings;
    const std::size_t n = readings.size();
    // No readings give no warnings; one reading cannot be compared, so at most the degraded
    // warning is given.
    if (n == 0) return warnings;
    if (n == 1) {
        if (failed > 0) warnings.push_back(degraded_single(failed));
        return warnings;
    }
    if (failed > 0) {
        // The members that ran are those that finished plus those that failed: 3 readings and 1
        // failure give "1 of the 4".
        const std::size_t total = n + failed;
        warnings.push_back(
            {"auditor-jury-degraded",
             fmt::format(
                 "{} of the {} cross-checking readings could not be completed, so this run compared {} "
                 "readings instead of {}. The checks below still apply \xE2\x80\x94 they just draw on fewer "
                 "readings than usual.",
                 failed, total, n, total),
             "", "warning"});
    }

    std::vector<std::set<std::string>> sets;
    for (const auto& [model, text] : readings) sets.push_back(verbatim_place_set(text));
    // Scoring stops if any reading lists no places; this also keeps listed_by non-empty, so the
    // division that follows never divides by zero.
    const bool comparable = std::none_of(sets.begin(), sets.end(), [](const auto& s) { return s.empty(); });
    if (!comparable) {
        warnings.push_back(
            {"auditor-jury-not-scored",
             "The cross-check could not be scored this time: at least one of the readings did not list "
             "the original place spellings, so there was nothing to compare them on. The timeline "
             "itself is unaffected \xE2\x80\x94 this only means the extra place-name check was skipped.",
             "", "info"});
        return warnings;
    }

    // How many readings list each string.
    std::map<std::string, std::size_t> listed_by;
    // A reading adds at most one to each place, since each set holds a place once.
    for (const auto& s : sets)
        for (const auto& place : s) ++listed_by[place];

    std::size_t in_all = 0;
    for (const auto& [place, count] : listed_by) in_all += count == n ? 1 : 0;
    // The share of all distinct places that every reading lists: with 3 readings, 10 distinct
    // places and 8 listed by all, agreement is 0.8, below 0.85, so the divergence warning is
    // given.
    const double agreement = static_cast<double>(in_all) / static_cast<double>(listed_by.size());
    if (agreement < JURY_AGREEMENT_THRESHOLD) {
        // `worst` is the largest count of places that only one reading lists, taken over all
        // readings.
        std::size_t worst = 0;
        for (const auto& s : sets) {
            const auto own = static_cast<std::size_t>(std::count_if(
                s.begin(), s.end(), [&](const std::string& place) { return listed_by[place] == 1; }));
            worst = std::max(worst, own);
        }
        warnings.push_back(
            {"auditor-jury-verbatim-divergence",
             fmt::format(
                 "The cross-checking readings do not fully agree on the original place spellings (only {}% "
                 "match): one reading includes {} place string(s) the others did not find. This usually "
                 "means "
                 "a place name was misread or invented \xE2\x80\x94 compare the timeline's place names "
                 "against "
                 "your own records before trusting the interpretations.",
                 percent(agreement), worst),
             "", "high"});
    }

    // Each place listed by exactly one reading is paired with that reading's model id.
    std::vector<std::pair<std::string, std::string>> singles;  // (place, model)
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& place : sets[i]) {
            if (listed_by[place] == 1) singles.emplace_back(place, readings[i].first);
        }
    }
    // Sorting by place, then model, keeps the warnings in the same order whatever order the
    // readings were stored in.
    std::sort(singles.begin(), singles.end());
    // At most JURY_MAX_SINGLE_MODEL_WARNINGS places get their own warning; the rest are only
    // counted below.
    for (std::size_t i = 0; i < singles.size() && i < JURY_MAX_SINGLE_MODEL_WARNINGS; ++i) {
        const std::string& place = singles[i].first;
        warnings.push_back(
            {"auditor-jury-single-model",
             fmt::format(
                 "Only one of the {} cross-checking readings mentions the place name \"{}\" \xE2\x80\x94 the "
                 "other {} did not. This is the pattern that appears when a regional code is misread or a "
                 "place name is invented. Check that this place really appears in your family file before "
                 "researching there.",
                 n, core::utf8::title(place), n - 1),
             core::utf8::cut(place, SNIPPET_MAX_CHARS), "warning"});
    }
    if (singles.size() > JURY_MAX_SINGLE_MODEL_WARNINGS) {
        warnings.push_back(
            {"auditor-jury-many-divergences",
             fmt::format("{} more place name(s) were flagged the same way but are not listed here "
                         "\xE2\x80\x94 see the overall agreement score for the full picture.",
                         singles.size() - JURY_MAX_SINGLE_MODEL_WARNINGS),
             "", "info"});
    }

    // Mean pairwise similarity, pairs taken in ascending model id.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Fixing the order of the pairs fixes the order of the floating-point sum, so the score does
    // not depend on which reading finished first.
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return readings[a].first < readings[b].first; });
    double sum = 0.0;
    std::size_t pairs = 0;
    // Every unordered pair is taken once: 3 readings give 3 pairs, 4 give 6.
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            sum += jaccard(sets[order[a]], sets[order[b]]);
            ++pairs;
        }
    }
    const double overall = pairs == 0 ? 1.0 : sum / static_cast<double>(pairs);
    // At 0.85 or more the score is "info", from 0.65 up to 0.85 "warning", below 0.65 it stays
    // "high".
    std::string severity = "high";
    std::string verdict =
        "LOW agreement \xE2\x80\x94 the file may be ambiguous or one reading is wrong. Treat the timeline's "
        "place-name "
        "interpretations as tentative until you've confirmed the original entries yourself.";
    if (overall >= JURY_AGREEMENT_THRESHOLD) {
        severity = "info";
        verdict = "High agreement \xE2\x80\x94 the file was read consistently.";
    } else if (overall >= JURY_MODERATE_THRESHOLD) {
        severity = "warning";
        verdict = "Moderate agreement \xE2\x80\x94 review the flagged place names in this list.";
    }
    // The agreement score is always the last warning of a scored comparison.
    warnings.push_back(
        {"auditor-jury-agreement",
         fmt::format("Cross-check agreement: {}% ({} independent readings of the family file were "
                     "compared on place names). {}",
                     percent(overall), n, verdict),
         "", severity});
    return warnings;
}

JuryResult run_auditor_jury(const std::string& user_input, const std::string& family_data,
                            const std::vector<std::string>& model_names, const RecoveredOutputs& recovered,
                            const StepCompleteCallback& on_step_complete) {
    // Each pair of members is compared once; "abc-12345678" and "abc" clash, since both label as
    // "abc".
    if (model_names.empty())
        throw core::InvalidArgument("run_auditor_jury called with empty model_names list");
    // Two members with one label would share one checkpoint, one cost record and one batch stage.
    for (std::size_t i = 0; i < model_names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (short_model_label(model_names[i]) == short_model_label(model_names[j])) {
                throw core::InvalidArgument(
                    fmt::format("Auditor jury members {} and {} share the label \"{}\"; every member needs a "
                                "different model.",
                                model_names[j], model_names[i], short_model_label(model_names[i])));
            }
        }
    }
    // A single model skips checkpoints, the pool and the comparison, and returns no warnings.
    if (model_names.size() == 1) {
        const std::string& model = model_names.front();
        std::string timeline = llm::track_agent_run(
            "auditor", model, [&] { return run_auditor(user_input, family_data, model); });
        return {std::move(timeline), {}};
    }

    const std::size_t n = model_names.size();
    // Readings are indexed by position in model_names; `stored` keeps the order they arrived in,
    // saved ones first.
    std::vector<std::optional<std::string>> readings(n);
    std::vector<std::size_t> stored;  // indices in the order their readings were stored
    std::vector<std::size_t> to_run;
    for (std::size_t i = 0; i < n; ++i) {
        const auto saved = recovered.find(jury_step_key(model_names[i]));
        // A saved output counts only when it is a non-empty string; anything else makes the member
        // run again.
        if (saved != recovered.end() && saved->second.is_string() &&
            !saved->second.get<std::string>().empty()) {
            readings[i] = saved->second.get<std::string>();
            stored.push_back(i);
        } else {
            to_run.push_back(i);
        }
    }
    if (!stored.empty())
        log()->info("Jury: {} member reading(s) taken from the saved checkpoints.", stored.size());

    std::vector<std::exception_ptr> errors;
    std::vector<std::exception_ptr> pending;
    if (!to_run.empty()) {
        // The context is captured on the calling thread and handed to each worker.
        const llm::WorkerContext context = llm::capture_worker_context();
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<std::size_t, WorkerOutcome<std::string>>> finished;
        // One thread per member still to run, so all of them run at once.
        core::ThreadPool pool(to_run.size(), "auditor-jury");
        for (const std::size_t i : to_run) {
            // Locals are captured by reference, while `i` is taken by value since the loop
            // variable moves on.
            pool.post([&, i] {
                const std::string& model = model_names[i];
                auto outcome = run_as_worker(context, [&] {
                    return llm::track_agent_run(jury_step_key(model), model,
                                                [&] { return run_auditor(user_input, family_data, model); });
                });
                // The outcome is appended under the mutex, then the waiting thread is woken.
                std::lock_guard lock(mu);
                finished.emplace_back(i, std::move(outcome));
                cv.notify_one();
            });
        }
        // Take the members as they complete; merging happens on this thread only.
        for (std::size_t taken = 0; taken < to_run.size(); ++taken) {
            // The loop takes exactly one outcome per posted job, so every worker has reported
            // before the stage goes on.
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return !finished.empty(); });
            auto [i, outcome] = std::move(finished.front());
            finished.pop_front();
            // The lock is released before merging and saving, so workers can append while this
            // thread works.
            lock.unlock();

            // A failed member's spend stays on the run's bill too: the provider charged for it.
            outcome.spend.merge_into_current_thread();
            if (outcome.value) {
                readings[i] = std::move(*outcome.value);
                stored.push_back(i);
                if (on_step_complete) {
                    try {
                        // A failed save is only logged; the reading stays in use for this run.
                        on_step_complete(jury_step_key(model_names[i]), *readings[i]);
                    } catch (const std::exception& e) {
                        log()->warn("[auditor-jury] saving member {} failed: {}",
                                    short_model_label(model_names[i]), e.what());
                    }
                }
            } else if (is_batch_pending(outcome.error)) {
                // A queued member is neither logged as a failure nor counted among the failed
                // members.
                pending.push_back(outcome.error);
            } else {
                log_member_failure(model_names[i], outcome.error);
                errors.push_back(outcome.error);
            }
        }
    }

    if (!pending.empty()) {
        log()->info(
            "Jury: {} member(s) queued with the AI service, {} already in hand \xE2\x80\x94 suspending the "
            "stage.",
            pending.size(), stored.size());
        // Raised only after every member reported, so readings that finished were already saved
        // and come back through `recovered` when the stage resumes.
        std::rethrow_exception(pending.front());
    }
    // No reading and nothing pending means every member failed; the first failure in completion
    // order is raised.
    if (stored.empty()) std::rethrow_exception(errors.front());

    std::vector<std::pair<std::string, std::string>> in_order;
    // Pairs follow arrival order: saved readings first, then members in the order they completed.
    for (const std::size_t i : stored) in_order.emplace_back(model_names[i], *readings[i]);
    JuryResult result;
    // The timeline is the first reading in model_names order, so the first listed model's reading
    // unless that member failed.
    for (std::size_t i = 0; i < n; ++i) {
        if (readings[i]) {
            result.timeline = *readings[i];
            break;
        }
    }
    // Only real failures count as failed members here; pending members have already ended the call
    // above.
    result.warnings = compare_jury_readings(in_order, errors.size());
    return result;
}

}  // namespace agents
