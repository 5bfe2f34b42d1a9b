// Helpers for the service tests: scoped environment variables and an in-process service on a
// temporary folder.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "http/app.h"
#include "service/context.h"
#include "service/service_app.h"
#include "store/users.h"
#include "support/scoped_env.h"

namespace servicetest {

// Sets environment variables for one test and restores them afterwards.
using testsupport::ScopedEnv;

inline constexpr const char* ADMIN_CODE = "ADMINCODE1";

// Settings on a fresh temporary folder: store, uploads, downloads, static and prompts inside it.
inline service::ServiceSettings temp_settings(const std::filesystem::path& dir) {
    service::ServiceSettings s = service::settings_inside(dir);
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

inline http::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}
inline http::Headers cookie(const std::string& token) {
    return {{"Cookie", "tesselwood_session=" + token}};
}

// A service on a temporary folder, called in-process.
class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override { build(); }

    // (Re)builds the service; `tweak` may change the settings first.
    void build(const std::function<void(service::ServiceSettings&)>& tweak = {}) {
        service::ServiceSettings s = temp_settings(dir.path());
        if (tweak) tweak(s);
        app = service::build_service(std::move(s));
    }

    const std::string& db() const { return app.context->db_path; }
    service::ServiceContext& ctx() { return *app.context; }

    http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                        http::Headers headers = {}, const std::string& client = "10.0.0.1") {
        return servicetest::call(*app.outer, method, target, body, std::move(headers), client);
    }

    // A new account and a live session token for it.
    std::pair<user_store::User, std::string> new_user(const std::string& name, bool is_beta = false,
                                                      bool is_admin = false) {
        auto user = user_store::create_user(db(), name, "", "", 10, 5, 2, is_beta, is_admin);
        return {user, user_store::create_session(db(), user.id)};
    }
    std::string admin_token() {
        auto admin = user_store::authenticate_account_code(db(), ADMIN_CODE);
        return user_store::create_session(db(), admin->id);
    }

    core::TempDir dir{"servicetest"};
    service::ServiceApp app;
};

inline nlohmann::json body_json(const http::Response& res) {
    return nlohmann::json::parse(res.body);
}
inline std::string detail(const http::Response& res) {
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>()
                                                                            : "";
}

}  // namespace servicetest
