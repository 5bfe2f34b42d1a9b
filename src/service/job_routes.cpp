// service/job_routes.cpp — reading, cancelling and streaming jobs; the administrator's VACUUM.
#include "service/job_routes.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/app.h"
#include "service/auth.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "service/job_json.h"
#include "service/job_vacuum.h"
#include "service/routes.h"
#include "service/stream_slots.h"
#include "store/db.h"
#include "store/jobs.h"

namespace service {

namespace {

// Without a visible write in this process the stream still re-reads the job this often, so
// changes made by another process on the same file are seen too.
constexpr std::chrono::seconds STREAM_FALLBACK_READ{15};

std::shared_ptr<spdlog::logger> log() {
    return core::logger("jobs");
}

struct JobAccess {
    user_store::User user;
    user_store::JobRow job;
};

// The access check shared by reading, cancelling and streaming: 401 without a session, 404 for a
// missing job, 403 for another account's job unless the reader is an administrator.
JobAccess check_job_access(http::Request& req, ServiceContext& ctx, const std::string& job_id) {
    user_store::User user = require_user(req, ctx);
    auto job = user_store::get_background_job(ctx.db_path, job_id);
    if (!job) throw core::HttpError(404, "Job not found.");
    bool own = job->user_id == user.id;
    if (!own && !user.is_admin) throw core::HttpError(403, "Not allowed to view this job.");
    return {std::move(user), std::move(*job)};
}

bool parse_bool_query(const http::Request& req, const std::string& name, bool fallback) {
    auto v = req.query(name);
    if (!v) return fallback;
    std::string s = core::utf8::ascii_lower(core::utf8::trim(*v));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    throw core::HttpError(422, "Query parameter '" + name + "' must be a boolean.");
}

// `slot`: the account's place for this stream, held as long as the stream (its producer) lives.
http::Response stream_job(std::shared_ptr<const JobEngine> engine, const std::string& job_id, bool is_admin,
                          std::shared_ptr<void> slot) {
    http::Response res = http::Response::streaming(
        "text/event-stream", [engine, job_id, is_admin, slot = std::move(slot)](http::StreamWriter& out) {
            auto started = core::clock().monotonic();
            JobEventStream stream(is_admin, started);
            std::optional<std::uint64_t> seen_generation;
            auto last_read = started;
            for (;;) {
                auto now = core::clock().monotonic();
                if (!out.connected() || stream.expired(now)) return;
                // An idle stream costs one counter read per tick: the job is read again only after a
                // write to it (or, rarely, to catch writes by another process).
                std::uint64_t generation = user_store::job_change_generation(job_id);
                JobEventStream::Output o;
                if (!seen_generation || generation != *seen_generation ||
                    now - last_read >= STREAM_FALLBACK_READ) {
                    seen_generation = generation;
                    last_read = now;
                    std::optional<JobView> job;
                    try {
                        job = read_job_view(*engine, job_id);
                    } catch (const std::exception& e) {
                        log()->warn("Job stream for {} stopped: {}", job_id, e.what());
                        return;
                    }
                    o = stream.on_job(job, now);
                } else {
                    o = stream.on_unchanged(now);
                }
                if (!o.text.empty() && !out.write(o.text)) return;
                if (o.done) return;
                if (!out.wait(std::chrono::milliseconds(static_cast<int>(STREAM_POLL_SECONDS * 1000))))
                    return;
            }
        });
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_header("Connection", "keep-alive");
    return res;
}

http::Response get_job(http::Request& req, ServiceContext& ctx) {
    std::string job_id = req.path_param("job_id");
    check_job_access(req, ctx, job_id);
    auto job = read_job_view(*ctx.jobs, job_id);
    if (!job) throw core::HttpError(404, "Job not found.");
    return http::Response::json(job->json);
}

http::Response request_job_cancel(http::Request& req, ServiceContext& ctx) {
    std::string job_id = req.path_param("job_id");
    check_job_access(req, ctx, job_id);
    // A job parked on a provider batch has no worker to notice a flag: it ends now, and the next
    // batch poll cancels its batch at the provider. Any other job stops at its next checkpoint.
    bool accepted =
        ctx.jobs->cancel_parked_job(job_id) || user_store::request_cancel_background_job(ctx.db_path, job_id);
    return http::Response::json({{"ok", true}, {"accepted", accepted}});
}

http::Response mark_job_downloaded(http::Request& req, ServiceContext& ctx) {
    user_store::User user = require_user(req, ctx);
    bool deleted = user_store::delete_downloaded_job(ctx.db_path, req.path_param("job_id"), user.id);
    return http::Response::json({{"ok", true}, {"deleted", deleted}});
}

http::Response stream_job_events(http::Request& req, ServiceContext& ctx) {
    std::string job_id = req.path_param("job_id");
    JobAccess access = check_job_access(req, ctx, job_id);
    auto slot = ctx.streams->acquire(access.user.id);
    if (!slot) {
        throw core::HttpError(429, "Too many progress streams are open for this account (at most " +
                                       std::to_string(MAX_STREAMS_PER_USER) +
                                       "). Close other pages that follow an analysis and try again.");
    }
    return stream_job(ctx.jobs, job_id, access.user.is_admin, std::move(slot));
}

http::Response vacuum_database(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    bool force = parse_bool_query(req, "force", false);
    if (!std::filesystem::exists(ctx.db_path)) {
        throw core::HttpError(404, "User database file not found at " + ctx.db_path + ".");
    }
    if (!force) {
        int active = user_store::count_active_background_jobs(ctx.db_path);
        if (active > 0) {
            throw core::HttpError(409, std::to_string(active) +
                                           " background job(s) queued or running. VACUUM locks the database "
                                           "and may stall or fail while a job is active. Wait for it to "
                                           "finish, or re-run with force to proceed anyway.");
        }
    }
    try {
        return http::Response::json(run_vacuum_now(ctx.db_path, "manual", force));
    } catch (const user_store::DbError& e) {
        throw core::HttpError(500, std::string("VACUUM failed: ") + e.what());
    }
}

http::Response last_vacuum(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    return http::Response::json({{"last_vacuum", last_vacuum_record(ctx.db_path)}});
}

}  // namespace

void start_job_workers(ServiceContext& ctx) {
    ctx.jobs->start_workers();
}

void register_job_routes(http::App& web, ServiceContext& ctx) {
    web.get("/api/jobs/{job_id}", bind_handler(ctx, get_job));
    web.post("/api/jobs/{job_id}/cancel", bind_handler(ctx, request_job_cancel));
    web.post("/api/jobs/{job_id}/downloaded", bind_handler(ctx, mark_job_downloaded));
    web.get("/api/jobs/{job_id}/stream", bind_handler(ctx, stream_job_events));
    web.post("/api/admin/vacuum_database", bind_handler(ctx, vacuum_database));
    web.get("/api/admin/vacuum_database/last", bind_handler(ctx, last_vacuum));
}

}  // namespace service
