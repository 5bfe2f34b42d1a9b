// findings/verification_tasks.cpp — more than one task card under one hypothesis.
#include <map>

#include "core/utf8.h"
#include "findings/research_tasks.h"
#include "findings/verification.h"
#include "findings/verification_text.h"

namespace verification {

// Flags hypotheses that carry more than one task card. The review overload extracts task records
// from the review's HTML and passes them to the record overload. That overload counts cards per
// upper-cased hypothesis id and emits one warning for each id counted two or more times.
std::vector<Warning> check_one_task_per_hypothesis(std::string_view review) {
    return check_one_task_per_hypothesis(research_tasks::extract_tasks_from_html(review));
}

std::vector<Warning> check_one_task_per_hypothesis(const std::vector<research_tasks::TaskRecord>& tasks) {
    std::vector<Warning> warnings;
    std::map<std::string, int> per_hypothesis;
    for (const auto& task : tasks) {
        // Cards without a hypothesis id are not counted at all.
        if (task.hypothesis_id.empty()) continue;
        // Upper-casing makes ids that differ only in case count as one hypothesis, so "h1" and
        // "H1" add up to 2 under "H1".
        ++per_hypothesis[core::utf8::upper(task.hypothesis_id)];
    }
    // std::map visits its keys in sorted order, so the warnings come out ordered by upper-cased
    // hypothesis id rather than by card order.
    for (const auto& [hyp, n] : per_hypothesis) {
        if (n <= 1) continue;
        const std::string count = std::to_string(n);
        warnings.push_back(
            {"multiple-tasks-per-hypothesis",
             hyp + " carries " + count +
                 " task cards — the plan format expects exactly one task per hypothesis (extra "
                 "searches should be their own hypotheses).",
             hyp + ": " + count + " task cards", "warning"});
    }
    return warnings;
}

}  // namespace verification
