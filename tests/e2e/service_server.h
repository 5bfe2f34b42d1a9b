// One quillon-server child process on a temporary folder (store, uploads, downloads, data), spoken
// to over real sockets by the end-to-end tests.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace e2e {

inline constexpr const char* ADMIN_CODE = "E2EADMIN01";

// One quillon-server on a temporary folder.
class ServiceServer {
  public:
    explicit ServiceServer(const std::map<std::string, std::string>& extra = {},
                           const std::vector<std::string>& extra_args = {}) {
        for (const char* name : {"APP_SECRET", "APP_BASIC_USERNAME", "APP_BASIC_PASSWORD",
                                 "GENEALOGY_INSTANCE", "GEDCOM_MAX_UPLOAD_BYTES", "POSTMARK_SERVER_TOKEN",
                                 "EMAIL_FROM_ADDRESS", "SUPPORT_EMAIL", "QUILLON_POSTMARK_BASE_URL",
                                 "GEDCOM_SESSION_MAX_CONCURRENT", "LIST_GEMINI_MODELS_ON_STARTUP"}) {
            env_.unset(name);
        }
        env_.set("GENEALOGY_DB_PATH", db().string());
        env_.set("GENEALOGY_UPLOAD_DIR", uploads().string());
        env_.set("GENEALOGY_DOWNLOADS_DIR", (dir_.path() / "downloads").string());
        env_.set("GENEALOGY_ADMIN_CODE", ADMIN_CODE);
        env_.set("QUILLON_DATA_DIR", (dir_.path() / "data").string());
        env_.set("QUILLON_CONFIG_DIR", dir_.path().string());
        env_.set("QUILLON_KEYS_FILE", (dir_.path() / "keys.txt").string());
        // A copy of the source tree's prompts folder (the service refuses to start without its
        // templates), which a test may change.
        std::filesystem::create_directories(dir_.path() / "data");
        std::filesystem::copy(testsupport::fixture("x").parent_path().parent_path().parent_path() / "prompts",
                              dir_.path() / "data" / "prompts", std::filesystem::copy_options::recursive);
        for (const auto& [k, v] : extra) env_.set(k, v);
        args_ = {"--host", "127.0.0.1", "--port", "0"};
        args_.insert(args_.end(), extra_args.begin(), extra_args.end());
        start();
    }

    // Ends the child at once with SIGKILL (no clean-up of any kind), as a crash would.
    void kill_hard() {
        child_->signal(SIGKILL);
        child_->wait_exit();
    }
    // Starts the program again on the same folder and settings (after kill_hard()); a new port.
    void restart() { start(); }
    ~ServiceServer() {
        if (!child_) return;
        child_->signal(SIGTERM);
        child_->wait_exit();
    }

    int port() const { return port_; }
    // The child's peak resident memory so far (VmHWM), in KiB; 0 when unknown.
    long peak_memory_kib() const {
        std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0;
    }
    std::filesystem::path db() const { return dir_.path() / "user_data.sqlite3"; }
    std::filesystem::path uploads() const { return dir_.path() / "uploads"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    const std::string& err() const { return child_->err(); }
    // Reads the child's output until its standard error holds `text` (bounded); false when it never did.
    bool wait_for_err(const std::string& text) {
        for (int i = 0; i < 200 && child_->err().find(text) == std::string::npos; ++i)
            child_->wait_for_line("\x01", std::chrono::milliseconds(50));
        return child_->err().find(text) != std::string::npos;
    }
    std::string console() {
        drain();
        return child_->out();
    }
    // Reads what the child wrote so far, so its pipes never fill up.
    void drain() { child_->wait_for_line("\x01", std::chrono::milliseconds(1)); }
    bool alive() { return child_->wait_exit(std::chrono::milliseconds(1)) < 0; }

    std::size_t upload_files() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(uploads(), ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    httplib::Result request(const std::string& method, const std::string& path, const std::string& body = "",
                            httplib::Headers headers = {},
                            const std::string& content_type = "application/json") {
        drain();
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        if (method == "GET") return c.Get(path, headers);
        return c.Post(path, headers, body, content_type);
    }

    std::string sign_in(const std::string& code, const std::string& remember = "") {
        auto res =
            request("POST", "/api/account/login", R"({"account_code": ")" + code + "\"" + remember + "}");
        if (!res || res->status != 200) return "";
        return nlohmann::json::parse(res->body)["session_token"];
    }

  private:
    void start() {
        child_ = std::make_unique<ChildProcess>(built_program("quillon-server"), args_);
        std::smatch m;
        const std::string line = child_->wait_for_line("listening on http://");
        if (std::regex_search(line, m, std::regex(R"(:(\d+)$)"))) port_ = std::stoi(m[1]);
    }

    std::vector<std::string> args_;
    core::TempDir dir_{"service-e2e"};
    testsupport::ScopedEnv env_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace e2e
