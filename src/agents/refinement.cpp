// agents/refinement.cpp — the second attempt when the skeptic rated every hypothesis weak.
#include <string>

#include "agents/agents.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "llm/usage.h"

namespace agents {

namespace {

// Inserted between the user's question and the first review when the sleuth is rerun. Only the
// sleuth sees them.
constexpr std::string_view FEEDBACK_HEADING = "PRIOR ATTEMPT FEEDBACK (from Skeptic):";
constexpr std::string_view FEEDBACK_SENTENCE =
    "Every hypothesis I generated in the first pass came back rated Low confidence. The reviewer's specific "
    "concerns are below. Generate a DIFFERENT set of hypotheses that addresses these weaknesses \xE2\x80\x94 "
    "do "
    "NOT repeat the same hypotheses.";

}  // namespace

// Each match yields one verdict, lowercased and cut at the first blank or punctuation mark.
// Example: "<strong>Confidence:</strong> Low." gives "low", "Confidence: Low to moderate" gives
// "low", and "Confidence: 80%" gives "" because digits are not captured.
std::vector<std::string> confidence_verdicts(std::string_view review) {
    // "Confidence" then either "</strong>" (an optional colon before it) or a colon; the verdict is
    // the run of letters, hyphens and blanks after it.
    static const core::Regex pattern(R"(Confidence(?:\s*:?\s*</strong>\s*|\s*:\s*)([\p{L}\- \t]*))",
                                     core::Regex::ICASE);
    std::vector<std::string> verdicts;
    for (const auto& m : pattern.find_all(review)) {
        std::string verdict = core::utf8::lower(core::utf8::trim(m[1]));
        const std::size_t cut = verdict.find_first_of(" \t\n\r\f\v.,;:");
        if (cut != std::string::npos) verdict.resize(cut);
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

// Needs at least two verdicts, each exactly "low". A single Low verdict, a review with no matches,
// or an empty verdict from a numeric rating never triggers refinement.
bool all_hypotheses_weak(std::string_view review) {
    const auto verdicts = confidence_verdicts(review);
    if (verdicts.size() < 2) return false;
    for (const auto& v : verdicts) {
        if (v != "low") return false;
    }
    return true;
}

// Returns first_review unchanged unless every verdict is weak. Otherwise it reruns the sleuth with
// the feedback, reviews the new hypotheses, and returns both reviews joined by REFINEMENT_DIVIDER.
std::string refine_review_if_all_weak(const Phase2Inputs& in, const std::string& first_review,
                                      const StatusCallback& status) {
    if (!all_hypotheses_weak(first_review)) return first_review;
    // A null callback is skipped. Exceptions derived from std::exception are logged and swallowed,
    // so a failing status report does not end the refinement.
    auto report = [&](const char* state, std::string_view message) {
        if (!status) return;
        try {
            status("sleuth", state, std::string(message));
        } catch (const std::exception& e) {
            core::logger("agents")->warn("[refinement] status report failed: {}", e.what());
        }
    };
    report("running", REFINEMENT_RUNNING_MESSAGE);
    try {
        // The question carries the whole first review as feedback. The second skeptic call gets
        // the original in.user_input, not this question.
        std::string question = in.user_input;
        question.append("\n\n").append(FEEDBACK_HEADING).append("\n").append(FEEDBACK_SENTENCE);
        question.append("\n\n").append(first_review);
        const std::string hypotheses = llm::track_agent_run("sleuth_refinement", in.sleuth_model, [&] {
            return run_sleuth(in.category, question, in.auditor_timeline, in.contextualist_report,
                              in.sleuth_model, in.output_format, in.prior_research, in.prefix_cache_reusable,
                              in.output_language);
        });
        const std::string second_review = llm::track_agent_run("skeptic_refinement", in.skeptic_model, [&] {
            return run_skeptic(in.user_input, hypotheses, in.skeptic_model, in.output_format,
                               in.prior_research, in.auditor_timeline, in.focus_brief,
                               in.prefix_cache_reusable, in.output_language);
        });
        report("completed", REFINEMENT_DONE_MESSAGE);
        return first_review + std::string(REFINEMENT_DIVIDER) + second_review;
    } catch (const core::BatchPending&) {
        throw;
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // Any other failure logs the message, shortened by core::utf8::cut, and keeps the first
        // review.
        core::logger("agents")->warn("[refinement] the refinement pass failed, keeping the first review: {}",
                                     core::utf8::cut(e.what(), 300));
        // The step was reported running again; leave it finished, with the first pass's message.
        report("completed", "Research hypotheses generated.");
        return first_review;
    }
}

}  // namespace agents
