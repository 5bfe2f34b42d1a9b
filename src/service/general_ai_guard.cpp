// service/general_ai_guard.cpp — the relay's rate window and budget reservations.
#include "service/general_ai_guard.h"

#include <algorithm>
#include <string_view>

#include "llm/pricing.h"

namespace service {

namespace {

// The system text, the message framing and the provider's own overhead, in tokens.
constexpr long long FRAMING_TOKENS = 256;

}  // namespace

double general_ai_reservation_usd(const std::string& model, std::size_t prompt_code_points, int max_tokens) {
    // Drops any suffix after the first colon, so "gpt-5.4:medium" is priced as "gpt-5.4". With no
    // colon, find returns npos and the whole id is kept.
    const std::string_view id = std::string_view(model).substr(0, model.find(':'));
    // Integer division, then framing: 900 code points give 300 + 256 = 556 prompt tokens.
    const long long prompt_tokens = static_cast<long long>(prompt_code_points / 3) + FRAMING_TOKENS;
    // A negative output limit is priced as zero output tokens.
    return llm::estimate_call_cost(id, prompt_tokens, std::max(max_tokens, 0));
}

struct GeneralAiGuard::BudgetHold::Account {
    std::mutex mu;
    double reserved = 0.0;
};

GeneralAiGuard::BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : account_(std::move(other.account_)), amount_(other.amount_) {
    // Leaves the source empty so its destructor gives nothing back.
    other.account_.reset();
}

GeneralAiGuard::BudgetHold& GeneralAiGuard::BudgetHold::operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
        // Gives back this hold's own reservation first, so it isn't lost when overwritten.
        release();
        account_ = std::move(other.account_);
        amount_ = other.amount_;
        other.account_.reset();
    }
    return *this;
}

void GeneralAiGuard::BudgetHold::release() {
    if (!account_) return;
    {
        std::lock_guard<std::mutex> lock(account_->mu);
        // Clamped so the account's reservation never goes below zero.
        account_->reserved = std::max(0.0, account_->reserved - amount_);
    }
    // Emptying the hold makes a second release, including the destructor's, do nothing.
    account_.reset();
}

bool GeneralAiGuard::rate_exceeded(std::int64_t user_id, int limit) {
    return rate_.rate_exceeded(std::to_string(user_id), std::max(limit, 1), 60.0);
}

std::shared_ptr<GeneralAiGuard::BudgetHold::Account> GeneralAiGuard::account(std::int64_t user_id) {
    std::lock_guard<std::mutex> lock(accounts_mu_);
    auto& slot = accounts_[user_id];
    if (!slot) slot = std::make_shared<BudgetHold::Account>();
    return slot;
}

GeneralAiGuard::BudgetDecision GeneralAiGuard::check_budget(std::int64_t user_id, double budget_usd,
                                                            double reserve_usd,
                                                            const std::function<double()>& metered_spend) {
    auto acc = account(user_id);
    // The lock is held across metered_spend, so concurrent checks of one account run one at a time
    // and each sees the others' reservations.
    std::lock_guard<std::mutex> lock(acc->mu);
    BudgetDecision decision;
    decision.metered_spend_usd = metered_spend();
    decision.reserved_usd = acc->reserved;
    // Refused once spend plus reservations reaches the budget: a spend of 0.70 plus 0.30 reserved
    // against 1.00 is refused, leaving allowed false and the hold empty.
    if (decision.metered_spend_usd + decision.reserved_usd >= budget_usd) return decision;
    const double amount = std::max(reserve_usd, 0.0);
    acc->reserved += amount;
    decision.allowed = true;
    decision.hold = BudgetHold(acc, amount);
    return decision;
}

double GeneralAiGuard::reserved_usd(std::int64_t user_id) {
    auto acc = account(user_id);
    std::lock_guard<std::mutex> lock(acc->mu);
    return acc->reserved;
}

}  // namespace service
