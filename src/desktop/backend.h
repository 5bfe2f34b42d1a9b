// desktop/backend.h — the local backend: the web service assembled on local_data.sqlite3 in the
// app-data folder, signed in as the local profile, behind DesktopRouter.
//
// The router refuses (403) a request whose Host is not this server's own loopback address (DNS
// rebinding sends same-origin requests without Origin) or whose Origin names another site, answers
// the desktop's own endpoints, and hands the rest to the local web service with the local
// session's cookie. The droplet lanes (forwarding, sign-in hooks) and the tree data API are
// added in front of the local lane (see add_lanes_here in backend.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/config.h"
#include "service/service_app.h"

#include "http/response.h"

namespace http {
class App;
}

namespace desktop {

// The code of the local profile row: it names the row and is never used to sign in (sign-in goes
// to the droplet). A setting (QUILLON_DESKTOP_LOCAL_CODE) rather than a constant in the program.
std::string local_account_code();

struct LocalBackend {
    service::ServiceApp service;
    std::shared_ptr<http::App> router;  // what the local HTTP server serves
    std::string local_session_token;
    std::int64_t local_profile_id = 0;
    std::filesystem::path local_db;
    std::string droplet_url;
    // Set once the server has bound its port: the Host and Origin checks need it.
    std::shared_ptr<std::atomic<int>> port = std::make_shared<std::atomic<int>>(0);
};

// Builds the backend. droplet_url empty: the configuration's active address. Throws
// std::runtime_error with a sentence for the user when it cannot be built.
LocalBackend build_local_backend(DesktopConfig& config, std::string droplet_url = "");

// GET /api/desktop/read-file: the bytes of a local GEDCOM file the page's file picker chose. Only
// names ending in ".ged" are served, up to max_bytes, so this loopback endpoint never becomes a
// general file reader. Refusals: 400 (no path), 415 (another kind of file), 404, 413.
http::Response read_local_gedcom(const std::string& path_param, std::uint64_t max_bytes);

// True when a request with these Host and Origin headers may reach the router's lanes.
bool local_request_allowed(const std::string& host, const std::string& origin, int port);

}  // namespace desktop
