// service/auth.cpp — session tokens, the request gates, basic authentication and the session cookie.
#include "service/auth.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "mail/email_service.h"
#include "service/context.h"
#include "service/rate_limit.h"
#include "store/settings.h"

namespace service {

namespace {

// current_user caches its lookup in req.state under this key, so a request reaches the session
// store once however many gates call it. The optional itself is stored, so a failed lookup is
// cached too.
constexpr const char* USER_STATE_KEY = "service.user";

}  // namespace

std::string request_session_token(const http::Request& req) {
    const std::string auth = req.header("Authorization");
    // "Bearer " is matched case-insensitively, and substr(7) drops those seven characters. A
    // Bearer header with nothing but spaces after it falls through to the cookie, and an empty
    // result means no token.
    if (core::utf8::starts_with_ascii_ci(auth, "Bearer ")) {
        std::string token(core::utf8::trim(std::string_view(auth).substr(7)));
        if (!token.empty()) return token;
    }
    if (auto cookie = req.cookie(SESSION_COOKIE_NAME)) return std::string(core::utf8::trim(*cookie));
    return "";
}

std::optional<user_store::User> current_user(http::Request& req, ServiceContext& ctx) {
    if (auto it = req.state.find(USER_STATE_KEY); it != req.state.end()) {
        // The pointer form of any_cast gives null on a type mismatch. In that case the token is
        // looked up again and the cached entry is overwritten.
        if (const auto* cached = std::any_cast<std::optional<user_store::User>>(&it->second)) return *cached;
    }
    const std::string token = request_session_token(req);
    std::optional<user_store::User> user;
    if (!token.empty()) user = user_store::get_user_by_session(ctx.db_path, token);
    req.state[USER_STATE_KEY] = user;
    return user;
}

std::string beta_refusal_message() {
    return "This code belongs to the beta testing programme, so it works in the Quillon Beta app rather than "
           "this "
           "one. Open Quillon Beta and sign in there — or write to " +
           email_service::support_address() + " if you'd like a regular account.";
}

std::string webapp_retired_message() {
    return "The web version has been retired. Please use the desktop app instead — your account code works "
           "there "
           "unchanged. Write to " +
           email_service::support_address() + " if you need the download link.";
}

void check_beta_refusal(const user_store::User& user, const ServiceContext& ctx) {
    // Refuses only in production, and only non-admin beta accounts.
    if (ctx.settings.is_production() && user.is_beta && !user.is_admin)
        throw core::HttpError(403, beta_refusal_message());
}

void check_lockout(const user_store::User& user, const ServiceContext& ctx) {
    // Admins are exempt, and nothing is refused while the lockout setting is off. A blank banner
    // message falls back to a fixed 503 text.
    if (user.is_admin || !user_store::get_lockout_non_admins_enabled(ctx.db_path)) return;
    std::string message(
        core::utf8::trim(user_store::get_app_setting(ctx.db_path, "maintenance_banner_message", "")));
    if (message.empty()) message = "The app is temporarily unavailable. Please check back later.";
    throw core::HttpError(503, message);
}

void check_desktop_only(const http::Request& req, const user_store::User& user, const ServiceContext& ctx) {
    if (user.is_admin) return;
    // Any non-blank X-Desktop-Client header passes, as do admins. Everyone else is refused only
    // while the web app is marked retired.
    if (!core::utf8::trim(req.header("X-Desktop-Client")).empty()) return;
    if (!user_store::get_webapp_retired(ctx.db_path)) return;
    throw core::HttpError(403, webapp_retired_message());
}

user_store::User require_user(http::Request& req, ServiceContext& ctx, bool require_admin) {
    // A missing token and an unknown token both answer 401, but with different messages. The beta
    // refusal comes before the admin test.
    if (request_session_token(req).empty()) throw core::HttpError(401, "Account login required.");
    auto user = current_user(req, ctx);
    if (!user) throw core::HttpError(401, "Account session is invalid or expired.");
    check_beta_refusal(*user, ctx);
    if (require_admin && !user->is_admin) throw core::HttpError(403, "Admin access required.");
    return *user;
}

user_store::User require_admin(http::Request& req, ServiceContext& ctx) {
    return require_user(req, ctx, true);
}

std::optional<user_store::User> optional_user(http::Request& req, ServiceContext& ctx) {
    try {
        // Any HttpError, the beta 403 included, turns into "no user".
        return require_user(req, ctx);
    } catch (const core::HttpError&) {
        return std::nullopt;
    }
}

user_store::User require_work_user(http::Request& req, ServiceContext& ctx) {
    user_store::User user = require_user(req, ctx);
    // Lockout runs before the desktop-only check, so during a lockout a web client sees the 503,
    // not the 403.
    check_lockout(user, ctx);
    check_desktop_only(req, user, ctx);
    return user;
}

bool rate_exceeded(ServiceContext& ctx, const std::string& bucket, int limit, double window_seconds,
                   bool peek) {
    return ctx.rate_limits->rate_exceeded(bucket, limit, window_seconds, peek);
}

std::string client_ip(const http::Request& req) {
    return req.client_address.empty() ? std::string("unknown") : req.client_address;
}

bool basic_auth_passes(const http::Request& req, const ServiceSettings& settings) {
    // With basic authentication disabled, every request passes.
    if (!settings.basic_auth_enabled()) return true;
    const std::string header = req.header("Authorization");
    if (!core::utf8::starts_with_ascii_ci(header, "Basic ")) return false;
    std::string decoded;
    try {
        // substr(6) drops "Basic ". Undecodable base64, invalid UTF-8 or a missing colon all fail.
        decoded = core::base64_decode(core::utf8::trim(std::string_view(header).substr(6)));
    } catch (const std::exception&) {
        return false;
    }
    if (!core::utf8::is_valid(decoded)) return false;
    // The split is at the first colon, so a password may contain colons: "u:p:q" gives user "u"
    // and password "p:q".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    // Both comparisons always run, so the time taken does not tell which half was wrong.
    const bool user_ok = core::constant_time_equals(decoded.substr(0, colon), settings.basic_username);
    const bool pass_ok = core::constant_time_equals(decoded.substr(colon + 1), settings.basic_password);
    return user_ok && pass_ok;
}

// The cookie lasts SESSION_COOKIE_MAX_AGE, is HttpOnly, uses SameSite=Lax and covers path "/".
void set_session_cookie(http::Response& res, const std::string& token) {
    http::CookieOptions opts;
    opts.path = "/";
    opts.max_age = SESSION_COOKIE_MAX_AGE;
    opts.http_only = true;
    opts.secure = false;
    opts.same_site = "Lax";
    res.set_cookie(SESSION_COOKIE_NAME, token, opts);
}

void delete_session_cookie(http::Response& res) {
    http::CookieOptions opts;
    // The path matches the one set_session_cookie uses, since a cookie is removed only under the
    // path it was set with.
    opts.path = "/";
    res.delete_cookie(SESSION_COOKIE_NAME, opts);
}

}  // namespace service
