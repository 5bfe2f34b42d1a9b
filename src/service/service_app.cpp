// service/service_app.cpp — start-up and assembly of the web service.
#include "service/service_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/app.h"
#include "llm/model_listing.h"
#include "prompts/prompts.h"
#include "service/analysis_routes.h"
#include "service/auth.h"
#include "service/job_routes.h"
#include "service/routes.h"
#include "service/upload_checks.h"
#include "store/schema.h"
#include "store/settings.h"

namespace service {

namespace {

auto log() {
    return core::logger("service");
}

void ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::filesystem::create_directories(dir);
}

// The store holds the account codes (the only credential) and the upload folder people's family
// data: only this user may read them.
void make_private(const std::filesystem::path& path, std::filesystem::perms perms) {
    std::error_code ec;
    std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace, ec);
    if (ec) log()->warn("Could not restrict the permissions of {}: {}", path.string(), ec.message());
}

void init_store(const ServiceSettings& s) {
    namespace fs = std::filesystem;
    ensure_dir(s.db_path.parent_path());
    const std::string db = s.db_path.string();
    if (!fs::exists(s.db_path)) {
        // Created here before the store opens it, so it never exists readable by others; its
        // journal files take the same mode.
        const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = db + suffix;
        if (fs::exists(file)) make_private(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    if (s.admin_code_valid()) {
        user_store::init_user_store(db, s.admin_code);
        return;
    }
    log()->warn(
        "GENEALOGY_ADMIN_CODE is {} — it must be exactly 10 characters. The service starts without creating "
        "or "
        "updating the administrator account.",
        s.admin_code.empty() ? "not set" : "not 10 characters long");
    user_store::migrate_schema(db);
    user_store::ensure_default_settings(db);
}

std::string masked_prefix(const std::string& secret) {
    // The prefix is a secret: the console shows only enough of it to tell deployments apart.
    if (secret.size() <= 4) return std::string(secret.size(), '*');
    return secret.substr(0, 2) + std::string(secret.size() - 2, '*');
}

// "https://{s}.tile.example.org:8080/{z}/{x}/{y}.png" → "https://*.tile.example.org:8080"; "" when
// the address is not a plain http(s) address whose host part a policy can name.
std::string tile_origin(const std::string& url) {
    std::string scheme;
    for (const char* s : {"https://", "http://"}) {
        if (url.rfind(s, 0) == 0) scheme = s;
    }
    if (scheme.empty()) return "";
    std::string host = url.substr(scheme.size(), url.find('/', scheme.size()) - scheme.size());
    if (const auto sub = host.find("{s}"); sub != std::string::npos) host.replace(sub, 3, "*");
    if (host.empty() || host.front() == '.' || host.front() == ':') return "";
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '*' && c != '[' && c != ']')
            return "";
    }
    return scheme + host;
}

}  // namespace

std::string content_security_policy(const ServiceSettings& settings) {
    std::string images = "'self' data:";
    if (const std::string tiles = tile_origin(settings.map_tile_url); !tiles.empty()) images += " " + tiles;
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src " + images +
           "; connect-src 'self'; font-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
           "form-action 'self'; frame-ancestors 'self'";
}

DataFolderCheck check_data_folders(const ServiceSettings& settings) {
    namespace fs = std::filesystem;
    DataFolderCheck out;
    const std::string how =
        "Set QUILLON_DATA_DIR to the folder that holds the data folders prompts/ and static/ "
        "(the top of the source tree, or the folder the programs were installed in).";
    std::error_code ec;
    std::vector<std::string> missing;
    for (const auto& contract : prompts::template_contracts()) {
        if (!fs::is_regular_file(settings.prompts_dir / contract.file, ec)) missing.push_back(contract.file);
    }
    if (!fs::is_directory(settings.prompts_dir, ec)) {
        out.refusal = "the prompt templates were not found: there is no folder " +
                      settings.prompts_dir.string() + " (the data folders were looked for in " +
                      settings.program_dir.string() + "). " + how;
    } else if (!missing.empty()) {
        out.refusal = "the prompts folder " + settings.prompts_dir.string() + " lacks " +
                      std::to_string(missing.size()) + " of the " +
                      std::to_string(prompts::template_contracts().size()) +
                      " agent templates (first: " + missing.front() +
                      "), so every research run would fail. " + how +
                      " `quillon prompts check` lists what a prompts folder lacks.";
    }
    if (!fs::is_regular_file(settings.static_dir / "landing.html", ec)) {
        out.warning = "the browser interface was not found in " + settings.static_dir.string() +
                      "; the service answers its API only. " + how;
    }
    return out;
}

void run_startup_tasks(ServiceContext& ctx) {
    static std::once_flag models_listed;
    if (ctx.settings.list_gemini_models_on_startup) {
        std::call_once(models_listed, [] {
            try {
                const core::Json models = llm::list_gemini_models_data();
                std::string ids;
                for (const auto& m : models) ids += (ids.empty() ? "" : ", ") + m.value("id", std::string());
                log()->info("Google models ({}): {}", models.size(), ids);
            } catch (const std::exception& e) {
                log()->warn("Could not list the Google models: {}", e.what());
            }
        });
    }
    start_job_workers(ctx);
}

ServiceApp build_service(ServiceSettings settings, const std::string& public_address) {
    ServiceApp app;
    // Step 2: folders and store.
    ensure_dir(settings.static_dir);
    ensure_dir(settings.upload_dir);
    if (!settings.upload_dir.empty()) make_private(settings.upload_dir, std::filesystem::perms::owner_all);
    // Temporaries of uploads that were under way when a previous process died.
    if (const std::size_t swept = sweep_upload_temporaries(settings.upload_dir))
        log()->info("Removed {} upload temporaries left by an earlier run.", swept);
    init_store(settings);
    app.context = std::make_shared<ServiceContext>(std::move(settings));
    ServiceContext* ctx = app.context.get();
    const ServiceSettings& s = ctx->settings;

    // Step 3: the web application.
    app.web = std::make_shared<http::App>("Harrowgate Web UI");
    if (s.basic_auth_enabled()) {
        app.web->use([ctx](http::Request& req, const http::Next& next) {
            if (basic_auth_passes(req, ctx->settings)) return next(req);
            http::Response refused(401);
            refused.set_header("WWW-Authenticate", "Basic realm=\"Quillon\"");
            return refused;
        });
    }
    register_core_routes(*app.web, *ctx);
    register_account_routes(*app.web, *ctx);
    register_upload_routes(*app.web, *ctx);
    register_job_routes(*app.web, *ctx);
    register_research_routes(*app.web, *ctx);
    register_analysis_routes(*app.web, *ctx);
    register_general_ai_routes(*app.web, *ctx);
    register_judge_routes(*app.web, *ctx);
    register_admin_routes(*app.web, *ctx);
    register_feedback_routes(*app.web, *ctx);
    // Further endpoint groups register here.

    app.web->mount_static("/static", s.static_dir);
    std::error_code ec;
    std::filesystem::create_directories(s.downloads_dir, ec);
    // /downloads/{name} (core routes) serves what /api/downloads lists, by the same rule.
    if (ec || !std::filesystem::is_directory(s.downloads_dir)) {
        log()->warn("Downloads dir unavailable at {} — /downloads not mounted.", s.downloads_dir.string());
    }
    app.web->on_startup([ctx] { run_startup_tasks(*ctx); });

    // The outer application.
    app.outer = std::make_shared<http::App>("Harrowgate");
    // Every answer, the web application's through its mount included. The pages may show model- and
    // web-written HTML (sanitized before it reaches the page): the policy makes sure that anything
    // that slipped past the sanitizer still cannot run, and nosniff that no answer is taken for
    // another type than it declares (a JSON text rendered as a page, say).
    app.outer->after([policy = content_security_policy(s)](http::Request&, http::Response& res) {
        if (res.header("Content-Security-Policy").empty()) res.set_header("Content-Security-Policy", policy);
        if (res.header("X-Content-Type-Options").empty()) res.set_header("X-Content-Type-Options", "nosniff");
    });
    app.outer->get("/health",
                   [](http::Request&) { return http::Response::json_text(R"({"status": "ok"})"); });
    register_beta_outer_routes(*app.outer, *ctx);
    // Browsers ask for the icon at the root, outside any secret prefix; it reveals nothing.
    app.outer->get("/favicon.ico", [icon = s.static_dir / "favicon.ico"](http::Request&) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(icon, ec)) return http::Response::error(404, "Not Found");
        http::Response r = http::Response::send_file(icon, "image/x-icon");
        r.set_header("Cache-Control", "public, max-age=86400");
        return r;
    });
    if (!s.app_secret.empty()) {
        app.outer->get("/", [](http::Request&) {
            return http::Response::json({{"status", "ok"}, {"message", "Harrowgate is running."}});
        });
        std::printf("*** URL OBFUSCATION ACTIVE ***\n");
        std::printf("    Serving at %s/%s/\n", public_address.c_str(), masked_prefix(s.app_secret).c_str());
        app.outer->mount(s.mount_prefix(), app.web);
    } else {
        std::printf("--- No APP_SECRET set. Serving at root. ---\n");
        app.outer->mount("/", app.web);
    }
    std::fflush(stdout);
    app.outer->on_startup([ctx] { run_startup_tasks(*ctx); });
    return app;
}

}  // namespace service
