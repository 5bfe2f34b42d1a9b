// The gateway tests' common ground: the three provider fakes on 127.0.0.1, the base-address and
// key settings pointing at them, a manual clock (retry waits advance it instead of sleeping), a
// zero random source (full-jitter waits become 0), and a capture of the "llm" log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/random.h"
#include "llm/gateway.h"
#include "llm/hooks.h"
#include "llm/usage.h"
#include "support/provider_fakes.h"

namespace llmtest {

// Sets environment variables for a test and puts the old values back afterwards.
using EnvGuard = testsupport::ScopedEnv;

// The messages of an exception chain, outermost first.
inline std::vector<std::string> chain_of(const std::exception& e) {
    return core::exception_chain(e);
}

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.point_gateway_here(env_);
        env_.unset("LLM_MODEL");
        core::set_random_source([](unsigned char* buf, std::size_t n) { std::fill(buf, buf + n, 0); });
        llm::reset_current_usage();
        llm::reset_prompt_log();
        llm::set_slow_notice_callback([this](const std::string& m) { notices_.push_back(m); });

        log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        logger_ = core::logger("llm");
        old_level_ = logger_->level();
        logger_->sinks().push_back(log_sink_);
        logger_->set_level(spdlog::level::debug);
    }

    void TearDown() override {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
        logger_->set_level(old_level_);
        llm::clear_worker_context();
        llm::clear_slow_notice_callback();
        core::set_random_source({});
        llm::reset_current_usage();
        llm::reset_prompt_log();
    }

    std::string call(const std::string& model, std::optional<double> temperature = std::nullopt) {
        llm::CallOptions o;
        o.model_name = model;
        o.temperature = temperature;
        return llm::call_llm("What do the 1851 census entries say?", o);
    }

    long long slept_ms() const { return clock_->total_slept().count(); }
    std::string logs() const {
        logger_->flush();
        return log_.str();
    }

    testsupport::ProviderFakes fakes_;
    testsupport::FakeAnthropic& claude_ = fakes_.claude;
    testsupport::FakeOpenAi& openai_ = fakes_.openai;
    testsupport::FakeGemini& gemini_ = fakes_.gemini;
    EnvGuard env_;
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped_clock_{clock_};
    std::vector<std::string> notices_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_ = spdlog::level::info;
};

}  // namespace llmtest
