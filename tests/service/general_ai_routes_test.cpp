// The general AI relay through the service against the provider fakes: aliases and raw ids, the
// switch, the clamps as the provider sees them, the rate window, the daily budget (also under many
// calls at once), metering of every call, and the administrator's usage list and budgets.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "llm/pricing.h"
#include "service/general_ai_guard.h"
#include "store/settings.h"
#include "store/usage.h"
#include "support/provider_fakes.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using servicetest::bearer;
using servicetest::body_json;
using servicetest::detail;

// The model id that the "claude-fast" alias is expected to resolve to, in answers and in metered
// rows alike.
const char* HAIKU = "claude-haiku-4-5-20251001";

// The provider fakes are pointed to through the environment before the base SetUp runs, so the
// service is built to reach them. The manual clock is installed for the whole test, so rate
// windows and days move only when a test advances it.
class GeneralAiRelay : public servicetest::ServiceFixture {
  protected:
    void SetUp() override {
        fakes_.point_gateway_here(env_);
        ServiceFixture::SetUp();
        std::tie(user_, token_) = new_user("Ada");
        admin_ = admin_token();
    }

    http::Response relay(const std::string& provider, const Json& body, const std::string& token) {
        return call("POST", "/api/ai/" + provider, body.dump(), bearer(token));
    }
    // Every call needs a feature tag; the default prompt is a short translation request.
    static Json ask(const std::string& prompt = "Translate 'född' into English.") {
        return Json{{"prompt", prompt}, {"feature", "translate.record"}};
    }
    // Lists up to 500 metered calls, newest first, so [0] is the latest call.
    Json metered() { return user_store::list_general_ai_calls(db(), 500); }

    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped_clock_{clock_};
    testsupport::ProviderFakes fakes_;
    testsupport::ScopedEnv env_;
    user_store::User user_;
    std::string token_;
    std::string admin_;
};

TEST_F(GeneralAiRelay, ACallAnswersTheAliasUsedAndIsMetered) {
    fakes_.claude.reply(testsupport::AnthropicReply::answer("born", 25, 9));
    Json body = ask();
    body["system"] = "  You translate old Swedish records.  ";
    auto res = relay("claude", body, token_);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json answer = body_json(res);
    // The expected cost comes from the same price table the service meters with. The default daily
    // budget of 0.5 dollars is reduced by exactly that cost.
    const double cost = llm::estimate_call_cost(HAIKU, 25, 9);
    EXPECT_EQ(answer["text"], "born");
    EXPECT_EQ(answer["alias"], "claude-fast");
    EXPECT_EQ(answer["model_used"], HAIKU);
    EXPECT_EQ(answer["usage"]["input_tokens"], 25);
    EXPECT_EQ(answer["usage"]["output_tokens"], 9);
    EXPECT_NEAR(answer["usage"]["cost_usd"].get<double>(), cost, 1e-6);
    EXPECT_DOUBLE_EQ(answer["budget"]["daily_usd"].get<double>(), 0.5);
    EXPECT_NEAR(answer["budget"]["spent_today_usd"].get<double>(), cost, 1e-6);
    EXPECT_NEAR(answer["budget"]["remaining_usd"].get<double>(), 0.5 - cost, 1e-6);

    // The provider got the system text, a blank line and the prompt, as one user message.
    ASSERT_EQ(fakes_.claude.message_count(), 1u);
    // The system text is trimmed of its spaces before being joined to the prompt with "\n\n".
    EXPECT_EQ(fakes_.claude.message_bodies()[0]["messages"][0]["content"],
              "You translate old Swedish records.\n\nTranslate 'född' into English.");

    const Json rows = metered();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["user_id"], user_.id);
    EXPECT_EQ(rows[0]["provider"], "claude");
    EXPECT_EQ(rows[0]["alias"], "claude-fast");
    EXPECT_EQ(rows[0]["model"], HAIKU);
    EXPECT_EQ(rows[0]["feature"], "translate.record");
    EXPECT_EQ(rows[0]["status"], "completed");
    EXPECT_EQ(rows[0]["input_tokens"], 25);
    EXPECT_EQ(rows[0]["prompt_preview"], "");  // prompts are kept only when an administrator asks

    // With prompt logging switched on, a 600-character prompt is kept as its first 500 characters.
    // The gemini route without a model takes its fast alias.
    user_store::set_app_setting(db(), "general_ai_log_prompts", "1");
    ASSERT_EQ(relay("gemini", ask(std::string(600, 'p')), token_).status, 200);
    EXPECT_EQ(metered()[0]["prompt_preview"], std::string(500, 'p'));
    EXPECT_EQ(metered()[0]["alias"], "gemini-fast");
}

TEST_F(GeneralAiRelay, RefusalsComeBeforeAnyModelCall) {
    struct Case {
        std::string provider;
        Json body;
        bool admin;
        int status;
        std::string detail;
    };
    Json wrong_alias = ask();
    wrong_alias["model"] = "gemini-fast";
    Json raw = ask();
    raw["model"] = "claude-opus-4-1";
    Json foreign_raw = ask();
    foreign_raw["model"] = "gpt-5.4";
    Json unpriced = ask();
    unpriced["model"] = "claude-nonesuch-9:thinking";
    Json spaced = ask();
    spaced["feature"] = "translate record";
    // 59,990 prompt characters plus 11 of system text make 60,001, one over the limit counted
    // across both.
    Json huge = ask(std::string(59990, 'x'));
    huge["system"] = std::string(11, 's');
    // The cases run from an unknown provider through bad input to model choice. An alias of
    // another provider, and a raw id from an ordinary user, are refused. So are a raw id from an
    // administrator that belongs to another provider or has no price.
    const Case cases[] = {
        {"mistral", ask(), false, 404, "Unknown AI provider 'mistral'."},
        {"claude", spaced, false, 400, "A 'feature' tag is required (1-64 chars: letters, digits, _ . -)."},
        {"claude", ask("   "), false, 400, "Prompt must not be empty."},
        {"claude", huge, false, 400, "Prompt too large (max 60,000 characters incl. system)."},
        {"claude", wrong_alias, false, 400,
         "Alias 'gemini-fast' belongs to /api/ai/gemini, not /api/ai/claude."},
        {"claude", raw, false, 403,
         "Unknown model alias. Use one of: claude-fast, claude-smart. Raw model ids are admin-only."},
        {"claude", foreign_raw, true, 400, "Model 'gpt-5.4' does not belong to the 'claude' provider."},
        {"claude", unpriced, true, 400,
         "Model 'claude-nonesuch-9:thinking' has no pricing entry — add it to MODEL_PRICING first."},
    };
    for (const auto& c : cases) {
        auto res = relay(c.provider, c.body, c.admin ? admin_ : token_);
        EXPECT_EQ(res.status, c.status) << c.detail;
        EXPECT_EQ(detail(res), c.detail);
    }
    // With no token the call is refused with 401. Across all these refusals the provider was never
    // called and nothing was metered.
    EXPECT_EQ(relay("claude", ask(), "").status, 401);
    EXPECT_EQ(fakes_.claude.message_count(), 0u);
    EXPECT_TRUE(metered().empty());
}

TEST_F(GeneralAiRelay, AnAdministratorMayNameAPricedRawModel) {
    Json body = ask();
    body["model"] = "claude-sonnet-4-5-20250929";
    auto res = relay("claude", body, admin_);
    ASSERT_EQ(res.status, 200) << res.body;
    // An administrator's raw model id is used as given, and the alias is reported and metered as
    // an empty string.
    EXPECT_EQ(body_json(res)["alias"], "");
    EXPECT_EQ(body_json(res)["model_used"], "claude-sonnet-4-5-20250929");
    EXPECT_EQ(metered()[0]["alias"], "");
    EXPECT_EQ(fakes_.claude.message_bodies()[0]["model"], "claude-sonnet-4-5-20250929");

    // The model list names the model ids to administrators only.
    const Json for_admin = body_json(call("GET", "/api/ai/models", "", bearer(admin_)));
    const Json for_user = body_json(call("GET", "/api/ai/models", "", bearer(token_)));
    // Ordinary users see the six aliases with only their provider, while administrators also see
    // each alias's model id.
    ASSERT_EQ(for_user["aliases"].size(), 6u);
    EXPECT_EQ(for_user["aliases"][0], Json({{"alias", "claude-fast"}, {"provider", "claude"}}));
    EXPECT_EQ(for_admin["aliases"][0]["model"], HAIKU);
    EXPECT_EQ(for_user["limits"],
              Json({{"calls_per_minute", 6}, {"max_tokens_ceiling", 8192}, {"max_prompt_chars", 60000}}));
    EXPECT_EQ(for_user["budget"],
              Json({{"daily_usd", 0.5}, {"spent_today_usd", 0.0}, {"remaining_usd", 0.5}}));
}

TEST_F(GeneralAiRelay, TheSwitchStopsCallsButNotTheModelList) {
    // Only an administrator may flip the switch.
    EXPECT_EQ(call("POST", "/api/admin/general-ai/toggle", R"({"enabled": false})", bearer(token_)).status,
              403);
    auto off = call("POST", "/api/admin/general-ai/toggle", R"({"enabled": false})", bearer(admin_));
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(body_json(off), Json({{"success", true}, {"enabled", false}}));
    auto refused = relay("openai", ask(), token_);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(detail(refused), "General AI endpoints are currently disabled by the administrator.");
    // While switched off, the model list still answers 200 and reports enabled as false.
    auto models = call("GET", "/api/ai/models", "", bearer(token_));
    ASSERT_EQ(models.status, 200);
    EXPECT_EQ(body_json(models)["enabled"], false);
    call("POST", "/api/admin/general-ai/toggle", R"({"enabled": true})", bearer(admin_));
    EXPECT_EQ(relay("openai", ask(), token_).status, 200);
}

TEST_F(GeneralAiRelay, OutputLimitAndTemperatureAreClampedBeforeTheProviderSeesThem) {
    struct Case {
        Json max_tokens;
        Json temperature;
        long long sent_max_tokens;
        double sent_temperature;
    };
    // Each case is traced against what the provider receives. 100000 is cut to the 8192 ceiling
    // and temperature 5 to 1.0. A missing limit gives 4096 and a temperature of 0 is kept. A limit
    // of 0 is also taken as 4096 and a missing temperature gives 0.3. -20 rises to 1 and -1 to
    // 0.0. 700 and 0.7 pass unchanged.
    const Case cases[] = {
        {100000, 5, 8192, 1.0}, {nullptr, 0, 4096, 0.0}, {0, nullptr, 4096, 0.3},
        {-20, -1, 1, 0.0},      {700, 0.7, 700, 0.7},
    };
    for (const auto& c : cases) {
        Json body = ask();
        // A null in the table means the field is left out of the request altogether.
        if (!c.max_tokens.is_null()) body["max_tokens"] = c.max_tokens;
        if (!c.temperature.is_null()) body["temperature"] = c.temperature;
        ASSERT_EQ(relay("claude", body, admin_).status, 200);
        const Json sent = fakes_.claude.message_bodies().back();
        EXPECT_EQ(sent["max_tokens"], c.sent_max_tokens) << body.dump();
        EXPECT_DOUBLE_EQ(sent["temperature"].get<double>(), c.sent_temperature) << body.dump();
    }
}

TEST_F(GeneralAiRelay, TheSeventhCallInAMinuteWaits) {
    // Six calls in one minute are allowed, and the seventh is refused with 429 without reaching
    // the provider.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(relay("gemini", ask(), token_).status, 200) << i;
    auto seventh = relay("gemini", ask(), token_);
    EXPECT_EQ(seventh.status, 429);
    EXPECT_EQ(detail(seventh), "Rate limit: max 6 AI calls per minute.");
    // Another account has its own window.
    EXPECT_EQ(relay("gemini", ask(), admin_).status, 200);
    // After 61 seconds the earlier calls are outside the one-minute window.
    clock_->advance(61s);
    EXPECT_EQ(relay("gemini", ask(), token_).status, 200);
}

TEST_F(GeneralAiRelay, ASpentBudgetStopsUsersButNotAdministrators) {
    // A recorded spend of exactly 0.50 equals the default budget, and that alone is enough to
    // refuse the next call.
    user_store::record_general_ai_call(db(), user_.id, "claude", "claude-fast", HAIKU, "earlier", "completed",
                                       1, 1, 0.5);
    auto res = relay("claude", ask("tiny"), token_);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(detail(res), "Daily AI budget reached ($0.50 of $0.50). Resets at midnight server time.");
    EXPECT_EQ(fakes_.claude.message_count(), 0u);

    const auto admin = user_store::authenticate_account_code(db(), servicetest::ADMIN_CODE);
    // The administrator is already 9.00 dollars over the default budget, yet is still served.
    user_store::record_general_ai_call(db(), admin->id, "claude", "claude-fast", HAIKU, "earlier",
                                       "completed", 1, 1, 9.0);
    EXPECT_EQ(relay("claude", ask("tiny"), admin_).status, 200);

    // A new day starts with nothing spent.
    clock_->advance(26h);
    EXPECT_EQ(relay("claude", ask("tiny"), token_).status, 200);
}

TEST_F(GeneralAiRelay, AProviderFailureIsMeteredThenAnswered502) {
    // A provider error is metered as failed, under the alias that was used. The caller then gets
    // 502 with the provider's message after "AI call failed: ".
    fakes_.openai.reply(
        testsupport::OpenAiReply::failure(400, "invalid_request_error", "Unsupported value: 'x'"));
    auto res = relay("openai", ask(), token_);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(detail(res).rfind("AI call failed: ", 0), 0u) << detail(res);
    EXPECT_GT(detail(res).size(), std::string("AI call failed: ").size());
    const Json rows = metered();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["alias"], "openai-fast");
    EXPECT_EQ(rows[0]["feature"], "translate.record");
}

TEST_F(GeneralAiRelay, ManyCallsAtOnceCannotOvershootTheBudget) {
    // The rate window is widened to 100 calls so that only the budget can refuse any of the twenty
    // callers.
    build([](service::ServiceSettings& s) { s.general_ai_calls_per_minute = 100; });
    std::tie(user_, token_) = new_user("Ben");
    const Json body = ask("Summarise the parish entry.");
    // The reservation R is the most one call may cost: its prompt length and the 4096-token
    // default output, priced for this model.
    const double reservation =
        service::general_ai_reservation_usd(HAIKU, std::string("Summarise the parish entry.").size(), 4096);
    // Room for five calls at the most each may cost (a sixth reservation would reach the budget).
    user_store::set_user_general_ai_budget(db(), user_.id, 4.5 * reservation);

    // The fake keeps each request open until release, so the five let through stay in flight while
    // the others are answered.
    fakes_.claude.hold();
    std::atomic<int> ok{0}, refused{0}, other{0}, done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 20; ++i) {
        callers.emplace_back([&] {
            const int status = relay("claude", body, token_).status;
            (status == 200 ? ok : status == 429 ? refused : other)++;
            done++;
        });
    }
    // The five let through are held at the provider while the other fifteen are answered.
    for (int i = 0; i < 1000 && !(done.load() == 15 && fakes_.claude.in_flight() == 5); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 15);
    EXPECT_EQ(fakes_.claude.in_flight(), 5u);
    fakes_.claude.release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(refused.load(), 15);
    EXPECT_EQ(other.load(), 0);
    // Real spend stays within the budget, and once the calls end no reserved amount is left held
    // for the user.
    EXPECT_LE(user_store::get_general_ai_spend_today(db(), user_.id), 4.5 * reservation);
    EXPECT_EQ(metered().size(), 5u);
    EXPECT_DOUBLE_EQ(ctx().general_ai->reserved_usd(user_.id), 0.0);  // every hold given back
}

TEST_F(GeneralAiRelay, TheUsageListTotalsTheWholeDay) {
    user_store::record_general_ai_call(db(), user_.id, "gemini", "gemini-fast", "gemini-3.5-flash", "f",
                                       "completed", 1, 1, 4.0);
    clock_->advance(26h);  // the next day, whatever the clocks did overnight
    // Yesterday's 4.00 dollars is excluded. Today's three rows add up to 0.25 + 0.125 + 0.0625 =
    // 0.4375.
    for (double cost : {0.25, 0.125, 0.0625})
        user_store::record_general_ai_call(db(), user_.id, "gemini", "gemini-fast", "gemini-3.5-flash", "f",
                                           "failed", 1, 1, cost);

    EXPECT_EQ(call("GET", "/api/admin/general-ai/usage", "", bearer(token_)).status, 403);
    // limit=1 lists only the newest row, 0.0625, while the day's total still covers all three of
    // today's rows.
    auto res = call("GET", "/api/admin/general-ai/usage?limit=1", "", bearer(admin_));
    ASSERT_EQ(res.status, 200) << res.body;
    const Json usage = body_json(res);
    EXPECT_EQ(usage["enabled"], true);
    ASSERT_EQ(usage["calls"].size(), 1u);
    EXPECT_DOUBLE_EQ(usage["calls"][0]["cost_usd"].get<double>(), 0.0625);
    EXPECT_EQ(usage["calls"][0]["user_name"], "Ada");
    // Every row of today, not only the one listed; yesterday's row is not today's.
    EXPECT_DOUBLE_EQ(usage["today_total_cost_usd"].get<double>(), 0.4375);
    // A large limit lists all four rows, and a limit that is not a number is refused with 422.
    EXPECT_EQ(
        body_json(call("GET", "/api/admin/general-ai/usage?limit=9999", "", bearer(admin_)))["calls"].size(),
        4u);
    EXPECT_EQ(call("GET", "/api/admin/general-ai/usage?limit=many", "", bearer(admin_)).status, 422);
}

TEST_F(GeneralAiRelay, BudgetsAreClampedAndOnlyForAccountsThatExist) {
    const std::string path = "/api/admin/users/" + std::to_string(user_.id) + "/general-ai-budget";
    struct Case {
        double asked;
        double stored;
    };
    // The budget is held between 0 and 50 dollars: 75 is stored as 50 and -1 as 0. The last value
    // set, 2.5, is what the account keeps.
    for (const Case c : {Case{75, 50}, Case{-1, 0}, Case{2.5, 2.5}}) {
        auto res = call("POST", path, Json{{"budget_usd", c.asked}}.dump(), bearer(admin_));
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(body_json(res), Json({{"success", true}, {"user_id", user_.id}, {"budget_usd", c.stored}}));
    }
    EXPECT_DOUBLE_EQ(user_store::get_user_by_id(db(), user_.id)->general_ai_daily_budget_usd, 2.5);
    // An id with no account is refused with 404 rather than creating a budget for it.
    auto missing =
        call("POST", "/api/admin/users/987654/general-ai-budget", R"({"budget_usd": 1})", bearer(admin_));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail(missing), "That account no longer exists.");
    EXPECT_EQ(call("POST", path, R"({"budget_usd": 1})", bearer(token_)).status, 403);
}

}  // namespace
