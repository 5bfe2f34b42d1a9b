// service/service_app.h — assembling the web service: folders, store, the outer application and
// the web application mounted at "/" or under the secret prefix.
//
// The outer application ("Harrowgate") carries only what must work without the prefix: /health,
// "/" when a prefix is set, and the start-up event. Everything else lives in the web application
// ("Harrowgate Web UI"), behind the optional shared basic authentication.
#pragma once

#include <memory>
#include <string>

#include "service/context.h"

namespace http {
class App;
}

namespace service {

struct ServiceApp {
    // Declared first so it is destroyed last: the handlers of both apps refer to it.
    std::shared_ptr<ServiceContext> context;
    std::shared_ptr<http::App> web;
    std::shared_ptr<http::App> outer;  // what the HTTP server (or an in-process caller) serves
};

// What the data folders (found as core::data_dir() says, or set by QUILLON_DATA_DIR) lack.
struct DataFolderCheck {
    // Not empty when the service must not start: the prompts folder is missing, or lacks agent
    // templates, so every research run would fail later. Names the folder looked in and how to
    // point the service at the right one.
    std::string refusal;
    // Not empty when the browser interface is missing (the service still serves its API).
    std::string warning;
};
DataFolderCheck check_data_folders(const ServiceSettings& settings);

// Start-up steps 2 and 3: creates the static, upload and downloads folders, initialises the store
// (with the administrator code when it is valid; otherwise warns and creates no administrator),
// builds both applications and mounts the web application. `public_address` only feeds the
// console line that says where the service is served.
ServiceApp build_service(ServiceSettings settings,
                         const std::string& public_address = "http://127.0.0.1:8000");

// The Content-Security-Policy every answer of the web application carries: scripts, styles and
// connections only from the service itself (no inline script, no eval), no plugins or frames, and
// images from the service plus the origin of the map tile address when one is set.
std::string content_security_policy(const ServiceSettings& settings);

// The start-up tasks, run by the start-up event of each application (so twice); idempotent.
void run_startup_tasks(ServiceContext& ctx);

}  // namespace service
