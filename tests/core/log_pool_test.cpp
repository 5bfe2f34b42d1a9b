#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/thread_pool.h"

namespace {

TEST(Log, ProgressLineShape) {
    testing::internal::CaptureStdout();
    core::progress("Auditing the tree");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "      -> Auditing the tree\n");
}

TEST(Log, NamedLoggersShareTheFileSinkAndLevel) {
    core::TempDir dir;
    const auto file = dir.path() / "quillon.log";
    auto jobs = core::logger("qtest-jobs");
    EXPECT_EQ(core::logger("qtest-jobs"), jobs);  // one logger per component
    core::set_log_file(file.string());
    auto store = core::logger("qtest-store");  // created after the file was added
    core::set_log_level("warning");
    jobs->info("hidden info line");
    jobs->warn("[jobs] visible warning");
    store->error("[user_store] visible error");
    core::set_log_level("no-such-level");  // ignored
    store->info("still hidden");
    core::set_log_level("info");
    jobs->flush();
    store->flush();

    const std::string text = core::read_file(file);
    EXPECT_NE(text.find("qtest-jobs: [jobs] visible warning"), std::string::npos) << text;
    EXPECT_NE(text.find("qtest-store: [user_store] visible error"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

// Values written by models or web pages can be any length (a 100 KB address was seen): no log line
// carries one whole.
TEST(Log, LongValuesAreCut) {
    struct Case {
        std::string value;
        std::size_t max;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"https://a.example/", 300, "https://a.example/"},
        {std::string(300, 'x'), 300, std::string(300, 'x')},
        {std::string(301, 'x'), 300, std::string(300, 'x') + "\u2026 [1 more characters]"},
        {"\u00e9\u00e9\u00e9\u00e9", 2,
         "\u00e9\u00e9\u2026 [2 more characters]"},  // code points, never half of one
    };
    for (const auto& c : cases) EXPECT_EQ(core::log_value(c.value, c.max), c.out);

    const std::string address = "https://records.example/" + std::string(100 * 1024, 'a');
    testing::internal::CaptureStdout();
    core::progress("Verifying link: " + address);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_LT(line.size(), core::LOG_LINE_MAX_CHARS + 100);
    EXPECT_NE(line.find(" more characters]\n"), std::string::npos);

    core::TempDir dir;
    const auto file = dir.path() / "long.log";
    core::set_log_file(file.string());
    auto lg = core::logger("qtest-long");
    lg->warn("[link_tester] not fetched: {}", address);
    lg->flush();
    const std::string text = core::read_file(file);
    const auto at = text.find("qtest-long: [link_tester] not fetched: https://records.example/aaa");
    ASSERT_NE(at, std::string::npos);
    const std::string logged = text.substr(at, text.find('\n', at) - at);
    EXPECT_LT(logged.size(), core::LOG_LINE_MAX_CHARS + 100);
    EXPECT_NE(logged.find("\u2026 ["), std::string::npos);
}

TEST(Log, MaskSecret) {
    EXPECT_EQ(core::mask_secret("sk-ant-api03-abcdefgh"), "sk-a…");
    EXPECT_EQ(core::mask_secret("short"), "***");
    EXPECT_EQ(core::mask_secret(""), "***");
}

TEST(ThreadPool, ResultsExceptionsAndDrainOnDestruction) {
    std::atomic<int> done{0};
    std::vector<std::future<int>> squares;
    std::future<int> failing;
    {
        core::ThreadPool pool(3, "qtest");
        EXPECT_EQ(pool.size(), 3u);
        for (int i = 0; i < 20; ++i) squares.push_back(pool.submit([i] { return i * i; }));
        failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
        for (int i = 0; i < 50; ++i) pool.post([&done] { ++done; });
        pool.post([] { throw std::runtime_error("posted failure must not kill a worker"); });
    }  // destructor finishes queued work
    EXPECT_EQ(done.load(), 50);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(squares[i].get(), i * i);
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, RunsConcurrently) {
    // Two tasks that each wait for the other can only finish on two threads at once.
    core::ThreadPool pool(2);
    std::promise<void> a_started, b_started;
    std::shared_future<void> a_seen = a_started.get_future().share();
    std::shared_future<void> b_seen = b_started.get_future().share();
    auto a = pool.submit([&] {
        a_started.set_value();
        b_seen.wait();
        return 1;
    });
    auto b = pool.submit([&] {
        b_started.set_value();
        a_seen.wait();
        return 2;
    });
    EXPECT_EQ(a.get() + b.get(), 3);
}

TEST(Semaphore, LimitsConcurrency) {
    core::Semaphore sem(2);
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire());
    sem.release();
    EXPECT_TRUE(sem.try_acquire());
    sem.release();
    sem.release();

    core::Semaphore limit(2);
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    {
        core::ThreadPool pool(6);
        for (int i = 0; i < 60; ++i) {
            pool.post([&] {
                core::SemaphoreGuard guard(limit);
                const int now = ++inside;
                int prev = peak.load();
                while (now > prev && !peak.compare_exchange_weak(prev, now)) {
                }
                std::this_thread::yield();
                --inside;
            });
        }
    }
    EXPECT_LE(peak.load(), 2);
    EXPECT_GE(peak.load(), 1);
}

}  // namespace
