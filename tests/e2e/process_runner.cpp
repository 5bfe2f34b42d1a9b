/*
 * Starts a program with fork and execv, sending its standard output and error into two pipes whose
 * read ends the parent keeps. pump polls both pipes and appends whatever arrives to out_ and err_,
 * closing a descriptor at end of file. wait_for_line and wait_exit call pump in loops that are
 * bounded by a deadline. A child still running when its ChildProcess is destroyed is killed and
 * reaped. run_program and built_program wrap this for one-shot runs of programs under the build
 * folder's apps/.
 */
#include "e2e/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/testdata.h"

namespace e2e {

// If either pipe fails, pid_ stays -1, so started() is false and signal, wait_exit's waitpid and
// the destructor have no child to act on.
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0) return;
    if (::pipe(err_pipe) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    std::vector<std::string> argv_s;
    argv_s.push_back(program.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into argv_s's strings, so argv_s must stay alive until execv. Both
    // vectors are built before fork, so the child does no allocation between fork and execv.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    // In the child, the pipe write ends become descriptors 1 and 2 and every original end is
    // closed. If execv fails, _exit(127) makes a missing or unrunnable program show up as exit
    // code 127.
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent closed its copies of the write ends first; otherwise the read ends would never
    // reach end of file after the child exits.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // fork failed: both read ends are closed and set to -1, so pump and the destructor leave them
    // alone.
    if (pid_ < 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    // A child already reaped by wait_exit (exit_code_ set) is not signalled again.
    if (pid_ > 0 && exit_code_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// One poll of up to timeout_ms, then at most 4096 bytes read from each ready pipe. A read of 0
// (end of file) or an error closes that pipe and marks it -1, and poll then ignores that entry.
// POLLHUP is included so that a closed pipe with no data is still noticed.
void ChildProcess::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

std::string ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The search starts at scanned_, so a line already returned is not matched again. A match
        // counts only once its newline has arrived; a partial line waits for more output.
        std::size_t at = out_.find(needle, scanned_);
        if (at != std::string::npos) {
            std::size_t start = out_.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            std::size_t end = out_.find('\n', at);
            if (end != std::string::npos) {
                scanned_ = end + 1;
                return out_.substr(start, end - start);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Returns "" at the deadline, or once both pipes are closed and nothing more can arrive.
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return {};
        // Polls for at most 200 ms at a time so the deadline is rechecked regularly.
        pump(static_cast<int>(std::min<long long>(left.count(), 200)));
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && exit_code_ < 0) ::kill(pid_, sig);
}

int ChildProcess::wait_exit(std::chrono::milliseconds bound) {
    if (exit_code_ >= 0) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A signal death becomes 128 plus the signal number, so SIGKILL gives 137 and SIGTERM
            // gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // After reaping, drains up to 50 rounds of 100 ms so output written just before exit
            // is not lost.
            for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(100);  // the last output
            return exit_code_;
        }
        pump(20);
    }
    // On time-out the child keeps running; the ChildProcess destructor kills it, for example in
    // run_program after out and err have been copied.
    return -1;
}

int run_program(const std::filesystem::path& program, const std::vector<std::string>& args, std::string& out,
                std::string& err, std::chrono::milliseconds bound) {
    ChildProcess p(program, args);
    int code = p.wait_exit(bound);
    out = p.out();
    err = p.err();
    return code;
}

std::filesystem::path built_program(const std::string& name) {
    return testsupport::binary_dir() / "apps" / name;
}

}  // namespace e2e
