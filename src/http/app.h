// http/app.h — an application: routes by method and path template, declared JSON bodies, middleware,
// static folder mounts, other Apps mounted under a prefix, and start-up hooks.
//
// An App answers in-process through handle() (the desktop router and endpoint tests call it with no
// socket) and over sockets through http::Server. Handlers are plain functions Response(Request&).
// Errors become JSON answers: core::HttpError → its status and {"detail": "..."}, core::InvalidArgument
// → 400, a failed body declaration → 422 with the list of problems, anything else → 500
// {"detail": "Internal Server Error"} (logged). Unknown paths answer 404 {"detail": "Not Found"},
// known paths with another method 405 {"detail": "Method Not Allowed"}.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/body_spec.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// Sees every request of its App (routes, mounts, and 404s alike): it may answer itself
// (short-circuit), change the request, or call next(req) and change the answer.
using Middleware = std::function<Response(Request& req, const Next& next)>;

struct StaticOptions {
    bool html = false;  // serve index.html for a folder and for "/"
    Headers headers;    // added to every file answer (e.g. Cache-Control)
};

class App {
  public:
    explicit App(std::string title = "");
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& title() const { return title_; }

    // Routes. `path` is a template: "/api/jobs/{job_id}" matches one segment per parameter and
    // "/files/{rest:path}" matches the rest of the path (slashes included, possibly empty).
    // GET routes answer HEAD as well. A route with only literal segments wins over a parameter route
    // matching the same path ("/api/jobs/active" before "/api/jobs/{job_id}"); otherwise routes are
    // tried in the order added, then mounts in the order added. Register everything before serving:
    // handle() may run on many threads at once but the route table is not locked.
    App& route(const std::string& method, const std::string& path, Handler handler);
    // A route whose JSON body is validated (422) before the handler runs; the handler reads the
    // validated body with req.json().
    App& route(const std::string& method, const std::string& path, BodySpec body, Handler handler);
    App& get(const std::string& path, Handler h) { return route("GET", path, std::move(h)); }
    App& post(const std::string& path, Handler h) { return route("POST", path, std::move(h)); }
    App& post(const std::string& path, BodySpec body, Handler h) {
        return route("POST", path, std::move(body), std::move(h));
    }
    App& put(const std::string& path, Handler h) { return route("PUT", path, std::move(h)); }
    App& put(const std::string& path, BodySpec body, Handler h) {
        return route("PUT", path, std::move(body), std::move(h));
    }
    App& patch(const std::string& path, Handler h) { return route("PATCH", path, std::move(h)); }
    App& patch(const std::string& path, BodySpec body, Handler h) {
        return route("PATCH", path, std::move(body), std::move(h));
    }
    App& del(const std::string& path, Handler h) { return route("DELETE", path, std::move(h)); }

    // Middleware runs in the order added (the first added is outermost).
    App& use(Middleware m);
    // Conveniences: `before` may answer (non-empty optional) to stop the request; `after` may change
    // every answer.
    App& before(std::function<std::optional<Response>(Request&)> fn);
    App& after(std::function<void(Request&, Response&)> fn);

    // Serves files of `directory` under `prefix` (GET and HEAD). Paths are checked: no "..", no
    // absolute paths, nothing outside the folder (symbolic links included).
    App& mount_static(const std::string& prefix, const std::filesystem::path& directory,
                      StaticOptions options = {});
    // Hands every request under `prefix` to `app` with the prefix removed from the path (and added to
    // req.root_path). "/secret" serves "/secret/health" from the mounted App's "/health".
    App& mount(const std::string& prefix, std::shared_ptr<App> app);

    // Start-up hooks; run_startup() runs this App's hooks, then those of mounted Apps. http::Server
    // calls it once before it accepts connections.
    App& on_startup(std::function<void()> hook);
    void run_startup();

    // Largest body body() reads into memory for routes without a declared body (default 1 MiB;
    // declared bodies carry their own limit); larger answers 413.
    App& set_max_body_bytes(std::size_t limit);

    // In-process dispatch. Streamed and file answers come back unrun; call Response::collect() to get
    // the body in memory.
    Response handle(Request& req);

    struct Impl;

  private:
    std::string title_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
