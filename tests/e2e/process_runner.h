// Runs a built program as a child process for end-to-end tests: arguments, captured standard output
// and error, waiting for a line to appear, signals, and a bounded wait for the exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Reads standard output until a line containing `needle` arrives (returns that line), or the
    // child closes its output, or `bound` passes (returns "").
    std::string wait_for_line(const std::string& needle,
                              std::chrono::milliseconds bound = std::chrono::seconds(20));
    void signal(int sig);
    // Waits (bounded) for the exit; the exit code, 128+signal when killed, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    void pump(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    std::size_t scanned_ = 0;
    int exit_code_ = -1;
};

// Runs a program to completion (bounded) and returns its exit code; output goes to `out`/`err`.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args, std::string& out,
                std::string& err, std::chrono::milliseconds bound = std::chrono::seconds(60));

// A built program of this tree ("quillon-server", "quillon") under the build folder's apps/.
std::filesystem::path built_program(const std::string& name);

}  // namespace e2e
