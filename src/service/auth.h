// service/auth.h — who is asking, and the gates a request passes before a handler does any work.
//
// A request is tied to an account by its session token: the `Authorization: Bearer` header (the
// desktop program) or the `tesselwood_session` cookie (the browser); the header wins. The gates end
// a request by throwing core::HttpError with the status and `detail` text users see. Users are the
// store's records (user_store::User). The resolved user is remembered on the request, so several
// gates cost one store look-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/users.h"

namespace http {
class Request;
class Response;
}  // namespace http

namespace service {

struct ServiceContext;
struct ServiceSettings;

inline constexpr const char* SESSION_COOKIE_NAME = "tesselwood_session";
inline constexpr int SESSION_COOKIE_MAX_AGE = 2592000;  // 30 days, whatever the session's own length

// The session token of a request ("" when it carries none): a non-empty bearer token wins over
// the cookie.
std::string request_session_token(const http::Request& req);

// The account of the request's live session, or nullopt. Applies no gate.
std::optional<user_store::User> current_user(http::Request& req, ServiceContext& ctx);

// Authenticated user: 401 without a token or a live session, then the beta refusal of the
// production instance, then (require_admin) 403 for non-administrators.
user_store::User require_user(http::Request& req, ServiceContext& ctx, bool require_admin = false);
user_store::User require_admin(http::Request& req, ServiceContext& ctx);

// Sign-in optional: the user when the request carries a live session, else nullopt (no error).
std::optional<user_store::User> optional_user(http::Request& req, ServiceContext& ctx);

// The gates after authentication.
void check_beta_refusal(const user_store::User& user, const ServiceContext& ctx);  // 403
void check_lockout(const user_store::User& user, const ServiceContext& ctx);       // 503
void check_desktop_only(const http::Request& req, const user_store::User& user,
                        const ServiceContext& ctx);  // 403

// What the work endpoints (uploads, runs, relay, attachments) pass: authenticated user, then the
// lock-out gate, then the desktop-only gate.
user_store::User require_work_user(http::Request& req, ServiceContext& ctx);

// The public rate buckets ("signup:{ip}", "recover:{ip}", "login:{ip}").
bool rate_exceeded(ServiceContext& ctx, const std::string& bucket, int limit = 5,
                   double window_seconds = 3600, bool peek = false);

// The client's IP address, "unknown" when the server cannot tell.
std::string client_ip(const http::Request& req);

// Shared basic authentication of the web application: true when not configured or when the
// request carries the configured pair (compared in constant time).
bool basic_auth_passes(const http::Request& req, const ServiceSettings& settings);

// Sets / deletes the session cookie on a response.
void set_session_cookie(http::Response& res, const std::string& token);
void delete_session_cookie(http::Response& res);

// The refusal texts that depend on deployment settings.
std::string beta_refusal_message();
std::string webapp_retired_message();

}  // namespace service
