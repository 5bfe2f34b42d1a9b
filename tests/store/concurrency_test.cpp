// The store under concurrent use: threads of one process, a second process holding the write
// lock, a writer killed in the middle of its work, and job claims from two processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/error_log.h"
#include "store/jobs.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

class ConcurrencyTest : public storetest::StoreTest {};

// A child process that runs fn and leaves with _exit, so it never runs the test framework's
// exit handlers. Communication goes through pipes, never through timing.
template <class Fn>
pid_t spawn(Fn&& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        try {
            fn();
        } catch (...) {
            rc = 3;
        }
        _exit(rc);
    }
    return pid;
}

TEST_F(ConcurrencyTest, EightThreadsWritingAtOnceNeverMeetALockedDatabase) {
    User owner = create_user(db_, "Owner", "");
    std::string run = create_usage_run(db_, owner.id, "research", "w", "W", "multi-agents", "", "");
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;

    std::mutex mu;
    std::vector<std::string> failures;
    std::atomic<bool> writers_done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kRounds; ++i) {
                    User u = create_user(db_, "User " + std::to_string(t) + "-" + std::to_string(i), "");
                    create_session(db_, u.id);
                    record_login_event(db_, u.id);
                    set_app_setting(db_, "thread_" + std::to_string(t), std::to_string(i));
                    Json agent_run = {
                        {"agent", "a"},           {"started_at", t * 100 + i}, {"prompt_tokens", 1},
                        {"completion_tokens", 1}, {"estimated_cost_usd", 0.5}, {"models", Json::array()}};
                    record_batch_agent_usage(db_, run, agent_run);
                    update_usage_run(db_, run, "phase-" + std::to_string(t), "running", "running", nullptr);
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> g(mu);
                failures.push_back(e.what());
            }
        });
    }
    // A reader beside the writers, without the lock.
    std::thread reader([&] {
        try {
            while (!writers_done) get_usage_run_by_run_id(db_, run);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(mu);
            failures.push_back(std::string("reader: ") + e.what());
        }
    });
    for (auto& th : threads) th.join();
    writers_done = true;
    reader.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    // Read-merge-write under the lock lost no filing.
    Json row = list_usage_runs(db_, owner.id)[0];
    EXPECT_EQ(row["phase_usage"]["phase2-batch"]["api_usage"]["agent_runs"].size(),
              static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(row["prompt_tokens"], kThreads * kRounds);
    EXPECT_EQ(row["phase_usage"].size(), static_cast<std::size_t>(kThreads + 1));
    EXPECT_EQ(list_users(db_).size(), static_cast<std::size_t>(kThreads * kRounds + 2));
}

TEST_F(ConcurrencyTest, AnotherProcessHoldingTheWriteLockMakesAWriteFailInsteadOfHanging) {
    User ada = create_user(db_, "Ada", "");
    std::string run = create_usage_run(db_, ada.id, "research", "w", "W", "m", "", "");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = spawn([&] {
        close(ready[0]);
        close(release[1]);
        Connection c(db_);
        c.begin(true);
        c.run("INSERT INTO app_settings (key, value, updated_at) VALUES ('held', '1', 'x')");
        char byte = 'x';
        if (::write(ready[1], &byte, 1) != 1) _exit(4);
        // Holds the write lock until the parent closes its end (or dies).
        (void)::read(release[0], &byte, 1);
        c.rollback();
    });
    ASSERT_GT(child, 0);
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    // Readers carry on beside the other process's writer.
    EXPECT_EQ(get_usage_run_by_run_id(db_, run)["status"], "running");
    // A write waits for the busy timeout, then fails with SQLite's own error.
    try {
        set_app_setting(db_, "k", "v");
        ADD_FAILURE() << "write succeeded while another process held the lock";
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()), "database is locked");
        EXPECT_EQ(e.code(), 5);  // SQLITE_BUSY
    }
    // The failure left the lock free for the next writer in this process.
    EXPECT_TRUE(write_lock(db_).try_lock());
    write_lock(db_).unlock();

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    EXPECT_EQ(set_app_setting(db_, "k", " v "), "v");
    EXPECT_EQ(get_app_setting(db_, "held"), "");
}

TEST_F(ConcurrencyTest, WriterKilledMidLoopLeavesAConsistentDatabase) {
    {
        Connection c(db_);
        c.exec("CREATE TABLE progress (n INTEGER NOT NULL); INSERT INTO progress VALUES (0);");
    }
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t child = spawn([&] {
        close(started[0]);
        for (long i = 0;; ++i) {
            // Each round writes two tables in one transaction; a kill must never leave one
            // without the other.
            write(db_, [&](Connection& c) {
                c.run("INSERT INTO error_log (created_at, message, details_json) VALUES (?, ?, ?)", double(i),
                      "row " + std::to_string(i), std::string(2000, 'd'));
                c.run("UPDATE progress SET n = n + 1");
            });
            if (i == 25) {
                char byte = 'x';
                if (::write(started[1], &byte, 1) != 1) _exit(4);
            }
        }
    });
    ASSERT_GT(child, 0);
    close(started[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    close(started[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    init_user_store(db_, storetest::ADMIN_CODE);  // opens as at any start
    Connection c(db_);
    EXPECT_EQ(c.query_text("PRAGMA integrity_check"), "ok");
    std::int64_t rows = *c.query_int64("SELECT COUNT(*) FROM error_log");
    EXPECT_GE(rows, 26);
    EXPECT_EQ(c.query_int64("SELECT n FROM progress"), rows);
    record_error(db_, {.source = "backend", .message = "after the crash"});
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM error_log"), rows + 1);
}

TEST_F(ConcurrencyTest, JobClaimsInThreadsAndAnotherProcessNeverShareAJob) {
    const int jobs = 60;
    for (int i = 0; i < jobs; ++i)
        create_background_job(db_, "job-" + std::to_string(i), "phase1", {}, Json::object());

    // A second process claims at the same time as four threads here; only BEGIN IMMEDIATE keeps
    // the two processes apart (the write lock is per process).
    std::string child_out = dir_.file("child.txt");
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        std::FILE* f = std::fopen(child_out.c_str(), "w");
        int status = 0;
        try {
            while (auto j = claim_next_background_job(db_, "child")) {
                std::fprintf(f, "%s\n", j->id.c_str());
            }
        } catch (...) {
            status = 1;
        }
        std::fclose(f);
        ::_exit(status);
    }
    std::mutex mu;
    std::vector<std::string> claimed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (auto j = claim_next_background_job(db_, "w" + std::to_string(t))) {
                std::lock_guard<std::mutex> g(mu);
                claimed.push_back(j->id);
            }
        });
    }
    for (auto& th : threads) th.join();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(child_out);
    for (std::string line; std::getline(in, line);) claimed.push_back(line);

    std::set<std::string> unique(claimed.begin(), claimed.end());
    EXPECT_EQ(claimed.size(), static_cast<std::size_t>(jobs)) << "a job was claimed twice or lost";
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(jobs));
}

}  // namespace
