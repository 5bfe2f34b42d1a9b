// The agent tests' common ground: the three provider fakes on 127.0.0.1 with the gateway's
// base-address and key settings pointing at them, a manual clock (retry waits advance it), a
// small prompts folder of our own (tests/fixtures/agents/prompts) so that every expected prompt
// can be written out in full, and a capture of the "agents" log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/random.h"
#include "llm/hooks.h"
#include "llm/requests.h"
#include "llm/usage.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace agentstest {

class AgentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("QUILLON_DATA_DIR", testsupport::fixture("agents").string());
        fakes_.point_gateway_here(env_);
        core::set_random_source([](unsigned char* buf, std::size_t n) { std::fill(buf, buf + n, 0); });
        llm::reset_current_usage();
        llm::reset_prompt_log();

        log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        logger_ = core::logger("agents");
        logger_->sinks().push_back(log_sink_);
        logger_->set_level(spdlog::level::info);
    }

    void TearDown() override {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
        llm::clear_worker_context();
        core::set_random_source({});
        llm::reset_current_usage();
        llm::reset_prompt_log();
    }

    std::string logs() const {
        logger_->flush();
        return log_.str();
    }

    // The user message of the last Anthropic call and its system text.
    std::string claude_prompt() const { return claude_.message_bodies().back()["messages"][0]["content"]; }
    std::string claude_system() const { return claude_.message_bodies().back()["system"]; }

    testsupport::ProviderFakes fakes_;
    testsupport::FakeAnthropic& claude_ = fakes_.claude;
    testsupport::FakeOpenAi& openai_ = fakes_.openai;
    testsupport::FakeGemini& gemini_ = fakes_.gemini;
    testsupport::ScopedEnv env_;
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped_clock_{clock_};
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace agentstest
