// service/general_ai_guard.h — the in-memory guards of the general AI relay: each account's rate
// window and the share of its daily budget that calls under way have reserved.
//
// The budget check reads the day's metered spend, but a call is metered only once the model has
// answered; many calls started at once would all see the same spend and all pass. So the check
// also counts what calls under way may still cost: under the account's lock it compares the
// metered spend plus the reservations with the budget and, when the call may go, reserves the most
// it can cost. The reservation is given back (the hold is dropped) after the call's own metering
// row is written, so the spend is never counted as lower than it is. Both guards live in this
// process only; a restart clears them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/rate_limit.h"

namespace service {

// Rough upper bound of a relay call's cost in US dollars: the prompt's code points at three per
// token plus the provider's framing and system text, and the whole output limit, at the model's
// price (the part of the id before its first colon).
double general_ai_reservation_usd(const std::string& model, std::size_t prompt_code_points, int max_tokens);

class GeneralAiGuard {
  public:
    // A reservation of budget for one call; given back when the hold is dropped.
    class BudgetHold {
      public:
        BudgetHold() = default;
        BudgetHold(BudgetHold&& other) noexcept;
        BudgetHold& operator=(BudgetHold&& other) noexcept;
        BudgetHold(const BudgetHold&) = delete;
        BudgetHold& operator=(const BudgetHold&) = delete;
        ~BudgetHold() { release(); }
        void release();

      private:
        friend class GeneralAiGuard;
        struct Account;
        BudgetHold(std::shared_ptr<Account> account, double amount)
            : account_(std::move(account)), amount_(amount) {}
        std::shared_ptr<Account> account_;
        double amount_ = 0.0;
    };

    struct BudgetDecision {
        bool allowed = false;
        double metered_spend_usd = 0.0;  // the day's metered spend read under the lock
        double reserved_usd = 0.0;       // what other calls under way had reserved
        BudgetHold hold;                 // set when allowed
    };

    // The rate window: drops the account's calls older than 60 seconds; true (refused) when
    // `limit` (at least 1) remain, otherwise records this call and returns false.
    bool rate_exceeded(std::int64_t user_id, int limit);

    // Under the account's lock: reads the metered spend, refuses when it plus the reservations of
    // calls under way reaches the budget, otherwise reserves `reserve_usd` for this call.
    BudgetDecision check_budget(std::int64_t user_id, double budget_usd, double reserve_usd,
                                const std::function<double()>& metered_spend);

    // What the account's calls under way have reserved right now.
    double reserved_usd(std::int64_t user_id);

  private:
    std::shared_ptr<BudgetHold::Account> account(std::int64_t user_id);

    RateLimiter rate_;
    std::mutex accounts_mu_;
    std::map<std::int64_t, std::shared_ptr<BudgetHold::Account>> accounts_;
};

}  // namespace service
