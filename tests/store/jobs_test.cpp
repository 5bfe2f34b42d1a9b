// Job rows in the store: creation and snapshots, the claim, progress writes, checkpoints,
// cancellation, orphan recovery, purge windows and batch submissions.
#include "store/jobs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "store/db.h"
#include "support/job_store.h"

namespace {

using core::Json;
using namespace user_store;

// ManualTime drives the store's clock, so times and durations below are exact. TempStore gives
// each test its own database path.
class JobStoreTest : public ::testing::Test {
  protected:
    jobtest::ManualTime time_;
    jobtest::TempStore store_;
    const std::string& db() const { return store_.path(); }

    // The router and auditor are given only an id and title; the interrogator is given an explicit
    // status and message.
    std::string make_job(const std::string& id, const std::string& phase = "phase1") {
        return create_background_job(
            db(), id, phase,
            {{"router", "Router"},
             {"auditor", "Auditor"},
             {"interrogator", "Interrogator", "skipped", "Interrogation was not requested."}},
            Json{{"user_input", "Who was Ann's father?"}});
    }

    // A missing job records a test failure and returns an empty JobRow, so the test goes on
    // instead of crashing.
    JobRow job(const std::string& id) {
        auto j = get_background_job(db(), id);
        EXPECT_TRUE(j.has_value()) << id;
        return j ? *j : JobRow();
    }

    // The scalar query takes one bound id. It is dereferenced without a check, so it must always
    // return a row, as COUNT(*) does.
    int count_rows(const char* sql, const std::string& id) {
        return static_cast<int>(read(db(), [&](Connection& c) { return *c.query_int64(sql, id); }));
    }

    // The SQL must bind the value first and the id second.
    void set_column(const std::string& id, const char* sql, double value) {
        write(db(), [&](Connection& c) { c.run(sql, value, id); });
    }
};

TEST_F(JobStoreTest, StatusesReadBackFromTheirStoredTextsAndAnUnknownTextIsAnError) {
    struct Case {
        JobStatus status;
        const char* text;
        bool terminal;
    };
    // Five statuses, of which completed, failed and cancelled are terminal.
    const Case cases[] = {{JobStatus::QUEUED, "queued", false},
                          {JobStatus::RUNNING, "running", false},
                          {JobStatus::COMPLETED, "completed", true},
                          {JobStatus::FAILED, "failed", true},
                          {JobStatus::CANCELLED, "cancelled", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(job_status_text(c.status), c.text);
        EXPECT_EQ(parse_job_status(c.text), c.status);
        EXPECT_EQ(is_terminal(c.status), c.terminal) << c.text;
        // Written through the store (on a job of its own: an ended job never moves again) and read
        // back from the column.
        const std::string id = std::string("j-") + c.text;
        make_job(id);
        set_background_job_status(db(), id, c.status, "m");
        EXPECT_EQ(job(id).status, c.status);
        EXPECT_EQ(read(db(),
                       [&](Connection& conn) {
                           return *conn.query_text("SELECT status FROM background_jobs WHERE id = ?", id);
                       }),
                  c.text);
    }
    make_job("j");
    // Parsing is exact: any difference in case, whitespace or wording yields no status.
    for (const char* text : {"", "Queued", "done", "queued "}) EXPECT_FALSE(parse_job_status(text)) << text;
    // A status text outside the set, written straight into the column, makes reading the job throw
    // DbError rather than guess a status.
    write(db(), [](Connection& c) { c.run("UPDATE background_jobs SET status = 'paused' WHERE id = 'j'"); });
    EXPECT_THROW(get_background_job(db(), "j"), DbError);
}

TEST_F(JobStoreTest, CreatedJobSnapshotHoldsStepsPayloadAndFirstLog) {
    auto uid = store_.add_user("AAAAAAAAAA");
    // After the payload come the user id, the run id and the usage phase name.
    create_background_job(db(), "j1", "phase1",
                          {{"router", "Router"}, {"auditor", "Auditor", "skipped", "Not asked."}},
                          Json{{"b", 1}, {"a", "\u00e9"}}, uid, "run-1", "phase1");
    JobRow j = job("j1");
    EXPECT_EQ(j.status, JobStatus::QUEUED);
    EXPECT_EQ(j.phase, "phase1");
    // A new job is queued with the message "Queued.", no start time and no current step.
    EXPECT_EQ(j.current_message, "Queued.");
    EXPECT_DOUBLE_EQ(*j.created_at, time_.now());
    EXPECT_TRUE(!j.started_at);
    EXPECT_TRUE(!j.current_step_id);
    EXPECT_TRUE(j.api_usage.is_null());
    EXPECT_TRUE(j.result.is_null());
    EXPECT_EQ(j.user_id, uid);
    EXPECT_EQ(j.run_id, "run-1");
    EXPECT_EQ(j.usage_phase_name, "phase1");
    EXPECT_EQ(j.payload, (Json{{"a", "\u00e9"}, {"b", 1}}));
    // Steps given only id and title default to "pending" with "Waiting to start."; explicit status
    // and message are kept.
    EXPECT_EQ(j.steps, (std::vector<JobStep>{{"router", "Router", "pending", "Waiting to start."},
                                             {"auditor", "Auditor", "skipped", "Not asked."}}));
    ASSERT_EQ(j.logs.size(), 1u);
    EXPECT_EQ(j.logs[0].message, "Queued.");
    // The first log entry is stamped with the local time label of the manual clock.
    EXPECT_EQ(j.logs[0].timestamp, core::local_time_label(time_.clock->now()));
    EXPECT_EQ(j.step_outputs, Json::object());
    EXPECT_EQ(j.input_fingerprint, "");
    EXPECT_EQ(j.parent_job_id, "");

    // The payload is stored canonically (sorted keys, escaped non-ASCII).
    auto stored = read(db(), [](Connection& c) {
        return *c.query_text("SELECT payload_json FROM background_jobs WHERE id = 'j1'");
    });
    // Same canonical form as elsewhere: sorted keys, ", " and ": " separators, and "é" escaped.
    EXPECT_EQ(stored, R"({"a": "\u00e9", "b": 1})");
    EXPECT_FALSE(get_background_job(db(), "missing").has_value());
    // A missing job has an empty run id rather than an error.
    EXPECT_EQ(get_job_run_id(db(), "j1"), "run-1");
    EXPECT_EQ(get_job_run_id(db(), "missing"), "");
}

TEST_F(JobStoreTest, ClaimTakesOldestQueuedJobAndSkipsJobsWaitingOnABatch) {
    make_job("old");
    time_.advance_seconds(1);
    make_job("new");
    // A pending batch submission parks "old", so the claim passes it over even though it is older.
    record_batch_submission(db(), "old", "anthropic:b1", "anthropic", {"sleuth", "skeptic"},
                            Json{{"r1", "sleuth"}});

    // The claim takes the oldest queued unparked job, moves it to running, and records the worker
    // id and a start time of now.
    auto first = claim_next_background_job(db(), "w1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "new");
    EXPECT_EQ(first->status, JobStatus::RUNNING);
    EXPECT_EQ(first->worker_id, "w1");
    EXPECT_EQ(first->current_message, "Queued.");  // kept: only an empty message becomes "Starting job."
    EXPECT_DOUBLE_EQ(*first->started_at, time_.now());
    // Nothing else is queued and unparked, so a second worker gets nothing.
    EXPECT_FALSE(claim_next_background_job(db(), "w2")) << "the parked job must not be claimed";
    EXPECT_TRUE(job_has_pending_batch(db(), "old"));

    // Once its only submission is marked completed, nothing is pending and the parked job becomes
    // claimable.
    mark_batch_submission(db(), "anthropic:b1", "completed");
    EXPECT_FALSE(job_has_pending_batch(db(), "old"));
    auto second = claim_next_background_job(db(), "w2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "old");
}

TEST_F(JobStoreTest, ClaimKeepsFirstStartTimeAndFillsAnEmptyMessage) {
    make_job("j");
    // The job is put back to queued with an empty message, and an earlier start time is planted to
    // see whether the claim overwrites it.
    set_background_job_status(db(), "j", JobStatus::QUEUED, "");
    double created = time_.now();
    set_column("j", "UPDATE background_jobs SET started_at = ? WHERE id = ?", created - 100);
    // The claim keeps the first start time (100 s earlier) and fills the empty message with
    // "Starting job.".
    auto claimed = claim_next_background_job(db(), "w");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->current_message, "Starting job.");
    EXPECT_DOUBLE_EQ(*claimed->started_at, created - 100);
}

TEST_F(JobStoreTest, StatusAndStepWritesMoveMessageHeartbeatAndLog) {
    make_job("j");
    time_.advance_seconds(5);
    // A "running" step report on a queued job also moves the job to running. started_at becomes
    // the report time, 5 s after creation.
    set_background_job_step_status(db(), "j", "router", "running", "Routing the case.");
    JobRow j = job("j");
    EXPECT_EQ(j.status, JobStatus::RUNNING);
    EXPECT_DOUBLE_EQ(*j.started_at, time_.now());
    EXPECT_EQ(j.current_step_id, "router");
    EXPECT_EQ(j.current_message, "Routing the case.");
    EXPECT_EQ(j.steps[0].status, "running");
    EXPECT_EQ(j.logs.back().message, "router: Routing the case.");

    // A stage outside the step list still moves the current step and logs; other statuses leave
    // the job's status alone.
    time_.advance_seconds(5);
    // The step list stays at the three steps of make_job, so "web_research" is not added to it.
    set_background_job_step_status(db(), "j", "web_research", "completed", "Searched newspapers.");
    j = job("j");
    EXPECT_EQ(j.status, JobStatus::RUNNING);
    EXPECT_EQ(j.current_step_id, "web_research");
    EXPECT_DOUBLE_EQ(*j.last_heartbeat_at, time_.now());
    EXPECT_EQ(j.steps.size(), 3u);
    EXPECT_EQ(j.logs.back().message, "web_research: Searched newspapers.");

    time_.advance_seconds(5);
    // A plain log entry refreshes the heartbeat but leaves the current message alone.
    append_background_job_log(db(), "j", "Merged 2 documents.");
    j = job("j");
    EXPECT_EQ(j.logs.back().message, "Merged 2 documents.");
    EXPECT_EQ(j.current_message, "Searched newspapers.");
    EXPECT_DOUBLE_EQ(*j.last_heartbeat_at, time_.now());

    // Writes to a missing job change nothing and do not fail.
    set_background_job_status(db(), "missing", JobStatus::RUNNING, "x");
    set_background_job_step_status(db(), "missing", "router", "running", "x");
    append_background_job_log(db(), "missing", "x");
    // No log rows appear for the missing id.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM background_job_logs WHERE job_id = ?", "missing"), 0);
}

// Progress writes relax syncing for themselves only: the pooled connection they used serves
// every other write afterwards, which must sync as on a fresh connection.
TEST_F(JobStoreTest, ProgressWritesLeaveTheirConnectionSyncingAsBefore) {
    // The sync level of a brand-new connection is the baseline.
    const auto fresh = Connection(db()).query_int64("PRAGMA synchronous");
    make_job("j");
    set_background_job_step_status(db(), "j", "router", "running", "Routing the case.");
    // write() runs on the pooled connection, which after a progress write must report the same
    // level as a fresh one.
    EXPECT_EQ(write(db(), [](Connection& c) { return c.query_int64("PRAGMA synchronous"); }), fresh);
}

TEST_F(JobStoreTest, HeartbeatTouchesOnlyRunningJobsAndWritesNoLog) {
    make_job("queued");
    make_job("running");
    claim_next_background_job(db(), "w");  // claims "queued" (the older one)
    // This claims "running"; then "queued" is forced back to queued with a planted heartbeat of
    // 1.0.
    claim_next_background_job(db(), "w");
    set_column("queued", "UPDATE background_jobs SET status = 'queued', last_heartbeat_at = ? WHERE id = ?",
               1.0);
    int logs_before = count_rows("SELECT COUNT(*) FROM background_job_logs WHERE job_id = ?", "running");
    time_.advance_seconds(30);
    // Only running jobs get a new heartbeat: "queued" keeps 1.0, and a missing id is a no-op.
    touch_background_job_heartbeat(db(), "queued");
    touch_background_job_heartbeat(db(), "running");
    touch_background_job_heartbeat(db(), "missing");
    EXPECT_DOUBLE_EQ(*job("queued").last_heartbeat_at, 1.0);
    EXPECT_DOUBLE_EQ(*job("running").last_heartbeat_at, time_.now());
    // A heartbeat adds no log row.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM background_job_logs WHERE job_id = ?", "running"),
              logs_before);
    touch_background_job_heartbeat((store_.dir() / "no-such-dir" / "x.db").string(),
                                   "running");  // never fails
}

TEST_F(JobStoreTest, StepOutputsMergeReplaceAndIgnoreMissingJobs) {
    make_job("j");
    // Outputs merge by step id: a second save for "router" replaces the first. A value may be any
    // JSON, here a string.
    save_step_output(db(), "j", "router", Json{{"route", "census"}});
    save_step_output(db(), "j", "auditor", "timeline text");
    save_step_output(db(), "j", "router", Json{{"route", "probate"}});
    EXPECT_EQ(get_step_outputs(db(), "j"),
              (Json{{"auditor", "timeline text"}, {"router", {{"route", "probate"}}}}));

    // Neither call fails, and saving for a missing job creates no row.
    save_step_output(db(), "missing", "router", 1);
    save_step_output(db(), "j", "", 1);
    EXPECT_FALSE(get_background_job(db(), "missing"));
    EXPECT_EQ(get_step_outputs(db(), "missing"), Json::object());
    EXPECT_EQ(get_step_outputs(db(), ""), Json::object());

    // A stored value that is not an object counts as empty, on reading and when merging.
    write(db(), [](Connection& c) {
        c.run("UPDATE background_jobs SET step_outputs_json = '[1, 2' WHERE id = 'j'");
    });
    // '[1, 2' is not valid JSON, so both readers fall back to an empty object.
    EXPECT_EQ(get_step_outputs(db(), "j"), Json::object());
    EXPECT_EQ(job("j").step_outputs, Json::object());
    // The merge starts from that empty object, so the earlier router and auditor entries are gone.
    save_step_output(db(), "j", "sleuth", "h1");
    EXPECT_EQ(get_step_outputs(db(), "j"), (Json{{"sleuth", "h1"}}));
}

TEST_F(JobStoreTest, FingerprintIgnoresKeyOrderAndSeedingMarksAResume) {
    Json a = Json::parse(R"({"phase": "phase1", "user_input": "Ann", "attached_documents": [], "n": 1})");
    Json b = Json::parse(R"({"n": 1, "attached_documents": [], "user_input": "Ann", "phase": "phase1"})");
    // The fingerprint does not depend on key order, but it does depend on content.
    EXPECT_EQ(compute_input_fingerprint(a), compute_input_fingerprint(b));
    EXPECT_EQ(compute_input_fingerprint(a).size(), 64u);
    EXPECT_NE(compute_input_fingerprint(a), compute_input_fingerprint(Json{{"phase", "phase2"}}));

    make_job("failed");
    make_job("resume");
    set_job_input_fingerprint(db(), "failed", compute_input_fingerprint(a));
    // Seeding twice with the same values leaves the same result: parent, fingerprint and
    // checkpoints.
    seed_resumed_job(db(), "resume", "failed", Json{{"router", "r"}}, compute_input_fingerprint(a));
    seed_resumed_job(db(), "resume", "failed", Json{{"router", "r"}}, compute_input_fingerprint(a));
    JobRow r = job("resume");
    EXPECT_EQ(r.parent_job_id, "failed");
    EXPECT_EQ(r.input_fingerprint, compute_input_fingerprint(a));
    EXPECT_EQ(r.step_outputs, (Json{{"router", "r"}}));
    // Seeding the resume leaves the parent's fingerprint as it was.
    EXPECT_EQ(job("failed").input_fingerprint, compute_input_fingerprint(a));
}

// A job ends once: a worker the orphan sweep gave up on must not complete, fail or cancel the job
// again (a resume of it may be running), nor move it back to 'running' with a late progress report.
TEST_F(JobStoreTest, AJobEndsOnce) {
    enum class Op { COMPLETE, FAIL, CANCEL, PROGRESS };
    struct Case {
        const char* from;
        Op op;
        bool applies;
        const char* to;
    };
    // Complete applies only from running. Fail applies from queued or running. Cancel applies from
    // running. A progress report moves queued to running but never revives a failed job.
    const Case cases[] = {
        {"running", Op::COMPLETE, true, "completed"},  {"queued", Op::COMPLETE, false, "queued"},
        {"failed", Op::COMPLETE, false, "failed"},     {"cancelled", Op::COMPLETE, false, "cancelled"},
        {"queued", Op::FAIL, true, "failed"},          {"running", Op::FAIL, true, "failed"},
        {"completed", Op::FAIL, false, "completed"},   {"failed", Op::FAIL, false, "failed"},
        {"running", Op::CANCEL, true, "cancelled"},    {"failed", Op::CANCEL, false, "failed"},
        {"completed", Op::CANCEL, false, "completed"}, {"failed", Op::PROGRESS, false, "failed"},
        {"queued", Op::PROGRESS, true, "running"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "job-" + std::to_string(n++);
        SCOPED_TRACE(id + " from " + c.from);
        make_job(id);
        write(db(), [&](Connection& conn) {
            // error_text 'first' is planted so a refused call can be seen to leave it.
            conn.run("UPDATE background_jobs SET status = ?, error_text = 'first' WHERE id = ?", c.from, id);
        });
        bool applied = false;
        switch (c.op) {
            case Op::COMPLETE:
                applied = complete_background_job(db(), id, Json{{"late", true}}, "done", Json::object());
                break;
            case Op::FAIL:
                applied = fail_background_job(db(), id, "late failure");
                break;
            case Op::CANCEL:
                applied = cancel_background_job(db(), id, "", Json{{"prompt_tokens", 7}});
                break;
            case Op::PROGRESS:
                // These progress calls return nothing here, so whether they took effect is read
                // from the router step's status.
                set_background_job_step_status(db(), id, "router", "running", "Routing.");
                set_background_job_status(db(), id, JobStatus::RUNNING, "Retrying.");
                applied = job(id).steps[0].status == "running";
                break;
        }
        EXPECT_EQ(applied, c.applies);
        const JobRow j = job(id);
        EXPECT_EQ(job_status_text(j.status), c.to);
        // A refused call must leave the earlier error text and the empty result untouched.
        if (!c.applies) {
            EXPECT_EQ(j.error, "first");
            EXPECT_TRUE(j.result.is_null());
        }
        if (c.op == Op::CANCEL && c.applies) {
            // An applied cancellation stores the usage passed in.
            EXPECT_EQ(j.api_usage, (Json{{"prompt_tokens", 7}}));
        }
    }
}

// A failed job is resumed at most once: the resuming job is created with the parent's
// checkpoints only when none exists yet.
TEST_F(JobStoreTest, AFailedJobIsResumedOnce) {
    auto uid = store_.add_user("EEEEEEEEEE");
    create_background_job(db(), "failed", "phase2", {{"sleuth", "Sleuth"}}, Json{{"user_input", "q"}}, uid,
                          "run-1", "phase2");
    save_step_output(db(), "failed", "sleuth", "hypotheses");
    set_job_input_fingerprint(db(), "failed", "f1");
    fail_background_job(db(), "failed", "boom");
    const JobRow parent = job("failed");
    // Nothing resumes the failed job yet, so the id is empty.
    EXPECT_EQ(resuming_job_id(db(), "failed"), "");

    // The first call creates "first" and returns its id. The second finds that resume and returns
    // "first" again, without creating "second".
    EXPECT_EQ(create_resuming_job(db(), "first", parent, {{"sleuth", "Sleuth"}}, "phase2"), "first");
    EXPECT_EQ(create_resuming_job(db(), "second", parent, {{"sleuth", "Sleuth"}}, "phase2"), "first");
    EXPECT_FALSE(get_background_job(db(), "second"));
    EXPECT_EQ(resuming_job_id(db(), "failed"), "first");
    const JobRow r = job("first");
    EXPECT_EQ(r.status, JobStatus::QUEUED);
    EXPECT_EQ(r.parent_job_id, "failed");
    // The resume copies the parent's checkpoints, fingerprint, payload, user and run id; the phase
    // name comes from the call.
    EXPECT_EQ(r.step_outputs, (Json{{"sleuth", "hypotheses"}}));
    EXPECT_EQ(r.input_fingerprint, "f1");
    EXPECT_EQ(r.payload, parent.payload);
    EXPECT_EQ(r.user_id, uid);
    EXPECT_EQ(r.run_id, "run-1");
    EXPECT_EQ(r.usage_phase_name, "phase2");
}

TEST_F(JobStoreTest, CancellationRequestsOnlyWhileQueuedOrRunning) {
    struct Case {
        const char* status;
        bool accepted;
    };
    // A request is accepted only while queued or running. An accepted request also sets the flag
    // and logs "Cancellation requested by user.".
    for (Case c : {Case{"queued", true}, Case{"running", true}, Case{"completed", false},
                   Case{"failed", false}, Case{"cancelled", false}}) {
        std::string id = std::string("j-") + c.status;
        make_job(id);
        write(db(), [&](Connection& conn) {
            conn.run("UPDATE background_jobs SET status = ? WHERE id = ?", c.status, id);
        });
        EXPECT_EQ(request_cancel_background_job(db(), id), c.accepted) << c.status;
        EXPECT_EQ(is_cancel_requested(db(), id), c.accepted) << c.status;
        EXPECT_EQ(job(id).logs.back().message == "Cancellation requested by user.", c.accepted) << c.status;
    }
    // A missing job neither accepts a request nor reports one.
    EXPECT_FALSE(request_cancel_background_job(db(), "missing"));
    EXPECT_FALSE(is_cancel_requested(db(), "missing"));
}

TEST_F(JobStoreTest, AbortStateSeesTheFlagAndADisabledOwner) {
    auto uid = store_.add_user("BBBBBBBBBB");
    create_background_job(db(), "owned", "phase1", {}, Json::object(), uid);
    make_job("anon");
    // While the owner is active, owner_disabled is false.
    EXPECT_EQ(read_job_abort_state(db(), "owned").owner_disabled, false);
    store_.set_user_active(uid, false);
    auto s = read_job_abort_state(db(), "owned");
    EXPECT_TRUE(s.found);
    EXPECT_TRUE(s.owner_disabled);
    EXPECT_FALSE(s.cancel_requested);
    // A job without an owner never reports a disabled owner, and a missing job reports found as
    // false.
    auto a = read_job_abort_state(db(), "anon");
    EXPECT_TRUE(a.found);
    EXPECT_FALSE(a.owner_disabled);
    EXPECT_FALSE(read_job_abort_state(db(), "missing").found);
}

TEST_F(JobStoreTest, CancelMarksOnlyARunningCurrentStepAndKeepsResultAndError) {
    make_job("started");
    claim_next_background_job(db(), "w");
    set_background_job_step_status(db(), "started", "router", "running", "Routing.");
    // The router finished before the cancel, so it stays "completed"; only a running current step
    // is marked cancelled.
    set_background_job_step_status(db(), "started", "router", "completed", "Routed.");
    // Duration counts from the claim's start time, so cancelling 12 s later gives 12.0.
    time_.advance_seconds(12);
    cancel_background_job(db(), "started");
    JobRow j = job("started");
    EXPECT_EQ(j.status, JobStatus::CANCELLED);
    EXPECT_EQ(j.steps[0].status, "completed");
    EXPECT_EQ(j.current_message, "Analysis cancelled by user.");
    EXPECT_DOUBLE_EQ(*j.duration_seconds, 12.0);
    EXPECT_DOUBLE_EQ(*j.completed_at, time_.now());
    EXPECT_EQ(j.logs.back().message, "Analysis cancelled by user.");

    make_job("midstep");
    set_background_job_step_status(db(), "midstep", "auditor", "running", "Auditing.");
    // The reason given replaces the default message on the running auditor step (index 1).
    cancel_background_job(db(), "midstep", "Account disabled.");
    j = job("midstep");
    EXPECT_EQ(j.steps[1].status, "cancelled");
    EXPECT_EQ(j.steps[1].message, "Account disabled.");

    make_job("never");
    // A job that never started gets a duration of 0 rather than none. Cancelling a missing id is a
    // no-op.
    cancel_background_job(db(), "never");
    EXPECT_DOUBLE_EQ(*job("never").duration_seconds, 0.0);
    cancel_background_job(db(), "missing");
}

TEST_F(JobStoreTest, CompleteAndFailRecordOutcomeUsageAndLog) {
    make_job("ok");
    claim_next_background_job(db(), "w");
    // A stale error text is planted; the completion below clears it.
    write(db(),
          [](Connection& c) { c.run("UPDATE background_jobs SET error_text = 'old' WHERE id = 'ok'"); });
    time_.advance_seconds(40);
    // Completed 40 s after the claim, so the duration is 40.0.
    complete_background_job(db(), "ok", Json{{"questions", Json::array()}}, "Phase 1 completed.",
                            Json{{"prompt_tokens", 10}});
    JobRow j = job("ok");
    EXPECT_EQ(j.status, JobStatus::COMPLETED);
    EXPECT_EQ(j.result, (Json{{"questions", Json::array()}}));
    EXPECT_TRUE(!j.error);
    EXPECT_EQ(j.api_usage, (Json{{"prompt_tokens", 10}}));
    EXPECT_DOUBLE_EQ(*j.duration_seconds, 40.0);
    EXPECT_EQ(j.logs.back().message, "Phase 1 completed.");

    make_job("bad");
    set_background_job_step_status(db(), "bad", "auditor", "running", "Auditing.");
    // The failure marks the running current step "failed", uses the error as the job message, and
    // logs it with an "ERROR: " prefix.
    fail_background_job(db(), "bad", "The AI service is unavailable.");
    j = job("bad");
    EXPECT_EQ(j.status, JobStatus::FAILED);
    EXPECT_EQ(j.error, "The AI service is unavailable.");
    EXPECT_EQ(j.current_message, "The AI service is unavailable.");
    EXPECT_EQ(j.steps[1].status, "failed");
    EXPECT_TRUE(j.api_usage.is_null());
    EXPECT_EQ(j.logs.back().message, "ERROR: The AI service is unavailable.");

    // Neither call fails on a missing id, and neither creates a row.
    complete_background_job(db(), "missing", Json::object(), "x");
    fail_background_job(db(), "missing", "x");
    EXPECT_FALSE(get_background_job(db(), "missing"));
}

// The router and the auditor run side by side; whichever reported last is the current step. A job
// that ends leaves neither of them "running".
TEST_F(JobStoreTest, AnEndedJobLeavesNoStepRunning) {
    struct Case {
        const char* id;
        JobStatus status;
        std::vector<std::pair<std::string, std::string>> steps;  // (status, message)
    };
    // On failure, the current auditor step fails with the error while the other running router is
    // cancelled with its own message. On cancel, both are cancelled. Skipped steps keep their
    // text.
    const std::vector<Case> cases = {
        {"failed",
         JobStatus::FAILED,
         {{"cancelled", "Stopped when the analysis failed."},
          {"failed", "No key."},
          {"skipped", "Interrogation was not requested."}}},
        {"cancelled",
         JobStatus::CANCELLED,
         {{"cancelled", "Analysis cancelled by user."},
          {"cancelled", "Analysis cancelled by user."},
          {"skipped", "Interrogation was not requested."}}},
        {"orphaned", JobStatus::FAILED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        make_job(c.id);
        set_background_job_step_status(db(), c.id, "router", "running", "Routing.");
        set_background_job_step_status(db(), c.id, "auditor", "running", "Auditing.");
        if (c.status == JobStatus::CANCELLED) {
            cancel_background_job(db(), c.id);
        } else if (c.steps.empty()) {
            // An hour without a heartbeat is past the 600-second limit, so the sweep fails the
            // job.
            time_.advance_seconds(3600);
            recover_orphaned_background_jobs(db(), 600);
        } else {
            fail_background_job(db(), c.id, "No key.");
        }
        const JobRow j = job(c.id);
        EXPECT_EQ(j.status, c.status);
        std::vector<std::pair<std::string, std::string>> steps;
        for (const auto& s : j.steps) steps.emplace_back(s.status, s.message);
        if (c.steps.empty()) {
            EXPECT_EQ(
                std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.first == "running"; }),
                0);
        } else {
            EXPECT_EQ(steps, c.steps);
        }
    }
}

TEST_F(JobStoreTest, RequeueMovesOnlyRunningJobs) {
    struct Case {
        const char* status;
        bool moved;
    };
    for (Case c : {Case{"running", true}, Case{"queued", false}, Case{"cancelled", false},
                   Case{"failed", false}, Case{"completed", false}}) {
        std::string id = std::string("j-") + c.status;
        make_job(id);
        // Each loop claims one queued job, and the UPDATE then forces the status under test.
        claim_next_background_job(db(), "w");
        write(db(), [&](Connection& conn) {
            conn.run("UPDATE background_jobs SET status = ? WHERE id = ?", c.status, id);
        });
        // Only a running job is requeued. It loses its worker and claim time and takes the new
        // message, but no log row is written.
        EXPECT_EQ(requeue_background_job(db(), id, "Queued with the AI service."), c.moved) << c.status;
        JobRow j = job(id);
        EXPECT_EQ(job_status_text(j.status), c.moved ? "queued" : c.status);
        if (c.moved) {
            EXPECT_EQ(j.worker_id, "");
            EXPECT_TRUE(!j.claimed_at);
            EXPECT_EQ(j.current_message, "Queued with the AI service.");
            EXPECT_NE(j.logs.back().message, "Queued with the AI service.") << "requeue writes no log";
        }
    }
    // An empty id moves nothing.
    EXPECT_FALSE(requeue_background_job(db(), "", "x"));
}

TEST_F(JobStoreTest, OrphanSweepFailsOnlyStaleRunningJobsWithAtLeastSixtySeconds) {
    struct Case {
        double heartbeat_age;
        double stale_seconds;
        bool recovered;
    };
    // Recovery needs a heartbeat older than the limit, and the limit never drops below 60 s. With
    // a 10 s limit, an age of 30 s survives but 61 s does not.
    const Case cases[] = {{61, 60, true},  {59, 60, false},  {61, 10, true},
                          {30, 10, false}, {601, 600, true}, {599, 600, false}};
    for (const Case& c : cases) {
        // A fresh store per case keeps the recovered counts separate.
        jobtest::TempStore store("orphan");
        create_background_job(store.path(), "run", "phase1", {{"router", "Router"}}, Json::object());
        create_background_job(store.path(), "queued", "phase1", {}, Json::object());
        // This claims "run", which was created first; "queued" gets the same old heartbeat to show
        // queued jobs are never swept.
        claim_next_background_job(store.path(), "w");
        set_background_job_step_status(store.path(), "run", "router", "running", "Routing.");
        write(store.path(), [&](Connection& conn) {
            conn.run("UPDATE background_jobs SET last_heartbeat_at = ? WHERE id IN ('run', 'queued')",
                     time_.now() - c.heartbeat_age);
        });
        int n = recover_orphaned_background_jobs(store.path(), c.stale_seconds);
        EXPECT_EQ(n, c.recovered ? 1 : 0) << c.heartbeat_age << "/" << c.stale_seconds;
        JobRow j = *get_background_job(store.path(), "run");
        EXPECT_EQ(j.status, c.recovered ? JobStatus::FAILED : JobStatus::RUNNING);
        EXPECT_EQ(get_background_job(store.path(), "queued")->status, JobStatus::QUEUED);
        if (c.recovered) {
            EXPECT_EQ(j.error, JOB_ORPHAN_MESSAGE);
            EXPECT_EQ(j.steps[0].status, "failed");
            EXPECT_EQ(j.logs.back().message, std::string("ORPHANED: ") + JOB_ORPHAN_MESSAGE);
            // The job has already failed, so a second sweep finds nothing.
            EXPECT_EQ(recover_orphaned_background_jobs(store.path(), c.stale_seconds), 0) << "second sweep";
        }
    }
}

TEST_F(JobStoreTest, OrphanSweepTreatsAMissingHeartbeatAsStale) {
    make_job("j");
    claim_next_background_job(db(), "w");
    // With no heartbeat at all, the job counts as stale.
    write(db(), [](Connection& c) { c.run("UPDATE background_jobs SET last_heartbeat_at = NULL"); });
    EXPECT_EQ(recover_orphaned_background_jobs(db(), 600), 1);
}

TEST_F(JobStoreTest, PurgeKeepsRetentionWindowsAndBatchRows) {
    const double hour = 3600;
    struct Case {
        const char* id;
        const char* status;
        double completed_age;  // seconds before now; < 0: never completed
        bool deleted;
    };
    // Failed and cancelled jobs go once they are older than the hours argument. Completed ones
    // last longer (kept at 6 days, gone at 8). Queued and running jobs stay even when created 30
    // days ago.
    const Case cases[] = {
        {"failed-23h", "failed", 23 * hour, false},    {"failed-25h", "failed", 25 * hour, true},
        {"cancel-25h", "cancelled", 25 * hour, true},  {"done-6d", "completed", 6 * 24 * hour, false},
        {"done-8d", "completed", 8 * 24 * hour, true}, {"queued-30d", "queued", -1, false},
        {"running-30d", "running", -1, false},
    };
    for (const Case& c : cases) {
        make_job(c.id);
        write(db(), [&](Connection& conn) {
            conn.run("UPDATE background_jobs SET status = ?, created_at = ?, completed_at = ? WHERE id = ?",
                     c.status, time_.now() - 30 * 24 * hour,
                     c.completed_age < 0 ? std::optional<double>()
                                         : std::optional<double>(time_.now() - c.completed_age),
                     c.id);
        });
    }
    // A batch submission row for a purged job must survive the purge.
    record_batch_submission(db(), "failed-25h", "openai:b9", "openai", {"sleuth"}, Json::object());

    // Three rows go: failed-25h, cancel-25h and done-8d.
    EXPECT_EQ(purge_old_background_jobs(db(), 24), 3);
    for (const Case& c : cases) {
        EXPECT_EQ(get_background_job(db(), c.id).has_value(), !c.deleted) << c.id;
    }
    // The purged job's step and log rows go with it.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM background_job_steps WHERE job_id = ?", "failed-25h"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM background_job_logs WHERE job_id = ?", "failed-25h"), 0);
    EXPECT_EQ(get_job_batch_submissions(db(), "failed-25h").size(), 1u);

    // The retention never drops below half an hour.
    make_job("failed-40m");
    write(db(), [&](Connection& conn) {
        conn.run("UPDATE background_jobs SET status = 'failed', completed_at = ? WHERE id = 'failed-40m'",
                 time_.now() - 40 * 60);
    });
    // Twenty minutes is inside the half-hour floor, so this job stays.
    make_job("failed-20m");
    write(db(), [&](Connection& conn) {
        conn.run("UPDATE background_jobs SET status = 'failed', completed_at = ? WHERE id = 'failed-20m'",
                 time_.now() - 20 * 60);
    });
    EXPECT_EQ(purge_old_background_jobs(db(), 0), 2);  // failed-40m and failed-23h
    EXPECT_FALSE(get_background_job(db(), "failed-40m"));
    EXPECT_TRUE(get_background_job(db(), "failed-20m"));
}

TEST_F(JobStoreTest, DownloadedJobIsDeletedOnlyForItsOwnerOnceCompleted) {
    auto owner = store_.add_user("CCCCCCCCCC");
    auto other = store_.add_user("DDDDDDDDDD");
    create_background_job(db(), "done", "phase2", {}, Json::object(), owner);
    create_background_job(db(), "busy", "phase2", {}, Json::object(), owner);
    // The job is moved to running first, because only a running job can complete.
    set_background_job_status(db(), "done", JobStatus::RUNNING, "Working.");
    complete_background_job(db(), "done", Json::object(), "Phase 2 completed.");
    // Another user cannot delete it, and the owner cannot delete a job that has not completed.
    EXPECT_FALSE(delete_downloaded_job(db(), "done", other));
    EXPECT_FALSE(delete_downloaded_job(db(), "busy", owner));
    EXPECT_TRUE(delete_downloaded_job(db(), "done", owner));
    EXPECT_FALSE(get_background_job(db(), "done"));
    // Once deleted, a second call finds nothing and returns false.
    EXPECT_FALSE(delete_downloaded_job(db(), "done", owner));
}

TEST_F(JobStoreTest, BatchSubmissionsRecordReplaceListAndTouch) {
    make_job("j");
    record_batch_submission(db(), "j", "anthropic:b1", "anthropic", {"sleuth", "skeptic"},
                            Json{{"req-1", "sleuth"}, {"req-2", "skeptic"}});
    time_.advance_seconds(10);
    // Null request ids are listed as an empty object.
    record_batch_submission(db(), "j", "openai:b2", "openai", {"synthesis"}, nullptr);
    // A submission with an empty job id or an empty handle is ignored, leaving two pending.
    record_batch_submission(db(), "", "x:1", "x", {}, nullptr);
    record_batch_submission(db(), "j", "", "x", {}, nullptr);

    auto pending = list_pending_batch_submissions(db());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].handle, "anthropic:b1");
    // The agents are stored joined by commas.
    EXPECT_EQ(pending[0].agents, "sleuth,skeptic");
    EXPECT_EQ(pending[0].custom_ids, (Json{{"req-1", "sleuth"}, {"req-2", "skeptic"}}));
    EXPECT_EQ(pending[1].custom_ids, Json::object());

    // Each poll adds one to the count and stamps the current time.
    touch_batch_submission_poll(db(), "anthropic:b1");
    touch_batch_submission_poll(db(), "anthropic:b1");
    // The 1200-character error is cut to 1000.
    mark_batch_submission(db(), "openai:b2", "failed", std::string(1200, 'e'));
    auto all = get_job_batch_submissions(db(), "j");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].poll_count, 2);
    EXPECT_DOUBLE_EQ(all[0].last_polled_at, time_.now());
    EXPECT_EQ(all[1].status, "failed");
    EXPECT_EQ(all[1].error.size(), 1000u);
    // With the third argument true, only pending submissions are listed.
    EXPECT_EQ(get_job_batch_submissions(db(), "j", true).size(), 1u);
    EXPECT_TRUE(get_job_batch_submissions(db(), "").empty());

    // Recording the same handle again resets the row.
    record_batch_submission(db(), "j", "anthropic:b1", "anthropic", {"sleuth"}, Json::object());
    all = get_job_batch_submissions(db(), "j", true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].poll_count, 0);
    EXPECT_EQ(all[0].agents, "sleuth");

    // Only running jobs with a pending submission are kept alive.
    make_job("idle");
    claim_next_background_job(db(), "w");  // "idle" (j is parked)
    // "j" is parked, so this claim takes nothing; the UPDATE that follows forces every job to
    // running.
    claim_next_background_job(db(), "w");
    write(db(), [](Connection& c) { c.run("UPDATE background_jobs SET status = 'running'"); });
    time_.advance_seconds(100);
    // Only running jobs with a pending submission get a new heartbeat: "j" but not "idle".
    EXPECT_EQ(touch_batch_waiting_jobs(db()), 1);
    EXPECT_DOUBLE_EQ(*job("j").last_heartbeat_at, time_.now());
    EXPECT_LT(*job("idle").last_heartbeat_at, time_.now());
}

TEST_F(JobStoreTest, ParkedJobsAreCancelledAtOnceAndRequeuedAfterTheirWorkerDied) {
    // The models of a submission are kept beside its request ids.
    make_job("parked");
    // The last argument maps request ids to models and is stored beside the request ids.
    record_batch_submission(db(), "parked", "openai:b1", "openai", {"skeptic"}, Json{{"r", "skeptic"}},
                            Json{{"r", "gpt-5.6-terra"}});
    EXPECT_EQ(get_job_batch_submissions(db(), "parked")[0].models, (Json{{"r", "gpt-5.6-terra"}}));

    make_job("plain");  // queued, nothing pending
    make_job("done");
    set_background_job_status(db(), "done", JobStatus::RUNNING, "Working.");  // only a running job completes
    complete_background_job(db(), "done", Json::object(), "Done.");
    record_batch_submission(db(), "done", "openai:b2", "openai", {"sleuth"}, Json::object());
    // Only a parked job can be cancelled this way. "plain" has no submission, "done" has already
    // ended, and missing or empty ids match nothing.
    for (const char* id : {"plain", "done", "missing", ""})
        EXPECT_FALSE(cancel_parked_background_job(db(), id)) << id;
    EXPECT_EQ(job("plain").status, JobStatus::QUEUED);
    EXPECT_EQ(job("done").status, JobStatus::COMPLETED);
    EXPECT_TRUE(cancel_parked_background_job(db(), "parked"));
    EXPECT_EQ(job("parked").status, JobStatus::CANCELLED);
    EXPECT_EQ(job("parked").current_message, "Analysis cancelled by user.");

    // Running jobs of a dead worker: only one with a pending batch goes back to the queue.
    make_job("waiting");
    make_job("working");
    claim_next_background_job(db(), "w");  // plain
    claim_next_background_job(db(), "w");  // waiting
    claim_next_background_job(db(), "w");  // working
    record_batch_submission(db(), "waiting", "anthropic:b3", "anthropic", {"sleuth"}, Json::object());
    // Among the ids given, only running jobs with a pending submission are requeued. Unlike
    // requeue_background_job, this also logs the message.
    EXPECT_EQ(requeue_batch_waiting_jobs(db(), {"waiting", "working", "missing"}, "Parked."), 1);
    EXPECT_EQ(job("waiting").status, JobStatus::QUEUED);
    EXPECT_EQ(job("waiting").current_message, "Parked.");
    EXPECT_EQ(job("waiting").logs.back().message, "Parked.");
    EXPECT_EQ(job("working").status, JobStatus::RUNNING);
    // An empty id list requeues nothing.
    EXPECT_EQ(requeue_batch_waiting_jobs(db(), {}, "Parked."), 0);
}

TEST_F(JobStoreTest, ActiveCountAndChangeGeneration) {
    EXPECT_EQ(count_active_background_jobs(db()), 0);
    make_job("a");
    make_job("b");
    set_background_job_status(db(), "b", JobStatus::RUNNING, "Working.");
    complete_background_job(db(), "b", Json::object(), "done");
    // The queued "a" counts as active; the completed "b" does not.
    EXPECT_EQ(count_active_background_jobs(db()), 1);
    // A store that cannot be opened counts zero instead of failing.
    EXPECT_EQ(count_active_background_jobs((store_.dir() / "missing-dir" / "x.db").string()), 0);

    // The generation takes only a job id. It must stay the same on a heartbeat or a sweep that
    // changes nothing, and rise on a status change.
    auto g = job_change_generation("a");
    touch_background_job_heartbeat(db(), "a");
    EXPECT_EQ(job_change_generation("a"), g) << "heartbeats are not visible changes";
    set_background_job_status(db(), "a", JobStatus::RUNNING, "Working.");
    EXPECT_GT(job_change_generation("a"), g);
    g = job_change_generation("a");
    recover_orphaned_background_jobs(db(), 60);  // nothing stale: no change
    EXPECT_EQ(job_change_generation("a"), g);
}

}  // namespace
