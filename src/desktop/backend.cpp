/*
 * Assembles the desktop's local backend. build_local_backend checks the droplet address and builds
 * the web service on the local database, with the local profile's code as its admin code. It then
 * finds that profile's row, opens a long-lived session for it and wraps the service in a router.
 * Each request first passes local_request_allowed, which uses the port stored once the server
 * binds. The router answers the status and GEDCOM-reading endpoints itself and passes everything
 * else to the service with its Cookie header replaced by the local session cookie.
 */
#include "desktop/backend.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/utf8.h"
#include "gedcom/loader.h"
#include "http/app.h"
#include "http/request.h"
#include "http/response.h"
#include "service/auth.h"
#include "service/context.h"
#include "store/users.h"

namespace fs = std::filesystem;

namespace desktop {

namespace {
// Lifetime in days of the local session created on each build; 3650 days is roughly ten years.
constexpr int LOCAL_SESSION_DAYS = 3650;
}

std::string local_account_code() {
    const char* v = std::getenv("QUILLON_DESKTOP_LOCAL_CODE");
    const std::string code = v ? core::utf8::trimmed(v) : "";
    // An unset or whitespace-only variable falls back to the built-in code, so the result is never
    // empty.
    return code.empty() ? "HARBOUR517" : code;
}

namespace {
std::string with_thousands(std::uint64_t n) {
    // Commas go in from the right, every three digits; i > 0 keeps one off the front. For 1234567
    // (size 7) they go in at 4 and then 1, giving 1,234,567, while 999 gets none.
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}
}  // namespace

http::Response read_local_gedcom(const std::string& path_param, std::uint64_t max_bytes) {
    std::string path = core::utf8::trimmed(path_param);
    if (path.empty()) return http::Response::error(400, "Missing 'path' parameter.");
    std::string lower = path;
    // The lower-cased copy serves only the extension test, so "Tree.GED" passes while the original
    // path keeps its case for opening.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.ends_with(".ged"))
        return http::Response::error(415, "Only GEDCOM (.ged) files can be opened.");
    // A leading ~ is replaced by HOME; with HOME unset the path stays as given and normally fails
    // the file check below.
    if (path.starts_with("~")) {
        const char* home = std::getenv("HOME");
        if (home) path = std::string(home) + path.substr(1);
    }
    std::error_code ec;
    // Directories, missing paths and stat errors all answer 404; is_regular_file follows symlinks
    // to their target.
    if (!fs::is_regular_file(path, ec)) return http::Response::error(404, "File not found.");
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return http::Response::error(404, "File not found.");
    // The size is checked before anything is sent, e.g. 5000000 against 4000000 gives "File is too
    // large (5,000,000 bytes; max 4,000,000 bytes)."
    if (size > max_bytes) {
        return http::Response::error(413, "File is too large (" + with_thousands(size) + " bytes; max " +
                                              with_thousands(max_bytes) + " bytes).");
    }
    http::Response res = http::Response::send_file(path, "application/octet-stream");
    res.headers.emplace("Cache-Control", "no-cache");
    return res;
}

bool local_request_allowed(const std::string& host, const std::string& origin, int port) {
    if (port <= 0) return false;
    const std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    return origin.empty() || origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

LocalBackend build_local_backend(DesktopConfig& config, std::string droplet_url) {
    LocalBackend b;
    const fs::path app_dir = config.app_data_dir();
    b.local_db = config.local_db_path();
    // An explicit argument wins over the config's address. active_server_url already returns ""
    // for a disallowed address, so such an address hits the first error.
    b.droplet_url = core::utf8::trimmed(droplet_url.empty() ? config.active_server_url() : droplet_url);
    if (b.droplet_url.empty()) {
        throw std::runtime_error(
            "No droplet_url configured (an https address, or http on 127.0.0.1). Set it in " +
            config.config_path().string());
    }
    if (!is_allowed_server_url(b.droplet_url)) {
        throw std::runtime_error("The droplet address " + b.droplet_url +
                                 " must use https (plain http only on this machine). Set it in " +
                                 config.config_path().string());
    }
    ::setenv("GENEALOGY_DESKTOP_LOCAL", "1", 1);

    service::ServiceSettings early;
    early.program_dir = core::data_dir();
    early.db_path = b.local_db;
    early.upload_dir = app_dir / "uploads";
    early.downloads_dir = app_dir / "downloads";
    early.static_dir = early.program_dir / "static";
    early.prompts_dir = early.program_dir / "prompts";
    service::ServiceSettings settings = service::read_service_settings_from_env(std::move(early));
    // The local service is served at the root, for this user alone.
    settings.app_secret.clear();
    settings.basic_username.clear();
    settings.basic_password.clear();
    // The local profile row is looked up below by this same code, so the two must agree.
    settings.admin_code = local_account_code();
    // Without its prompt templates every research run would fail later; without the interface
    // files there is nothing to show. Either stops the start, saying where it looked.
    const service::DataFolderCheck folders = service::check_data_folders(settings);
    if (!folders.refusal.empty()) throw std::runtime_error(folders.refusal);
    if (!folders.warning.empty()) throw std::runtime_error(folders.warning);
    b.service = service::build_service(std::move(settings), "http://127.0.0.1");

    const std::string db = b.local_db.string();
    const auto profile = user_store::get_user_by_account_code(db, local_account_code());
    if (!profile) throw std::runtime_error("Local profile row missing after init.");
    b.local_profile_id = profile->id;
    // A new session is created on every build; its token is the cookie forced onto each local-lane
    // request.
    b.local_session_token = user_store::create_session(db, profile->id, LOCAL_SESSION_DAYS);

    auto router = std::make_shared<http::App>("DesktopRouter");
    auto service_outer = b.service.outer;
    // Copies the shared_ptr, so the lambda sees the port the server stores later, not the 0 it
    // holds now.
    auto port = b.port;
    const std::string local_cookie = std::string(service::SESSION_COOKIE_NAME) + "=" + b.local_session_token;
    const std::string db_text = db;
    // The router reads the live configuration on each status request, so config must outlive the
    // router.
    DesktopConfig* cfg = &config;
    router->on_startup([service_outer] { service_outer->run_startup(); });
    // This single middleware answers every request itself and never calls next.
    router->use([=](http::Request& req, const http::Next&) -> http::Response {
        if (!local_request_allowed(req.header("Host"), req.header("Origin"), port->load())) {
            return http::Response::error(403, "Forbidden");
        }
        // Desktop-only endpoints.
        if (req.path == "/api/desktop/status" && (req.method == "GET" || req.method == "HEAD")) {
            // logged_in reflects the droplet token for the active address, not the local session.
            return http::Response::json({{"desktop", true},
                                         {"version", std::string(APP_VERSION)},
                                         {"droplet_url", cfg->active_server_url()},
                                         {"logged_in", !cfg->get_session_token().empty()},
                                         {"local_db", db_text}});
        }
        if (req.path == "/api/desktop/read-file" && (req.method == "GET" || req.method == "HEAD")) {
            return read_local_gedcom(req.query_or("path", ""), gedcom_helper::HARD_MAX_UPLOAD_BYTES);
        }
        // add_lanes_here: the tree data API (/api/desktop/db/...) and the droplet lanes go before
        // the local lane.
        // Local lane: the local web service sees the local profile as the signed-in user.
        req.headers.erase("Cookie");
        req.headers.emplace("Cookie", local_cookie);
        return service_outer->handle(req);
    });
    b.router = router;
    return b;
}

}  // namespace desktop
