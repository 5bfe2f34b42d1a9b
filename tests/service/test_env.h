// Helpers for the service tests: scoped environment variables and an in-process service on a
// temporary folder.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/fs.h"
#include "http/app.h"
#include "service/context.h"
#include "service/service_app.h"

namespace servicetest {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline constexpr const char* ADMIN_CODE = "ADMINCODE1";

// Settings on a fresh temporary folder: store, uploads, downloads, static and prompts inside it.
inline service::ServiceSettings temp_settings(const std::filesystem::path& dir) {
    service::ServiceSettings s;
    s.program_dir = dir;
    s.db_path = dir / "user_data.sqlite3";
    s.upload_dir = dir / "uploads";
    s.downloads_dir = dir / "downloads";
    s.static_dir = dir / "static";
    s.prompts_dir = dir / "prompts";
    s.admin_code = ADMIN_CODE;
    return s;
}

// Calls an App in-process. `headers` are "Name: value" pairs.
inline http::Response call(http::App& app, const std::string& method, const std::string& target,
                           const std::string& body = "", http::Headers headers = {},
                           const std::string& client = "10.0.0.1") {
    if (!body.empty() && !headers.count("Content-Type")) headers.emplace("Content-Type", "application/json");
    http::Request req(method, target, body, std::move(headers));
    req.client_address = client;
    http::Response res = app.handle(req);
    res.collect();
    return res;
}

inline http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
inline http::Headers cookie(const std::string& token) { return {{"Cookie", "tesselwood_session=" + token}}; }

}  // namespace servicetest
