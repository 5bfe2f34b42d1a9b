// Per-thread hooks: the heartbeat throttle, the worker context and hooks that misbehave.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "llm/hooks.h"

namespace {

using std::chrono::milliseconds;

// Each test starts and ends with no worker context and no slow-notice callback, so hooks installed
// by one test cannot reach the next; time moves only when a test calls clock_->advance().
class HooksTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_all(); }
    void TearDown() override { clear_all(); }
    static void clear_all() {
        llm::clear_worker_context();
        llm::clear_slow_notice_callback();
    }
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    // Declared after clock_ so that clock_ is already built when it is handed to the scoped clock.
    core::ScopedClock scoped_{clock_};
};

TEST_F(HooksTest, HeartbeatIsThrottledToOnceEveryFifteenSeconds) {
    int beats = 0;
    llm::set_heartbeat_callback([&] { ++beats; });
    struct Step {
        long long advance_ms;
        int expected_total;
    };
    // Trace: the beat at 0 counts (1); a second at the same instant and one at 14,999 ms are
    // dropped; 1 ms more makes 15,000 ms and it fires (2); 5,000 ms later is dropped; 10,000 more
    // is 15,000 since the last firing (3); 60,000 fires (4). The window runs from the last beat
    // that fired, not from the last call.
    const Step steps[] = {{0, 1}, {0, 1}, {14'999, 1}, {1, 2}, {5'000, 2}, {10'000, 3}, {60'000, 4}};
    for (const auto& s : steps) {
        clock_->advance(milliseconds(s.advance_ms));
        llm::emit_heartbeat();
        EXPECT_EQ(beats, s.expected_total) << "after advancing " << s.advance_ms << " ms";
    }
    // Installing a callback again resets the throttle: the next event beats at once.
    llm::set_heartbeat_callback([&] { ++beats; });
    llm::emit_heartbeat();
    EXPECT_EQ(beats, 5);
}

TEST_F(HooksTest, WorkerContextFollowsOntoAnotherThreadWithoutTheSlowNotice) {
    int beats = 0;
    bool cancel = false;
    std::string gateway_agent;
    llm::set_heartbeat_callback([&] { ++beats; });
    llm::set_cancellation_callback([&] { return cancel; });
    llm::set_batch_gateway([&](const llm::BatchCall& call) { gateway_agent = call.agent; });
    llm::set_slow_notice_callback([](const std::string&) {});
    llm::emit_heartbeat();  // the job thread beats; the pool thread's timer is its own
    // The context is captured on the job thread after its hooks are set, so it carries the
    // heartbeat, cancellation and gateway hooks over to the pool thread.
    const auto ctx = llm::capture_worker_context();
    ASSERT_FALSE(ctx.empty());

    bool had_slow_notice = true;
    bool cancelled_seen = false;
    std::thread([&] {
        // While scope lives, the pool thread uses the job's hooks. Its own throttle has not fired
        // yet, so this beat counts even at the same instant as the job thread's, which makes beats
        // 2.
        llm::ScopedWorkerContext scope(ctx);
        llm::emit_heartbeat();
        // cancel is captured by reference, so setting it here is what the job's cancellation
        // callback returns next.
        cancel = true;
        cancelled_seen = llm::cancellation_requested();
        // The gateway fetched on the pool thread is the job's lambda, which records the agent
        // passed in the call.
        llm::get_batch_gateway()(llm::BatchCall{"worker-agent", "p", "m", {}, {}, {}, true});
        int notices = 0;
        // A callback set and then cleared inside the scope leaves nothing, and the slow notice is
        // not carried by the context, so send_slow_notice reaches no callback and notices stays 0.
        llm::set_slow_notice_callback([&](const std::string&) { ++notices; });
        llm::clear_slow_notice_callback();
        llm::send_slow_notice();
        had_slow_notice = notices != 0;
    }).join();
    EXPECT_EQ(beats, 2);
    EXPECT_TRUE(cancelled_seen);
    EXPECT_EQ(gateway_agent, "worker-agent");
    EXPECT_FALSE(had_slow_notice);

    // After the scope the pool thread holds nothing of the job.
    std::thread([&] { llm::ScopedWorkerContext scope(ctx); }).join();
    llm::WorkerContext leftover;
    // A capture on a further thread must come back empty.
    std::thread t([&] { leftover = llm::capture_worker_context(); });
    t.join();
    EXPECT_TRUE(leftover.empty());
}

TEST_F(HooksTest, ApplyingAnEmptyContextKeepsWhatIsInstalled) {
    int beats = 0;
    llm::set_heartbeat_callback([&] { ++beats; });
    // Applying an empty context leaves the heartbeat installed just before in place, so the next
    // beat still fires.
    llm::apply_worker_context(llm::WorkerContext{});
    llm::emit_heartbeat();
    EXPECT_EQ(beats, 1);
    // Clearing removes the heartbeat and the gateway: 20 seconds later, past the throttle window,
    // nothing beats, and get_batch_gateway yields an empty function.
    llm::clear_worker_context();
    clock_->advance(milliseconds(20'000));
    llm::emit_heartbeat();
    EXPECT_EQ(beats, 1);
    EXPECT_FALSE(llm::get_batch_gateway());
}

TEST_F(HooksTest, FailingHooksNeverBreakTheCall) {
    // Each hook throws; the emitting functions must swallow these errors so a failing hook cannot
    // abort the call that emitted it.
    llm::set_heartbeat_callback([] { throw std::runtime_error("heartbeat store down"); });
    llm::set_slow_notice_callback([](const std::string&) { throw std::runtime_error("notice failed"); });
    llm::set_cancellation_callback([]() -> bool { throw std::runtime_error("job row gone"); });
    EXPECT_NO_THROW(llm::emit_heartbeat());
    EXPECT_NO_THROW(llm::send_slow_notice());
    // A throwing cancellation callback is read as not cancelled, so check_cancelled does not throw
    // either.
    EXPECT_FALSE(llm::cancellation_requested());
    EXPECT_NO_THROW(llm::check_cancelled());

    // A callback that returns true makes check_cancelled throw core::CancellationError with a
    // fixed user-facing message.
    llm::set_cancellation_callback([] { return true; });
    try {
        llm::check_cancelled();
        FAIL() << "no cancellation";
    } catch (const core::CancellationError& e) {
        EXPECT_STREQ(e.what(), "Analysis cancelled by user.");
    }
}

TEST_F(HooksTest, SlowNoticeCarriesTheUserText) {
    std::string got;
    llm::set_slow_notice_callback([&](const std::string& m) { got = m; });
    llm::send_slow_notice();
    EXPECT_EQ(got,
              "Things are running slow at the moment \xE2\x80\x94 the AI service is busy. Retrying "
              "automatically...");
}

}  // namespace
