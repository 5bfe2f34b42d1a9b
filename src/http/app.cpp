/*
 * Routes requests inside an App: templates are compiled into segments when a route is added,
 * routes with only literal segments are indexed by exact path, and parameter routes are kept in a
 * list scanned in order. handle() runs the middleware chain, wrapping each link in guarded so
 * exceptions become JSON error answers, and the innermost link calls dispatch. dispatch tries
 * routes, then mounts (static folders or nested Apps with the prefix stripped), then a 405 built
 * from methods seen during lookup, then a 307 to the slash or no-slash form, then 404. The builder
 * methods fill the shared Impl, and dispatch only reads it.
 */
#include "http/app.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/errors.h"
#include "core/log.h"

namespace http {

namespace {

// A LITERAL must equal the path piece exactly, a PARAM captures one non-empty piece, and a REST
// captures everything after it and may only come last.
struct Segment {
    enum Kind { LITERAL, PARAM, REST } kind = LITERAL;
    std::string text;  // literal text or parameter name
};

struct Route {
    std::string method;
    std::string templ;
    std::vector<Segment> segments;
    bool has_params = false;
    std::optional<BodySpec> body;
    Handler handler;
};

// Splits the template after its leading '/' into one segment per piece between slashes. For
// example "/api/jobs/{job_id}" gives LITERAL "api", LITERAL "jobs", PARAM "job_id". A trailing
// slash adds a final empty literal, so "/a/" and "/a" are different routes, and "/" is a single
// empty literal.
std::vector<Segment> compile_template(const std::string& templ) {
    if (templ.empty() || templ.front() != '/')
        throw std::invalid_argument("route path must start with '/': " + templ);
    std::vector<Segment> out;
    std::size_t pos = 1;
    for (;;) {
        std::size_t end = templ.find('/', pos);
        std::string piece = templ.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        Segment seg;
        // "{}" passes this test, but its empty name is rejected further down.
        if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
            std::string inner = piece.substr(1, piece.size() - 2);
            std::size_t colon = inner.find(':');
            // With no colon, substr(0, npos) takes the whole inner text as the name, and the
            // converter defaults to "str".
            seg.text = inner.substr(0, colon);
            std::string conv = colon == std::string::npos ? "str" : inner.substr(colon + 1);
            if (conv == "path") {
                // Any later '/' means the REST segment would not be last.
                if (end != std::string::npos)
                    throw std::invalid_argument("{name:path} must end the route: " + templ);
                seg.kind = Segment::REST;
            } else if (conv == "str") {
                seg.kind = Segment::PARAM;
            } else {
                throw std::invalid_argument("unknown path parameter type in " + templ);
            }
            if (seg.text.empty()) throw std::invalid_argument("unnamed path parameter in " + templ);
        } else {
            if (piece.find('{') != std::string::npos)
                throw std::invalid_argument("bad route template: " + templ);
            seg.text = piece;
        }
        out.push_back(std::move(seg));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// Walks the path pieces alongside the segments. pos is the start of the next piece and becomes
// size()+1 once the last piece is used, so success means every piece was matched. "/api/jobs/7"
// (size 11) ends with pos 12 and matches {job_id}; "/api/jobs/7/x" stops at pos 12 against 14 and
// fails.
bool match_segments(const std::vector<Segment>& segs, const std::string& path,
                    std::map<std::string, std::string>* params) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const Segment& s = segs[i];
        // pos only passes size() after the final piece, so a path with fewer pieces than segments
        // fails. "/files" does not match "/files/{rest:path}", but "/files/" does, with rest "".
        if (pos > path.size()) return false;  // path ran out
        if (s.kind == Segment::REST) {
            // params is null when only testing for a match, so nothing is captured for routes that
            // are then rejected.
            if (params) (*params)[s.text] = path.substr(pos);
            return true;
        }
        std::size_t end = path.find('/', pos);
        std::string_view piece(path.data() + pos, (end == std::string::npos ? path.size() : end) - pos);
        if (s.kind == Segment::LITERAL) {
            if (piece != s.text) return false;
        } else {
            // An empty piece, as in "/api/jobs/", never fills a parameter.
            if (piece.empty()) return false;
            if (params) (*params)[s.text] = std::string(piece);
        }
        pos = end == std::string::npos ? path.size() + 1 : end + 1;
    }
    return pos == path.size() + 1;
}

// Route methods are stored in upper case by route(), and the request method is compared exactly as
// received.
bool method_matches(const std::string& route_method, const std::string& method) {
    return route_method == method || (method == "HEAD" && route_method == "GET");
}

// "static/" becomes "/static", and both "/" and "" become "", which mounts at the root.
std::string normalise_prefix(std::string prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    return prefix;
}

// application/json, or a structured type such as application/problem+json.
bool is_json_media_type(const std::string& type) {
    if (type == "application/json") return true;
    return type.rfind("application/", 0) == 0 && type.size() > 5 &&
           type.compare(type.size() - 5, 5, "+json") == 0;
}

Response not_found() {
    return Response::error(404, "Not Found");
}

// Skips a method whose name already appears in the header text, so {"GET", "POST", "GET"} gives
// "Allow: GET, POST".
Response method_not_allowed(const std::vector<std::string>& allowed) {
    Response r = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) {
        if (allow.find(m) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    if (!allow.empty()) r.set_header("Allow", allow);
    return r;
}

// Runs `fn`, turning exceptions into the JSON error answers.
template <class Fn>
Response guarded(const Request& req, Fn&& fn) {
    // Handlers for the specific error types come first. Anything else derived from std::exception
    // is logged with its nested messages and answered with a generic 500, so internal details stay
    // out of the body.
    try {
        return fn();
    } catch (const core::HttpError& e) {
        return Response::error(e.status(), e.detail());
    } catch (const core::InvalidArgument& e) {
        return Response::error(400, e.what());
    } catch (const std::exception& e) {
        std::string chain;
        for (const auto& m : core::exception_chain(e)) chain += (chain.empty() ? "" : " <- ") + m;
        core::logger("http")->error("Exception in {} {}: {}", req.method, req.root_path + req.path, chain);
        return Response::error(500, "Internal Server Error");
    } catch (...) {
        core::logger("http")->error("Unknown exception in {} {}", req.method, req.root_path + req.path);
        return Response::error(500, "Internal Server Error");
    }
}

// The file under `root` named by the request path `rel`, or nullopt when it is not a readable file
// inside the folder.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root, std::string rel,
                                                    bool html) {
    namespace fs = std::filesystem;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    // Backslashes and NUL bytes are refused so they cannot act as separators or truncate the name
    // in lower layers.
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return std::nullopt;
    // Refuse any ".." segment outright, before touching the file system.
    std::size_t pos = 0;
    // Using <= also checks the empty piece after a trailing slash. Only a whole ".." piece is
    // refused: "a/../b" fails while "a..b" is allowed.
    while (pos <= rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(pos, end - pos, "..") == 0 && end - pos == 2) return std::nullopt;
        pos = end + 1;
    }
    std::error_code ec;
    // An empty rel (a request for the mount root) names the folder itself, which then needs html
    // to become index.html.
    fs::path candidate = rel.empty() ? root : root / fs::path(rel);
    // Errors in ec are not checked here; a failed check counts as "not a directory" or "not a
    // file", which leads to nullopt.
    if (fs::is_directory(candidate, ec)) {
        if (!html) return std::nullopt;
        candidate /= "index.html";
    }
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    // canonical resolves symbolic links, so the prefix check below compares where the file really
    // is.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // The file is inside the folder only when every component of the real root is also a leading
    // component of the real file path.
    auto [root_end, real_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end()) return std::nullopt;  // outside the folder (e.g. via a symbolic link)
    return real;
}

}  // namespace

// Holds the App's state, shared through impl_. It is written by the builder methods and only read
// while handling requests.
struct App::Impl {
    struct Mount {
        std::string prefix;  // "" for the root
        std::shared_ptr<App> app;
        std::optional<std::filesystem::path> static_dir;
        StaticOptions static_options;
    };

    std::vector<Route> routes;
    // Keyed by the template text, which for literal routes is the exact request path. Indexes are
    // kept in order of adding, so one path can hold several methods.
    std::unordered_map<std::string, std::vector<std::size_t>> literal_routes;  // path → route indexes
    std::vector<std::size_t> param_routes;
    std::vector<Mount> mounts;
    std::vector<Middleware> middleware;
    std::vector<std::function<void()>> startup;
    std::size_t max_body_bytes = 1024 * 1024;

    // Link i calls middleware i with a next that runs link i+1, and the last link runs dispatch.
    // Every link is guarded separately, so an exception inside becomes an answer that outer
    // middleware, such as after hooks, still receive.
    Response run_chain(std::size_t i, Request& req) {
        if (i == middleware.size()) return guarded(req, [&] { return dispatch(req); });
        return guarded(
            req, [&] { return middleware[i](req, [this, i](Request& r) { return run_chain(i + 1, r); }); });
    }

    // The route's own limit replaces the App-wide one before body() reads. An empty body skips the
    // type check and then fails validation as missing (422). A non-JSON type answers 415 before
    // any parsing.
    Response call_route(const Route& r, Request& req) {
        if (r.body) {
            req.set_max_body_bytes(r.body->max_bytes());
            const std::string& text = req.body();
            // Only JSON is taken: a cross-site form or a no-cors fetch can send a body as text/plain
            // (or with no type) with the browser's cookies, but cannot send application/json.
            if (!text.empty() && !is_json_media_type(media_type(req.header("Content-Type")))) {
                return Response::error(415, "Request body must be JSON (Content-Type: application/json).");
            }
            core::Json value;
            core::Json errors;
            if (!r.body->validate(text, value, errors)) {
                return Response::json(core::Json{{"detail", std::move(errors)}}, 422);
            }
            req.set_json(std::move(value));
        }
        return r.handler(req);
    }

    // Finds the route for the request; `allowed` collects the methods of routes whose path matched.
    const Route* find_route(Request& req, std::vector<std::string>& allowed) {
        // Literal routes are tried first. A literal path whose method differs records that method
        // and lets parameter routes still match.
        auto lit = literal_routes.find(req.path);
        if (lit != literal_routes.end()) {
            for (std::size_t idx : lit->second) {
                if (method_matches(routes[idx].method, req.method)) return &routes[idx];
                allowed.push_back(routes[idx].method);
            }
        }
        for (std::size_t idx : param_routes) {
            const Route& r = routes[idx];
            // Each route is matched once without capture and matched again to fill the parameters
            // only when its method fits, so a rejected route leaves req.path_params untouched.
            if (!match_segments(r.segments, req.path, nullptr)) continue;
            if (!method_matches(r.method, req.method)) {
                allowed.push_back(r.method);
                continue;
            }
            req.path_params.clear();
            match_segments(r.segments, req.path, &req.path_params);
            return &r;
        }
        return nullptr;
    }

    // Matches paths regardless of method. The no-slash redirect uses it to find out whether the
    // other form exists at all.
    bool path_has_route(const std::string& path) {
        if (literal_routes.count(path)) return true;
        return std::any_of(param_routes.begin(), param_routes.end(), [&](std::size_t idx) {
            return match_segments(routes[idx].segments, path, nullptr);
        });
    }

    Response serve_mount(const Mount& m, Request& req) {
        // dispatch only calls this when the path equals the prefix or continues it with '/', so
        // sub is "" or starts with '/'.
        std::string sub = req.path.substr(m.prefix.size());
        if (sub.empty()) {
            // "/secret" → "/secret/", so relative links in the page resolve under the mount.
            std::string location = req.root_path + req.path + "/";
            if (!req.raw_query.empty()) location += "?" + req.raw_query;
            // 307 keeps the method and body, unlike 301/302, which clients may turn into GET.
            return Response::redirect(location, 307);
        }
        if (m.static_dir) {
            if (req.method != "GET" && req.method != "HEAD") return method_not_allowed({"GET", "HEAD"});
            auto file = resolve_static(*m.static_dir, sub, m.static_options.html);
            if (!file) return not_found();
            Response r = Response::send_file(*file);
            for (const auto& [k, v] : m.static_options.headers) r.set_header(k, v);
            return r;
        }
        // For mount "/secret" and path "/secret/health", the nested App sees "/health" with
        // root_path ending in "/secret". The original values are restored so outer middleware and
        // logs see the request as it arrived.
        std::string saved_path = req.path;
        std::string saved_root = req.root_path;
        req.path = sub;
        req.root_path += m.prefix;
        Response r = m.app->handle(req);
        req.path = std::move(saved_path);
        req.root_path = std::move(saved_root);
        return r;
    }

    Response dispatch(Request& req) {
        // This App-wide limit applies unless call_route later sets a declared body's own limit.
        req.set_max_body_bytes(max_body_bytes);
        std::vector<std::string> allowed;
        if (const Route* r = find_route(req, allowed)) return call_route(*r, req);
        for (const auto& m : mounts) {
            // Mounts are tried in order added, and the first match wins. The prefix must end on a
            // segment boundary, so "/secretx" is not under "/secret". An empty prefix takes every
            // path, so no later 405, redirect or 404 is reached.
            if (m.prefix.empty() || req.path == m.prefix ||
                (req.path.size() > m.prefix.size() && req.path.compare(0, m.prefix.size(), m.prefix) == 0 &&
                 req.path[m.prefix.size()] == '/')) {
                return serve_mount(m, req);
            }
        }
        if (!allowed.empty()) return method_not_allowed(allowed);
        // "/api/x/" ↔ "/api/x": point the client at the form a route exists for.
        if (req.path != "/") {
            std::string other =
                req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
            if (path_has_route(other)) {
                std::string location = req.root_path + other;
                if (!req.raw_query.empty()) location += "?" + req.raw_query;
                return Response::redirect(location, 307);
            }
        }
        return not_found();
    }
};

App::App(std::string title) : title_(std::move(title)), impl_(std::make_shared<Impl>()) {}

// Indexes are stored instead of pointers because later push_back calls can move the routes vector.
// If the same method and path are added twice, the first one wins.
App& App::route(const std::string& method, const std::string& path, Handler handler) {
    Route r;
    r.method = method;
    std::transform(r.method.begin(), r.method.end(), r.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    r.templ = path;
    r.segments = compile_template(path);
    r.has_params = std::any_of(r.segments.begin(), r.segments.end(),
                               [](const Segment& s) { return s.kind != Segment::LITERAL; });
    r.handler = std::move(handler);
    impl_->routes.push_back(std::move(r));
    std::size_t idx = impl_->routes.size() - 1;
    if (impl_->routes[idx].has_params) {
        impl_->param_routes.push_back(idx);
    } else {
        impl_->literal_routes[path].push_back(idx);
    }
    return *this;
}

App& App::route(const std::string& method, const std::string& path, BodySpec body, Handler handler) {
    route(method, path, std::move(handler));
    // Relies on route() having just appended the new route as the last element.
    impl_->routes.back().body = std::move(body);
    return *this;
}

App& App::use(Middleware m) {
    impl_->middleware.push_back(std::move(m));
    return *this;
}

App& App::before(std::function<std::optional<Response>(Request&)> fn) {
    return use([fn = std::move(fn)](Request& req, const Next& next) {
        // A non-empty answer is returned without calling next, so inner middleware and the route
        // never run.
        if (auto early = fn(req)) return std::move(*early);
        return next(req);
    });
}

App& App::after(std::function<void(Request&, Response&)> fn) {
    return use([fn = std::move(fn)](Request& req, const Next& next) {
        // next has already turned inner exceptions into answers, so fn also sees 404, 405 and 500
        // answers.
        Response r = next(req);
        fn(req, r);
        return r;
    });
}

App& App::mount_static(const std::string& prefix, const std::filesystem::path& directory,
                       StaticOptions options) {
    Impl::Mount m;
    m.prefix = normalise_prefix(prefix);
    m.static_dir = directory;
    m.static_options = std::move(options);
    impl_->mounts.push_back(std::move(m));
    return *this;
}

App& App::mount(const std::string& prefix, std::shared_ptr<App> app) {
    if (!app) throw std::invalid_argument("mount needs an App");
    Impl::Mount m;
    m.prefix = normalise_prefix(prefix);
    m.app = std::move(app);
    impl_->mounts.push_back(std::move(m));
    return *this;
}

App& App::on_startup(std::function<void()> hook) {
    impl_->startup.push_back(std::move(hook));
    return *this;
}

// Own hooks run first, then each mounted App's hooks, recursively and in mount order. Static
// mounts have no App and are skipped.
void App::run_startup() {
    for (const auto& hook : impl_->startup) hook();
    for (const auto& m : impl_->mounts) {
        if (m.app) m.app->run_startup();
    }
}

App& App::set_max_body_bytes(std::size_t limit) {
    impl_->max_body_bytes = limit;
    return *this;
}

// Starts the middleware chain at its outermost link.
Response App::handle(Request& req) {
    return impl_->run_chain(0, req);
}

}  // namespace http
