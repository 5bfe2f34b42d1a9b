// jobs_bench — the job engine's two performance targets, measured on this machine.
//
//   1. Throughput: 1,000 queued jobs with a trivial runner, four workers; time until every job is
//      claimed and completed.
//   2. Idle streams: a service process (forked child) with four idle job workers serves 200 open
//      event streams on running jobs that do not change; its CPU use (user + system time from
//      /proc) is measured over a quiet window and given as a share of one core.
//
// Usage: jobs_bench [--jobs N] [--streams N] [--window SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/app.h"
#include "http/server.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "service/job_routes.h"
#include "store/jobs.h"
#include "store/schema.h"
#include "store/users.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path make_temp_dir(const std::string& tag) {
    auto dir =
        std::filesystem::temp_directory_path() / ("quillon-bench-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// ---------------------------------------------------------------- 1. throughput

double run_throughput(int jobs) {
    auto dir = make_temp_dir("throughput");
    const std::string db = (dir / "user_data.sqlite3").string();
    user_store::migrate_schema(db);

    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    service::JobEngineConfig cfg;
    cfg.db_path = db;
    cfg.worker_count = 4;
    auto engine = std::make_shared<service::JobEngine>(cfg);
    service::ScopedPhaseRunner runner(
        *engine, "bench", [&](service::JobEngine& engine, const user_store::JobRow& job) {
            engine.complete_job(job.id, core::Json{{"ok", true}}, "Done.", nullptr);
            std::lock_guard<std::mutex> g(mu);
            ++done;
            cv.notify_all();
        });
    for (int i = 0; i < jobs; ++i) {
        engine->create_job("bench", {{"step", "Step"}}, core::Json{{"n", i}});
    }
    auto t0 = Clock::now();
    engine->start_workers();
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return done >= jobs; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    engine->stop();
    int active = user_store::count_active_background_jobs(db);
    std::printf("throughput: %d jobs claimed and completed by 4 workers in %.2f s (%.0f jobs/s)%s\n", jobs,
                seconds, jobs / seconds, active == 0 ? "" : "  [some jobs still active!]");
    std::filesystem::remove_all(dir);
    return seconds;
}

// ---------------------------------------------------------------- 2. idle streams

struct ServiceInfo {
    int port = 0;
    std::vector<std::string> tokens;  // the owner's session of each job
    std::vector<std::string> job_ids;
};

// The child: a store with `streams` running jobs (each of its own account, as an account may hold
// only a few streams open), four idle workers and the job routes on a socket.
[[noreturn]] void serve_child(const std::filesystem::path& dir, int streams, int info_fd) {
    core::set_log_level("warn");
    const std::string db = (dir / "user_data.sqlite3").string();
    user_store::migrate_schema(db);
    ServiceInfo info;
    for (int i = 0; i < streams; ++i) {
        auto user = user_store::create_user(db, "Bench " + std::to_string(i), "");
        info.tokens.push_back(user_store::create_session(db, user.id));
        std::string id =
            user_store::create_background_job(db, "stream-job-" + std::to_string(i), "phase1",
                                              {{"router", "Router"}}, core::Json::object(), user.id);
        info.job_ids.push_back(id);
    }
    // Held by a worker of another process, so the idle workers here have nothing to claim.
    while (user_store::claim_next_background_job(db, "bench-holder")) {
    }

    service::ServiceSettings s;
    s.db_path = db;
    s.prompts_dir = dir;
    service::ServiceContext ctx(s);
    auto app = std::make_shared<http::App>("bench");
    service::register_job_routes(*app, ctx);
    service::start_job_workers(ctx);
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    http::Server server(app, opts);
    server.start();
    info.port = server.port();

    std::ostringstream out;
    out << info.port << "\n";
    for (std::size_t i = 0; i < info.job_ids.size(); ++i)
        out << info.job_ids[i] << " " << info.tokens[i] << "\n";
    std::string text = out.str();
    if (::write(info_fd, text.data(), text.size()) < 0) std::_Exit(2);
    ::close(info_fd);
    server.wait();
    std::_Exit(0);
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which is in parentheses and may contain spaces).
    auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Opens an event stream and reads until its first event arrived; returns the socket (or -1).
int open_stream(int port, const std::string& token, const std::string& job_id) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /api/jobs/" + job_id +
                      "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[4096];
    while (got.find("data: ") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return fd;
}

void run_idle_streams(int streams, int window_seconds) {
    auto dir = make_temp_dir("streams");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        serve_child(dir, streams, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    std::istringstream in(text);
    ServiceInfo info;
    in >> info.port;
    for (std::string id, token; in >> id >> token;) {
        info.job_ids.push_back(id);
        info.tokens.push_back(token);
    }
    if (info.port == 0) {
        std::printf("idle streams: the service did not start\n");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return;
    }

    std::vector<int> fds;
    for (std::size_t i = 0; i < info.job_ids.size(); ++i) {
        int fd = open_stream(info.port, info.tokens[i], info.job_ids[i]);
        if (fd >= 0) fds.push_back(fd);
    }
    // Let start-up work settle (first events, worker housekeeping) before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = process_cpu_seconds(child);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
    double cpu1 = process_cpu_seconds(child);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    // Every stream must still be open: read what it sent during the window (keep-alives only).
    int alive = 0;
    for (int fd : fds) {
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n != 0) ++alive;
        ::close(fd);
    }
    std::printf(
        "idle streams: %zu of %d open, %d still open at the end; 4 idle workers; service CPU %.3f s over "
        "%.1f s = %.2f%% of one core\n",
        fds.size(), streams, alive, cpu1 - cpu0, wall, 100.0 * (cpu1 - cpu0) / wall);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 1000;
    int streams = 200;
    int window = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--jobs") jobs = std::atoi(argv[i + 1]);
        if (a == "--streams") streams = std::atoi(argv[i + 1]);
        if (a == "--window") window = std::atoi(argv[i + 1]);
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: jobs_bench [--jobs N] [--streams N] [--window SECONDS]\n");
        return 0;
    }
    // The idle-stream service is forked first, before this process starts any thread.
    run_idle_streams(streams, window);
    core::set_log_level("warn");
    if (jobs > 0) run_throughput(jobs);
    return 0;
}
