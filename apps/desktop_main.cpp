// quillon-desktop — the desktop host. Takes the variant's single-instance lock, builds the local
// backend (the web service on the app-data folder's local store behind the desktop router) and
// serves it on 127.0.0.1; without a window it prints the address so any browser can use it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "desktop/backend.h"
#include "desktop/config.h"
#include "desktop/instance_lock.h"
#include "http/server.h"

namespace {

constexpr const char* USAGE =
    "Usage: quillon-desktop [--no-window] [--admin | --beta] [--check] [--help] [--version]\n"
    "\n"
    "The Quillon desktop program: keeps your family trees on this computer and sends research runs\n"
    "to the Quillon web service. It serves its interface on 127.0.0.1 and prints the address.\n"
    "\n"
    "  --no-window  serve the interface without a window (also when there is no display)\n"
    "  --admin      the admin console variant\n"
    "  --beta       the beta variant (unless --admin is given)\n"
    "  --check      start the local backend on a free port, check that it answers, and exit\n"
    "               (0: \"[check] ALL OK\"; 1: names what failed)\n"
    "  --help       this text\n"
    "\n"
    "Data: $XDG_DATA_HOME/Varrowmere (default ~/.local/share/Varrowmere; \"Varrowmere Beta\" for beta).\n";

// Each variant starts from its own preferred port, and serve falls back to any free port when that
// one is taken.
constexpr int PREFERRED_USER_PORT = 49473;
constexpr int PREFERRED_BETA_PORT = 49474;
constexpr int PREFERRED_ADMIN_PORT = 49475;

// Only "admin" and "beta" get a suffix; any other variant gets the bare display name, which is
// also the title handed to the instance lock.
std::string window_title(const std::string& variant) {
    if (variant == "admin") return std::string(desktop::DISPLAY_NAME) + " \xE2\x80\x94 Admin";
    if (variant == "beta") return std::string(desktop::DISPLAY_NAME) + " \xE2\x80\x94 Beta";
    return std::string(desktop::DISPLAY_NAME);
}

// Binds the preferred port once, or any free loopback port when that one is taken; never probes
// and re-binds, so nothing else can slip in between.
std::unique_ptr<http::Server> serve(desktop::LocalBackend& backend, int preferred) {
    // Two attempts: the preferred port, then port 0 so the system assigns a free one. When
    // preferred is already 0, the first failure rethrows.
    for (int port : {preferred, 0}) {
        http::ServerOptions options;
        options.host = "127.0.0.1";
        options.port = port;
        // The backend's shared port slot holds the requested port while the server is built, and
        // is overwritten with the bound port after a successful start.
        backend.port->store(port);
        auto server = std::make_unique<http::Server>(backend.router, options);
        try {
            server->start();
        } catch (const std::exception& e) {
            // Only a failed port-0 start propagates; a taken preferred port moves on to a fresh
            // server on port 0.
            if (port == 0) throw;
            continue;
        }
        backend.port->store(server->port());
        return server;
    }
    // Reached by no path: the port-0 attempt either returns its server or rethrows.
    return nullptr;
}

// Serves the backend on a system-chosen port and requests three paths. A wrong answer appends a
// message and later checks still run. Any exception, such as a request with no response, ends the
// checks and appends its type and text. Returns 1 if anything was recorded, else 0.
int run_check(desktop::DesktopConfig& config) {
    std::vector<std::string> failures;
    try {
        config.cache_signed_out();
        desktop::LocalBackend backend = desktop::build_local_backend(config);
        auto server = serve(backend, 0);
        httplib::Client client("127.0.0.1", server->port());
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const httplib::Headers host{{"Host", "127.0.0.1:" + std::to_string(server->port())}};
        // Turns a transport failure into an exception naming the path; an HTTP error status still
        // returns a response for the caller to judge.
        auto step = [&](const char* path) {
            auto res = client.Get(path, host);
            if (!res) throw std::runtime_error(std::string(path) + ": " + httplib::to_string(res.error()));
            return res;
        };
        auto status = step("/api/desktop/status");
        // With exceptions off, bad JSON parses to a discarded value that fails is_object, so it
        // counts as a failed status check.
        const auto body = nlohmann::json::parse(status->body, nullptr, false);
        if (status->status == 200 && body.is_object() && body.value("desktop", false)) {
            std::cout << "[check] desktop status OK \xE2\x80\x94 version " << body.value("version", "")
                      << ", droplet=" << body.value("droplet_url", "")
                      << ", db=" << body.value("local_db", "") << "\n";
        } else {
            failures.push_back("status endpoint: HTTP " + std::to_string(status->status));
        }
        auto page = step("/");
        std::string lower = page->body;
        // Lower-casing lets "<HTML" match as well; the unsigned char cast keeps tolower defined
        // for bytes above 127.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (page->status == 200 && lower.find("<html") != std::string::npos) {
            std::cout << "[check] bundled UI served OK\n";
        } else {
            failures.push_back("bundled UI: HTTP " + std::to_string(page->status));
        }
        auto issues = step("/api/issues");
        if (issues->status == 200) {
            std::cout << "[check] local API OK\n";
        } else {
            failures.push_back("local API: HTTP " + std::to_string(issues->status));
        }
        server->stop();
    } catch (const std::exception& e) {
        failures.push_back(core::type_name(e) + ": " + e.what());
    }
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        std::cout << "[check] FAILED: " << joined << std::endl;
        return 1;
    }
    std::cout << "[check] ALL OK" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool check = false, no_window = false;
    for (const auto& a : args) {
        // --help and --version end the program as soon as they are seen, even after other options.
        if (a == "--help" || a == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (a == "--version") {
            std::cout << "quillon-desktop " << desktop::APP_VERSION << "\n";
            return 0;
        }
        if (a == "--check") {
            check = true;
        } else if (a == "--no-window") {
            no_window = true;
        } else if (a != "--admin" && a != "--beta") {
            std::cerr << "quillon-desktop: unknown option " << a << "\n\n" << USAGE;
            return 2;
        }
    }

    desktop::DesktopConfig config;
    const std::string variant = desktop::variant_from_args(config.build_record(), args);
    // From here on the configuration resolves the variant's folder and token slot.
    if (variant == "admin") ::setenv("GENEALOGY_ADMIN_MODE", "1", 1);
    if (variant == "beta") ::setenv("GENEALOGY_BETA_MODE", "1", 1);
    // The check runs before the instance lock is taken and on its own free port.
    if (check) return run_check(config);

    const std::string title = window_title(variant);
    try {
        // False means the lock is already held: this process exits with 0 without starting a
        // backend.
        if (!desktop::acquire_instance_lock(desktop::lock_path(config.app_data_dir(), variant), title))
            return 0;
    } catch (const std::exception&) {
        // No app-data folder to hold the lock in: the backend below reports the folder problem.
    }

    // Blocked before the backend and server start, so threads they create inherit the mask and the
    // signals wait for sigwait below instead of ending the process without server->stop().
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    desktop::LocalBackend backend;
    std::unique_ptr<http::Server> server;
    try {
        backend = desktop::build_local_backend(config);
        const int preferred = variant == "admin"  ? PREFERRED_ADMIN_PORT
                              : variant == "beta" ? PREFERRED_BETA_PORT
                                                  : PREFERRED_USER_PORT;
        server = serve(backend, preferred);
    } catch (const std::exception& e) {
        std::cerr << "quillon-desktop: the local backend could not start: " << e.what() << "\n";
        return 1;
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    // The address is printed on its own line either way; only the note depends on --no-window.
    if (!no_window) {
        std::cout << "[desktop] this build has no window yet; open the interface in a browser:\n";
    }
    std::cout << address << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->stop();
    return 0;
}
