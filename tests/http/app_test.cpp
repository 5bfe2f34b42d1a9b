// The web framework called in-process: routing, declared bodies, errors, cookies, middleware,
// mounting, static folders, streamed answers and uploads from a memory body.
#include "http/app.h"
#include "core/fs.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"

using core::Json;
using http::App;
using http::BodySpec;
using http::FieldType;
using http::Request;
using http::Response;

namespace {

// Builds a Request and passes it straight to App::handle, so routing, middleware and error
// handling all run in-process with no socket; the body and headers default to empty.
Response call(App& app, const std::string& method, const std::string& target, const std::string& body = "",
              http::Headers headers = {}) {
    Request req(method, target, body, std::move(headers));
    return app.handle(req);
}

// Throws if the body is not JSON, which fails the calling test.
Json body_json(const Response& r) {
    return Json::parse(r.body);
}

// Shared handler that echoes the captured path parameters as a JSON object, together with the
// X-Route header, which no case sends.
Response echo_params(Request& req) {
    Json params = Json::object();
    for (const auto& [k, v] : req.path_params) params[k] = v;
    return Response::json({{"route", req.header("X-Route")}, {"params", params}});
}

TEST(AppRouting, MatchesTemplatesMethodsAndFallbacks) {
    App app;
    app.get("/health", [](Request&) { return Response::json({{"status", "ok"}}); });
    app.get("/api/jobs/{job_id}", echo_params);
    // Registered after the {job_id} template on the same prefix, yet the case table expects it to
    // win for "active", so matching does not simply follow registration order.
    app.get("/api/jobs/active", [](Request&) { return Response::text("active list"); });
    app.post("/api/jobs/{job_id}/cancel", echo_params);
    // The path converter captures the rest of the target, slashes included, and may capture
    // nothing: "/files/" gives rest "".
    app.get("/files/{rest:path}", echo_params);
    app.del("/api/jobs/{job_id}", echo_params);

    struct Case {
        std::string method, target;
        int status;
        std::string expect;  // a fragment of the body or of a header
    };
    // HEAD is answered by the GET route; a percent-encoded parameter arrives decoded; a path that
    // exists under other methods gives 405 rather than 404; a trailing slash on a literal route
    // redirects to the bare path with 307.
    const std::vector<Case> cases = {
        {"GET", "/health", 200, R"({"status":"ok"})"},
        {"HEAD", "/health", 200, R"({"status":"ok"})"},
        {"GET", "/api/jobs/abc123", 200, R"("job_id":"abc123")"},
        {"GET", "/api/jobs/active", 200, "active list"},  // a literal route wins over a parameter
        {"POST", "/api/jobs/j1/cancel", 200, R"("job_id":"j1")"},
        {"DELETE", "/api/jobs/j2", 200, R"("job_id":"j2")"},
        {"GET", "/files/a/b/c.txt", 200, R"("rest":"a/b/c.txt")"},
        {"GET", "/files/", 200, R"("rest":"")"},
        {"GET", "/api/jobs/a%20b", 200, R"("job_id":"a b")"},
        {"GET", "/api/jobs/", 404, R"({"detail":"Not Found"})"},  // a parameter needs a value
        {"GET", "/api/jobs/x/y", 404, R"({"detail":"Not Found"})"},
        {"GET", "/nothing", 404, R"({"detail":"Not Found"})"},
        {"POST", "/health", 405, R"({"detail":"Method Not Allowed"})"},
        {"PUT", "/api/jobs/abc", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/health/", 307, "/health"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        Response r = call(app, tc.method, tc.target);
        EXPECT_EQ(r.status, tc.status);
        // For the redirect the fragment is compared with the Location header; every other case
        // searches the body for it.
        if (tc.status == 307) {
            EXPECT_EQ(r.header("Location"), tc.expect);
        } else {
            EXPECT_NE(r.body.find(tc.expect), std::string::npos) << r.body;
        }
    }
    // Allow lists the methods of the matched template, GET and DELETE here; the POST route belongs
    // to the longer /cancel template and is not listed.
    Response r = call(app, "PUT", "/api/jobs/abc");
    EXPECT_EQ(r.header("Allow"), "GET, DELETE");
}

TEST(AppRouting, QueryHeadersAndClientFields) {
    App app;
    app.get("/q", [](Request& req) {
        return Response::json({{"a", req.query_or("a", "-")},
                               {"missing", req.query_or("zzz", "-")},
                               {"space", req.query_or("s", "-")},
                               {"raw", req.raw_query},
                               {"ua", req.header("user-agent")},
                               {"has", req.has_header("X-DESKTOP-CLIENT")}});
    });
    // The parameter a is sent twice and query_or gives the first value (1); '+' decodes to a space
    // and %21 to '!', while raw_query keeps the undecoded text. Header names match regardless of
    // case in both directions.
    Response r =
        call(app, "GET", "/q?a=1&s=x+y%21&a=2", "", {{"User-Agent", "ua/1"}, {"x-desktop-client", "0.9"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r), Json::parse(R"({"a":"1","missing":"-","space":"x y!","raw":"a=1&s=x+y%21&a=2",
                                           "ua":"ua/1","has":true})"));
}

TEST(AppBodies, DeclaredBodyRefusesMismatchesWith422) {
    App app;
    // Each field has a declared type; optional fields get the given default when absent, and
    // nullable accepts an explicit null.
    app.post("/run",
             BodySpec()
                 .required("user_input", FieldType::STRING)
                 .optional("model_name", FieldType::STRING, "gemini-2.5-flash")
                 .optional("limit", FieldType::INT, 5)
                 .optional("ratio", FieldType::NUMBER, 0.5)
                 .optional("persist", FieldType::BOOL, false)
                 .nullable("parent_job_id", FieldType::STRING)
                 .optional("options", FieldType::OBJECT, Json::object())
                 .optional("tags", FieldType::ARRAY, Json::array()),
             [](Request& req) { return Response::json(req.json()); });

    struct Case {
        std::string body;
        int status;
        std::string type;  // first problem's type, or a fragment of the accepted body
        Json loc;
    };
    // A null required string fails as string_type, not missing; a top-level array fails at loc
    // ["body"] as model_attributes_type; an empty body counts as missing; for invalid JSON the loc
    // is null and is not compared.
    const std::vector<Case> cases = {
        {R"({"user_input": 42})", 422, "string_type", Json::array({"body", "user_input"})},
        {R"({"model_name": "x"})", 422, "missing", Json::array({"body", "user_input"})},
        {R"({"user_input": "q", "limit": "many"})", 422, "int_parsing", Json::array({"body", "limit"})},
        {R"({"user_input": "q", "limit": 2.5})", 422, "int_from_float", Json::array({"body", "limit"})},
        {R"({"user_input": "q", "ratio": "x"})", 422, "float_parsing", Json::array({"body", "ratio"})},
        {R"({"user_input": "q", "persist": "maybe"})", 422, "bool_parsing", Json::array({"body", "persist"})},
        {R"({"user_input": "q", "options": []})", 422, "dict_type", Json::array({"body", "options"})},
        {R"({"user_input": "q", "tags": {}})", 422, "list_type", Json::array({"body", "tags"})},
        {R"({"user_input": null})", 422, "string_type", Json::array({"body", "user_input"})},
        {R"({"user_input": "q",)", 422, "json_invalid", nullptr},
        {R"(["user_input"])", 422, "model_attributes_type", Json::array({"body"})},
        {"", 422, "missing", Json::array({"body"})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        Response r = call(app, "POST", "/run", tc.body, {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, tc.status);
        // Every 422 answer carries detail as an array of problems, each with type, loc and msg;
        // only the first problem is checked here.
        Json detail = body_json(r).at("detail");
        ASSERT_TRUE(detail.is_array());
        EXPECT_EQ(detail[0].at("type"), tc.type);
        if (!tc.loc.is_null()) {
            EXPECT_EQ(detail[0].at("loc"), tc.loc);
        }
        EXPECT_TRUE(detail[0].contains("msg"));
    }

    // What the client sent never comes back, whatever the problem.
    for (const std::string body : {R"({"user_input": ["secret-words"]})", R"(["secret-words"])",
                                   R"({"model_name": "secret-words"})"}) {
        // Neither a rejected value nor an accepted one may be echoed back in the error text.
        Response r = call(app, "POST", "/run", body, {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 422);
        EXPECT_EQ(r.body.find("secret-words"), std::string::npos) << r.body;
    }

    // Nesting is capped at 64 levels (the body's own object included) and stops the parse there.
    auto nested = [](std::size_t arrays) {
        return R"({"user_input": "q", "x": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(call(app, "POST", "/run", nested(63), {{"Content-Type", "application/json"}}).status, 200);
    for (std::size_t arrays : {64u, 30000u}) {  // 30,000 levels still fit the 64 KiB limit
        // With 30000 arrays the body is 25 + 60000 + 1 = 60026 bytes, under 64 KiB, so the 422
        // comes from the depth check and not from the size limit.
        Response deep = call(app, "POST", "/run", nested(arrays), {{"Content-Type", "application/json"}});
        ASSERT_EQ(deep.status, 422) << arrays;
        // ctx.error is what tells the depth failure apart from other parse errors.
        EXPECT_EQ(body_json(deep)["detail"][0]["ctx"]["error"], "Nesting too deep");
    }

    // Two problems are both reported.
    Response two = call(app, "POST", "/run", R"({"limit": "x"})", {{"Content-Type", "application/json"}});
    // The body lacks user_input and has a bad limit, giving one missing problem and one
    // int_parsing problem.
    EXPECT_EQ(body_json(two).at("detail").size(), 2u);

    // Accepted: defaults filled in, lax conversions applied, undeclared fields dropped.
    Response ok =
        call(app, "POST", "/run",
             R"({"user_input": "q", "limit": "7", "ratio": 2, "persist": "yes", "parent_job_id": null,
                           "extra": 1})",
             {{"Content-Type", "application/json"}});
    // The string "7" became 7 and "yes" became true, the integer 2 stays 2 for a NUMBER field,
    // "extra" is dropped, and model_name, options and tags take their defaults.
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_json(ok), Json::parse(R"({"user_input": "q", "model_name": "gemini-2.5-flash", "limit": 7,
        "ratio": 2, "persist": true, "parent_job_id": null, "options": {}, "tags": []})"));
}

TEST(AppErrors, ExceptionsBecomeJsonAnswers) {
    App app;
    // HttpError keeps its status and message, and InvalidArgument maps to 400 with its message.
    // Any other throw, even a non-exception int, gives 500 with a generic text, so "database is
    // locked" never reaches the client.
    app.get("/http", [](Request&) -> Response { throw core::HttpError(403, "Admin access required."); });
    app.get("/invalid", [](Request&) -> Response { throw core::InvalidArgument("name must not be empty"); });
    app.get("/boom", [](Request&) -> Response { throw std::runtime_error("database is locked"); });
    app.get("/odd", [](Request&) -> Response { throw 42; });

    struct Case {
        std::string target;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"/http", 403, "Admin access required."},
        {"/invalid", 400, "name must not be empty"},
        {"/boom", 500, "Internal Server Error"},
        {"/odd", 500, "Internal Server Error"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        Response r = call(app, "GET", tc.target);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(body_json(r), Json({{"detail", tc.detail}}));
        // Error answers are JSON whatever was thrown.
        EXPECT_EQ(r.content_type(), "application/json");
    }
}

TEST(AppCookies, ReadsAndWritesCookies) {
    App app;
    app.get("/login", [](Request& req) {
        Response r = Response::json({{"seen", req.cookie("tesselwood_session").value_or("none")},
                                     {"other", req.cookie("theme").value_or("none")}});
        http::CookieOptions o;
        // 2592000 seconds is 30 days; the number appears verbatim as Max-Age in the expected
        // header below.
        o.max_age = 2592000;
        o.http_only = true;
        r.set_cookie("tesselwood_session", "tok_ABC-123", o);
        return r;
    });
    app.get("/logout", [](Request&) {
        return Response::json({{"ok", true}}).delete_cookie("tesselwood_session");
    });

    // The quoted value "dark" is read without its quotes, and the order of cookies in the header
    // does not matter.
    Response r = call(app, "GET", "/login", "", {{"Cookie", "theme=\"dark\"; tesselwood_session=old-token"}});
    EXPECT_EQ(body_json(r), Json({{"seen", "old-token"}, {"other", "dark"}}));
    // Path=/ and SameSite=lax appear although the options set only max_age and http_only, so they
    // are defaults; HttpOnly comes last.
    EXPECT_EQ(r.header("Set-Cookie"),
              "tesselwood_session=tok_ABC-123; Max-Age=2592000; Path=/; SameSite=lax; HttpOnly");

    Response out = call(app, "GET", "/logout");
    std::string line = out.header("Set-Cookie");
    // Deleting writes an empty value with Max-Age=0 and the same Path, which makes a browser drop
    // the cookie.
    EXPECT_EQ(line.rfind("tesselwood_session=;", 0), 0u) << line;
    EXPECT_NE(line.find("Max-Age=0"), std::string::npos);
    EXPECT_NE(line.find("Path=/"), std::string::npos);

    // A value that could smuggle attributes or headers is refused.
    Response bad;
    // A semicolon would start a new cookie attribute and CR LF a new header line, so these values
    // throw std::invalid_argument instead of being stored.
    EXPECT_THROW(bad.set_cookie("s", "a; Domain=evil.example"), std::invalid_argument);
    EXPECT_THROW(bad.set_cookie("s", "a\r\nX: y"), std::invalid_argument);
    EXPECT_THROW(bad.set_header("X-A", "1\r\nSet-Cookie: s=1"), std::invalid_argument);
}

TEST(AppMiddleware, RunsInOrderShortCircuitsAndSeesEveryAnswer) {
    App app;
    std::vector<std::string> trace;
    // use wraps the rest of the chain: code before next(req) runs first, and code after it sees
    // the final answer, whatever produced it.
    app.use([&](Request& req, const http::Next& next) {
        trace.push_back("outer>" + req.path);
        Response r = next(req);
        trace.push_back("outer<" + std::to_string(r.status));
        r.set_header("X-Served-By", "quillon");
        return r;
    });
    // A before hook that returns a Response ends the chain there and skips the handler; nullopt
    // lets the request go on, and req.state carries values through to the handler.
    app.before([&](Request& req) -> std::optional<Response> {
        trace.push_back("gate");
        if (req.header("Authorization").empty() && req.path.rfind("/api/", 0) == 0) {
            return Response::error(401, "Account login required.");
        }
        // Stored as std::string rather than as a string literal, because the handler's any_cast to
        // std::string would throw std::bad_any_cast on a const char*.
        req.state["user"] = std::string("u1");
        return std::nullopt;
    });
    // after hooks can edit the answer once the handler has returned it.
    app.after([&](Request&, Response& r) { r.set_header("Cache-Control", "no-store"); });
    app.get("/api/me", [&](Request& req) {
        trace.push_back("handler");
        return Response::json({{"user", std::any_cast<std::string>(req.state.at("user"))}});
    });

    Response denied = call(app, "GET", "/api/me");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.header("X-Served-By"), "quillon");
    // There is no "handler" entry because the gate's 401 skipped the handler, yet the outer use
    // middleware still saw and stamped the answer.
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>/api/me", "gate", "outer<401"}));

    trace.clear();
    Response ok = call(app, "GET", "/api/me", "", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(body_json(ok), Json({{"user", "u1"}}));
    EXPECT_EQ(ok.header("Cache-Control"), "no-store");
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>/api/me", "gate", "handler", "outer<200"}));

    // Unmatched routes also pass through use middleware, so the 404 gets the header too.
    Response missing = call(app, "GET", "/elsewhere", "", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("X-Served-By"), "quillon");

    // A middleware that throws is answered like a handler that throws.
    App strict;
    strict.before([](Request&) -> std::optional<Response> { throw core::HttpError(503, "Maintenance"); });
    strict.get("/x", [](Request&) { return Response::text("x"); });
    Response r = call(strict, "GET", "/x");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body_json(r), Json({{"detail", "Maintenance"}}));
}

TEST(AppMount, ServesUnderThePrefixOnly) {
    // The mounted App is shared with the outer one, so it is held by shared_ptr.
    auto web = std::make_shared<App>("web");
    web->get("/health", [](Request& req) {
        return Response::json({{"root", req.root_path}, {"path", req.path}});
    });
    web->get("/", [](Request&) { return Response::text("landing"); });
    web->before([](Request& req) -> std::optional<Response> {
        // Response(401) gives a bare status with no body.
        if (req.header("Authorization") != "Basic ok") return Response(401);
        return std::nullopt;
    });
    int started = 0;
    web->on_startup([&] { ++started; });

    App outer("outer");
    outer.get("/ping", [](Request&) { return Response::text("pong"); });
    outer.on_startup([&] { ++started; });
    // Under the prefix, the mounted App sees root_path "/secret" and a path with the prefix
    // removed; the trailing slash of the mount prefix does not appear in root_path.
    outer.mount("/secret/", web);

    http::Headers auth = {{"Authorization", "Basic ok"}};
    Response r = call(outer, "GET", "/secret/health", "", auth);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r), Json({{"root", "/secret"}, {"path", "/health"}}));
    EXPECT_EQ(call(outer, "GET", "/health", "", auth).status, 404);
    // "/secretx" shares the characters but not the segment, so the prefix matches only on a
    // path-segment boundary.
    EXPECT_EQ(call(outer, "GET", "/secretx/health", "", auth).status, 404);
    EXPECT_EQ(call(outer, "GET", "/secret/", "", auth).body, "landing");
    // The bare prefix redirects to the prefix with a trailing slash, keeping the query string.
    Response slash = call(outer, "GET", "/secret?x=1", "", auth);
    EXPECT_EQ(slash.status, 307);
    EXPECT_EQ(slash.header("Location"), "/secret/?x=1");
    // The mounted App's own middleware guards its routes but not the outer ones.
    EXPECT_EQ(call(outer, "GET", "/secret/health").status, 401);
    // Without credentials the outer route still answers, since the mount's before hook runs only
    // for the mount's own routes.
    EXPECT_EQ(call(outer, "GET", "/ping").body, "pong");

    // run_startup on the outer App also runs the mounted App's hooks, so started counts both.
    outer.run_startup();
    EXPECT_EQ(started, 2);
}

// Builds a temporary tree with static/index.html and static/css/site.css, a secret.txt beside
// static rather than inside it, and static/link.txt as a symlink to that secret.
class AppStatic : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(base_ / "static" / "css");
        write(base_ / "static" / "index.html", "<h1>home</h1>");
        write(base_ / "static" / "css" / "site.css", "body{}");
        write(base_ / "secret.txt", "do not serve");
        fs::create_symlink(base_ / "secret.txt", base_ / "static" / "link.txt");
    }
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
    core::TempDir dir_{"quillon-static"};
    // base_ refers to dir_'s path, and members initialise in declaration order, so dir_ must stay
    // declared above it.
    const std::filesystem::path& base_ = dir_.path();
};

TEST_F(AppStatic, ServesFilesAndRefusesEscapes) {
    App app;
    http::StaticOptions html;
    html.html = true;
    app.mount_static("/static", base_ / "static");
    // Only the html mount serves index.html for a folder request.
    app.mount_static("/site", base_ / "static", html);

    struct Case {
        std::string method, target;
        int status;
        std::string body, type;
    };
    // A "..", the percent-encoded "%2e%2e", a doubled slash that would read as an absolute path,
    // and a symlink leading outside the folder are each answered 404, the same as a missing file.
    const std::vector<Case> cases = {
        {"GET", "/static/css/site.css", 200, "body{}", "text/css; charset=utf-8"},
        {"GET", "/static/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {"GET", "/site/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {"GET", "/static/", 404, "", ""},  // folders are not listed without html mode
        {"GET", "/static/../secret.txt", 404, "", ""},
        {"GET", "/static/css/../../secret.txt", 404, "", ""},
        {"GET", "/static/%2e%2e/secret.txt", 404, "", ""},
        {"GET", "/static//etc/passwd", 404, "", ""},
        {"GET", "/static/link.txt", 404, "", ""},  // a link out of the folder
        {"GET", "/static/nope.js", 404, "", ""},
        {"POST", "/static/index.html", 405, "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        Response r = call(app, tc.method, tc.target);
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 200) {
            // collect() reads the answer into body so it can be compared.
            r.collect();
            EXPECT_EQ(r.body, tc.body);
            EXPECT_EQ(r.content_type(), tc.type);
        }
    }
}

TEST(AppStreaming, CollectsStreamsAndReportsTheClientLeaving) {
    App app;
    bool producer_saw_leave = false;
    app.get("/events", [&](Request&) {
        // Each round writes one event, then waits 500 ms; the loop stops when either call returns
        // false, which is how the producer learns that the reader left.
        Response r = Response::streaming("text/event-stream", [&](http::StreamWriter& out) {
            for (int i = 0;; ++i) {
                if (!out.write("data: " + std::to_string(i) + "\n\n")) break;
                if (!out.wait(std::chrono::milliseconds(500))) break;
            }
            producer_saw_leave = true;
        });
        r.set_header("Cache-Control", "no-cache");
        return r;
    });
    app.get("/finite", [](Request&) {
        return Response::streaming("text/plain", [](http::StreamWriter& out) {
            out.write("a");
            out.write("b");
        });
    });

    // Even a short producer gives a streaming answer; collect() runs it to the end and gathers
    // every write into body.
    Response finite = call(app, "GET", "/finite");
    ASSERT_TRUE(finite.is_streaming());
    finite.collect();
    EXPECT_EQ(finite.body, "ab");

    // The producer's waits run on the injectable clock in-process: no real time passes.
    auto manual = std::make_shared<core::ManualClock>();
    // ScopedClock installs the manual clock until the end of the scope, so out.wait advances that
    // clock instead of sleeping.
    core::ScopedClock scoped(manual);
    Response r = call(app, "GET", "/events");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    // Each event "data: N\n\n" is 9 bytes: after two events the body is 18 bytes, under 24, so
    // collection goes on; after three it is 27 and collection stops.
    r.collect([](const std::string& so_far) { return so_far.size() < 24; });  // leave after three events
    EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(producer_saw_leave);
    // Two waits of 500 ms ran, after events 0 and 1; after event 2 the reader had left, so no more
    // time was counted.
    EXPECT_EQ(manual->total_slept(), std::chrono::milliseconds(1000));
}

// Builds a two-part form: a text field "note" and a file part "tree.ged" holding file_content;
// with close false the final boundary is left off, as in a cut-off upload.
std::string multipart_body(const std::string& boundary, const std::string& file_content, bool close = true) {
    std::string b = "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello field\r\n";
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"file\"; filename=\"tree.ged\"\r\n";
    b += "Content-Type: application/octet-stream\r\n\r\n";
    b += file_content;
    // The CRLF before the closing delimiter belongs to the delimiter, so the file's data is
    // exactly file_content.
    if (close) b += "\r\n--" + boundary + "--\r\n";
    return b;
}

TEST(AppUploads, ReadsMultipartFromAMemoryBody) {
    App app;
    struct Seen {
        std::string begun, data, ended;
        std::string filename;
    } seen;
    app.post("/upload", [&](Request& req) {
        http::UploadHandler h;
        // The handler receives the file through callbacks: begin once with the part's name and
        // filename, data in chunks of any size, and end only when the part finishes.
        h.on_file_begin = [&](const http::UploadPart& p) {
            seen.begun += p.name;
            seen.filename = p.filename;
        };
        h.on_file_data = [&](const http::UploadPart&, const char* d, std::size_t n) {
            seen.data.append(d, n);
        };
        h.on_file_end = [&](const http::UploadPart& p) { seen.ended += p.name; };
        http::MultipartForm form = req.read_multipart(h);
        return Response::json({{"note", form.field("note").value_or("")},
                               {"files", form.files.size()},
                               {"size", form.files.empty() ? 0 : form.files[0].size}});
    });
    const std::string boundary = "----QuillonBoundary7MA4YWxk";
    // The line "--not-a-boundary" starts with two dashes but does not match the boundary, so it
    // must come through as file data.
    const std::string content = "0 HEAD\r\n1 CHAR UTF-8\r\n--not-a-boundary\r\n0 TRLR\r\n";
    http::Headers ct = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};

    Response ok = call(app, "POST", "/upload", multipart_body(boundary, content), ct);
    ASSERT_EQ(ok.status, 200) << ok.body;
    // size is the file part's byte count, equal to content.size().
    EXPECT_EQ(body_json(ok), Json({{"note", "hello field"}, {"files", 1}, {"size", content.size()}}));
    EXPECT_EQ(seen.data, content);
    EXPECT_EQ(seen.filename, "tree.ged");
    EXPECT_EQ(seen.ended, "file");

    // Reset so the second upload's callbacks are judged on their own.
    seen = {};
    Response cut = call(app, "POST", "/upload", multipart_body(boundary, content, false), ct);
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(seen.begun, "file");
    EXPECT_EQ(seen.ended, "");  // the unfinished file is never reported complete

    // A body that is not multipart is refused with 400 rather than read as an empty form.
    Response not_multipart = call(app, "POST", "/upload", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(not_multipart.status, 400);

    // A text field one byte over 1 MiB is refused with 400, with no field list or cap set on the
    // handler.
    std::string big_field = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
                            std::string(1024 * 1024 + 1, 'x') + "\r\n--" + boundary + "--\r\n";
    Response too_big = call(app, "POST", "/upload", big_field, ct);
    EXPECT_EQ(too_big.status, 400);
}

TEST(AppUploads, KeepsOnlyTheFieldsTheEndpointTakesWithinTheirCap) {
    App app;
    app.post("/upload", [&](Request& req) {
        http::UploadHandler h;
        // Only note and title are kept, and max_field_bytes caps their combined size: 60 + 40 =
        // 100 passes, 60 + 41 = 101 gets 413.
        h.fields = std::set<std::string>{"note", "title"};
        h.max_field_bytes = 100;
        http::MultipartForm form = req.read_multipart(h);
        Json fields = Json::object();
        // Each kept field is reported by its size, so the test need not compare large values.
        for (const auto& [k, v] : form.fields) fields[k] = v.size();
        return Response::json(fields);
    });
    const std::string boundary = "b0undary";
    // Builds one part per pair, named as given and holding that many 'v' bytes, then the closing
    // boundary.
    auto form = [&](const std::vector<std::pair<std::string, std::size_t>>& fields) {
        std::string b;
        for (const auto& [name, size] : fields) {
            b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                 std::string(size, 'v') + "\r\n";
        }
        return b + "--" + boundary + "--\r\n";
    };
    http::Headers ct = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    struct Case {
        std::vector<std::pair<std::string, std::size_t>> fields;
        int status;
        Json kept;
    };
    const std::vector<Case> cases = {
        // Fields the endpoint does not take are read past, however large (they are not kept).
        {{{"note", 10}, {"junk", 1024 * 1024 + 5}, {"junk2", 500}}, 200, Json{{"note", 10}}},
        {{{"note", 60}, {"title", 40}}, 200, Json{{"note", 60}, {"title", 40}}},
        {{{"note", 60}, {"title", 41}}, 413, nullptr},  // 101 bytes kept in all
    };
    for (const auto& c : cases) {
        Response r = call(app, "POST", "/upload", form(c.fields), ct);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(body_json(r), c.kept);
        }
    }
}

TEST(AppBodies, BodySizeLimitAnswers413) {
    App app;
    app.set_max_body_bytes(1000);
    app.post("/echo", [](Request& req) { return Response::text(std::to_string(req.body().size())); });
    // The limit is inclusive: exactly 1000 bytes reach the handler, and 1001 get 413.
    EXPECT_EQ(call(app, "POST", "/echo", std::string(1000, 'a')).body, "1000");
    Response r = call(app, "POST", "/echo", std::string(1001, 'a'));
    EXPECT_EQ(r.status, 413);
}

TEST(AppBodies, DeclaredBodiesCarryTheirOwnLimit) {
    App app;  // the App's own limit (1 MiB) does not apply to declared bodies
    app.post("/small", BodySpec().required("s", FieldType::STRING).max_bytes(32),
             [](Request& req) { return Response::json(req.json()); });
    app.post("/default", BodySpec().required("s", FieldType::STRING),
             [](Request& req) { return Response::json(req.json()); });
    // The wrapper {"s": "..."} adds 9 bytes, 7 before the value and 2 after, so size - 9 x's give
    // exactly size bytes; size must be at least 9.
    auto body_of = [](std::size_t size) {  // {"s": "xxx"} of exactly `size` bytes
        return R"({"s": ")" + std::string(size - 9, 'x') + "\"}";
    };
    struct Case {
        const char* path;
        std::string body;
        http::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/small", body_of(32), {}, 200},
        {"/small", body_of(33), {}, 413},
        // An announced length over the limit is refused before a byte is read.
        {"/small", body_of(20), {{"Content-Length", "104857600"}}, 413},
        {"/small", body_of(20), {{"Content-Length", "99999999999999999999999"}}, 413},
        {"/default", body_of(http::DEFAULT_JSON_BODY_BYTES), {}, 200},
        {"/default", body_of(http::DEFAULT_JSON_BODY_BYTES + 1), {}, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body.size()));
        // A copy, since the case table is const; emplace adds Content-Type because no case sets
        // one.
        http::Headers headers = c.headers;
        headers.emplace("Content-Type", "application/json");
        EXPECT_EQ(call(app, "POST", c.path, c.body, headers).status, c.status);
    }
}

TEST(AppBodies, DeclaredBodiesMustBeSentAsJson) {
    App app;
    app.post("/login", BodySpec().required("code", FieldType::STRING),
             [](Request&) { return Response(200); });
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        int status;
    };
    // What a cross-site form or a no-cors fetch can send carries the browser's cookies: refused.
    const std::vector<Case> cases = {
        {"application/json", R"({"code": "x"})", 200},
        {"Application/JSON; charset=utf-8", R"({"code": "x"})", 200},
        {"application/merge-patch+json", R"({"code": "x"})", 200},
        {"text/plain", R"({"code": "x"})", 415},
        {"text/plain; charset=utf-8", R"({"code": "x"})", 415},
        {"application/x-www-form-urlencoded", R"({"code": "x"})", 415},
        {"multipart/form-data; boundary=b", R"({"code": "x"})", 415},
        {"application/jsonp", R"({"code": "x"})", 415},
        {std::nullopt, R"({"code": "x"})", 415},
        {"text/plain", "", 422},  // nothing sent: the usual missing-body answer
    };
    // Matching ignores case and parameters and accepts a +json suffix, but not application/jsonp;
    // with no body at all, the missing-body 422 comes before the type check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        http::Headers h;
        if (c.content_type) h.emplace("Content-Type", *c.content_type);
        Response r = call(app, "POST", "/login", c.body, h);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

}  // namespace
