// service/account_routes.cpp — sign-up, recovery, sign-in, new code and sign-out.
//
// Sign-up and recovery answer the same neutral text whatever happened, so they cannot be used to
// learn which addresses have accounts; all three public endpoints are rate-limited per client
// address. Mail failures never fail a request: they are logged, or reported in the new-code answer.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/app.h"
#include "mail/email_service.h"
#include "mail/mail_queue.h"
#include "service/auth.h"
#include "service/beta_programme.h"
#include "service/body_limits.h"
#include "service/context.h"
#include "service/gedcom_sessions.h"
#include "service/rate_limit.h"
#include "service/routes.h"
#include "store/settings.h"
#include "store/users.h"

namespace service {

namespace {

// The same text is returned whether the account exists, is new, is inactive, or could not be
// created. Changing it for just one of those paths would let a caller tell which path ran.
const char* const NEUTRAL_MESSAGE =
    "If that email address is on file, we've sent the account code to it. The email can take a minute or two "
    "to "
    "arrive — check your spam folder if you don't see it.";

// Sign-up and recovery allow 5 attempts per client address per hour (RATE_WINDOW_SECONDS = 3600).
// Sign-in allows 20 per hour, and a successful sign-in gives its slot back.
constexpr int SIGNUP_LIMIT = 5;
constexpr int RECOVER_LIMIT = 5;
constexpr int LOGIN_FAILURE_LIMIT = 20;
constexpr double RATE_WINDOW_SECONDS = 3600;
// The name is cut to 120 characters after trimming, so a longer name is shortened rather than
// rejected.
constexpr std::size_t NAME_MAX_CHARS = 120;

http::Response neutral() {
    return http::Response::json({{"ok", true}, {"message", NEUTRAL_MESSAGE}});
}

// 3 to 254 characters, an "@", and a "." in the domain after the last "@".
bool email_shape_ok(const std::string& email) {
    // Only the shape is checked. For example, a value with a dot before the last "@" and none
    // after it fails, while any value with "@" and then "." after it passes.
    const std::size_t len = core::utf8::length(email);
    if (len < 3 || len > 254) return false;
    const std::size_t at = email.rfind('@');
    if (at == std::string::npos) return false;
    return email.find('.', at + 1) != std::string::npos;
}

auto log() {
    return core::logger("service");
}

// POST /api/account/signup
http::Response sign_up(http::Request& req, ServiceContext& ctx) {
    // The limit is checked before the body is read, so rejected bodies also count toward the five
    // attempts.
    if (rate_exceeded(ctx, "signup:" + client_ip(req), SIGNUP_LIMIT, RATE_WINDOW_SECONDS)) {
        throw core::HttpError(429, "Too many sign-up attempts — please wait an hour and try again.");
    }
    const std::string name =
        core::utf8::cut(core::utf8::trimmed(req.json().at("name").get<std::string>()), NAME_MAX_CHARS);
    const std::string email = core::utf8::trimmed(req.json().at("email").get<std::string>());
    // The trimmed name can still be empty when the input was all white space, which gets a 400.
    if (core::utf8::trimmed(name).empty()) throw core::HttpError(400, "Please enter your name.");
    if (!email_shape_ok(email)) throw core::HttpError(400, "Please enter a valid email address.");
    // Rejects a "+" anywhere before the last "@", in the local part only. A "+" in the domain is
    // not checked here.
    if (email.substr(0, email.rfind('@')).find('+') != std::string::npos) {
        throw core::HttpError(400, PLUS_TAG_MESSAGE);
    }
    // Sign-up refuses with 503 when mail is not set up, because without mail the new account code
    // would never reach the user. The message names a support address only when one is configured.
    if (!email_service::email_configured()) {
        // Without any address to give, "contact our support address" would send the user nowhere:
        // say plainly that this server cannot sign anyone up.
        const email_service::MailConfig mail = email_service::read_mail_config();
        if (mail.support_email.empty() && mail.from_address.empty()) {
            throw core::HttpError(503,
                                  "Sign-up is off on this server: it has no mail settings to send account "
                                  "codes with. Ask the person who runs it for an account.");
        }
        throw core::HttpError(503,
                              "Sign-up isn't available right now — please try again later, or "
                              "contact " +
                                  email_service::support_address() + " for an account.");
    }

    // An existing address is never an error. An active account gets its current code re-sent
    // through the queue, an inactive one gets nothing, and both answer the neutral text.
    if (auto existing = user_store::get_user_by_email_identity(ctx.db_path, email)) {
        if (existing->is_active) {
            // The lambdas capture copies of the address, name and code because the queued send
            // runs after this handler has returned.
            ctx.mail->enqueue(
                [email, name = existing->name, code = existing->account_code] {
                    return email_service::send_account_code_email(email, name, code, true);
                },
                [](const std::string& error) {
                    log()->warn("Signup re-send failed for existing account: {}", error);
                });
        }
        return neutral();
    }

    user_store::User user;
    // Any failure to create the user is logged and answered with the neutral text, so a creation
    // error looks the same to the caller as an existing address.
    try {
        user = user_store::create_user(ctx.db_path, name, email);
    } catch (const std::exception& e) {
        log()->warn("Signup create_user rejected ({}) — treating as existing.", e.what());
        return neutral();
    }
    // The welcome mail is queued. Its failure only produces a log line with the user id, and the
    // sign-up still succeeds.
    ctx.mail->enqueue(
        [email, name = user.name, code = user.account_code] {
            return email_service::send_account_code_email(email, name, code, false);
        },
        [id = user.id](const std::string& error) {
            log()->warn("Signup welcome email failed for user {}: {}", id, error);
        });
    return neutral();
}

// POST /api/account/recover
http::Response recover_code(http::Request& req, ServiceContext& ctx) {
    if (rate_exceeded(ctx, "recover:" + client_ip(req), RECOVER_LIMIT, RATE_WINDOW_SECONDS)) {
        throw core::HttpError(429, "Too many attempts — please wait an hour and try again.");
    }
    const std::string email = core::utf8::trimmed(req.json().at("email").get<std::string>());
    if (!email_shape_ok(email)) throw core::HttpError(400, "Please enter a valid email address.");
    auto user = user_store::get_user_by_email_identity(ctx.db_path, email);
    // Recovery mail goes only to active accounts and only when mail is configured. Every other
    // case falls through to the same neutral answer.
    if (user && user->is_active && email_service::email_configured()) {
        // Sends to the stored address unless it is blank, in which case it sends to the address
        // just entered.
        const std::string to = core::utf8::trimmed(user->email).empty() ? email : user->email;
        // Queued, so the answer takes as long whether or not the address has an account.
        ctx.mail->enqueue(
            [to, name = user->name, code = user->account_code] {
                return email_service::send_account_code_email(to, name, code, true);
            },
            [id = user->id](const std::string& error) {
                log()->warn("Recovery email failed for user {}: {}", id, error);
            });
    }
    return neutral();
}

// POST /api/account/login
http::Response log_in(http::Request& req, ServiceContext& ctx) {
    // The bucket is keyed by client address, not by code, so wrong codes tried from one address
    // all count against the same 20 attempts.
    const std::string bucket = "login:" + client_ip(req);
    const std::string code = core::utf8::trimmed(req.json().at("account_code").get<std::string>());
    // The attempt is reserved before the code is checked, so concurrent wrong codes
    // cannot all be evaluated; a right code gives it back.
    if (rate_exceeded(ctx, bucket, LOGIN_FAILURE_LIMIT, RATE_WINDOW_SECONDS)) {
        throw core::HttpError(429, "Too many sign-in attempts — please wait a while and try again.");
    }
    // Malformed codes are rejected after the attempt has been reserved, so they also use up the
    // limit.
    if (core::utf8::length(code) != 10) {
        throw core::HttpError(400, "Enter a valid 10-character account code.");
    }
    auto user = user_store::authenticate_account_code(ctx.db_path, code);
    if (!user) {
        // A code that exists but fails authentication is reported as a disabled account (403),
        // while an unknown code gets 401.
        if (user_store::get_user_by_account_code(ctx.db_path, code)) {
            throw core::HttpError(403, user_store::get_disabled_user_message(ctx.db_path));
        }
        throw core::HttpError(401, "Invalid account code.");
    }
    // Only a right code returns the reserved attempt, and this happens before the beta check, so a
    // refused beta user is not charged for the attempt.
    ctx.rate_limits->release(bucket);
    check_beta_refusal(*user, ctx);

    int days = user_store::DEFAULT_SESSION_DAYS;
    const core::Json& remember = req.json().at("remember_days");
    // Null or 0 keeps DEFAULT_SESSION_DAYS. Any other integer is clamped to 1–365, so 1000 becomes
    // 365 and -5 becomes 1.
    if (remember.is_number_integer() && remember.get<long long>() != 0) {
        days = static_cast<int>(std::clamp<long long>(remember.get<long long>(), 1, 365));
    }
    const std::string token = user_store::create_session(ctx.db_path, user->id, days);
    user_store::record_login_event(ctx.db_path, user->id);
    http::Response res = http::Response::json(
        {{"authenticated", true}, {"user", user_payload(ctx, *user)}, {"session_token", token}});
    // The token goes both in the body and in the cookie, so cookie-less clients can send it as a
    // bearer token.
    set_session_cookie(res, token);
    return res;
}

// POST /api/account/new-code
http::Response new_account_code(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    // Rotation returns nothing when the account no longer exists, which gives a 404.
    const auto code = user_store::rotate_account_code(ctx.db_path, user.id);
    if (!code) throw core::HttpError(404, "Account not found.");
    // Copies signed in elsewhere with the old code stop working; this caller stays signed in.
    user_store::invalidate_user_sessions(ctx.db_path, user.id);
    const std::string token = user_store::create_session(ctx.db_path, user.id);
    // Sent directly rather than queued, so the answer can report email_sent and the error text.
    // The code is in the response either way.
    auto [sent, error] = email_service::send_account_code_email(user.email, user.name, *code, true);
    const std::string message =
        sent ? "Your new account code is below, and we have emailed it to you. The old code no longer "
               "works."
             : "Your new account code is below — write it down now. We could not email it to you (" + error +
                   "). The old code no longer works.";
    // The token is returned as well, so a client without a cookie jar (the desktop program,
    // which signs in with a bearer token) keeps its session too.
    http::Response res = http::Response::json({{"success", true},
                                               {"account_code", *code},
                                               {"email_sent", sent},
                                               {"message", message},
                                               {"session_token", token}});
    set_session_cookie(res, token);
    return res;
}

// POST /api/account/logout
http::Response log_out(http::Request& req, ServiceContext& ctx) {
    std::optional<user_store::User> user;
    // Sign-out is best effort: a failure to resolve the user or end the session is logged, and the
    // cookie is still deleted.
    try {
        user = optional_user(req, ctx);
        const std::string token = request_session_token(req);
        if (!token.empty()) user_store::invalidate_session(ctx.db_path, token);
    } catch (const std::exception& e) {
        log()->warn("Sign-out could not end the session: {}", e.what());
    }
    // GEDCOM sessions are evicted only when the user was resolved before any exception. An
    // unauthenticated sign-out leaves them untouched.
    if (user) ctx.gedcom_sessions->evict_user_gedcom_sessions(user->id);
    http::Response res = http::Response::json({{"success", true}});
    delete_session_cookie(res);
    return res;
}

}  // namespace

void register_account_routes(http::App& web, ServiceContext& ctx) {
    // The body specs cap size and require the fields that the handlers read with at(). new-code
    // and logout take no body fields, and only sign-up, recovery and sign-in are rate-limited.
    web.post("/api/account/signup",
             http::BodySpec()
                 .required("name", http::FieldType::STRING)
                 .required("email", http::FieldType::STRING)
                 .max_bytes(SMALL_FORM_BODY_BYTES),
             bind_handler(ctx, sign_up));
    web.post("/api/account/recover",
             http::BodySpec().required("email", http::FieldType::STRING).max_bytes(SMALL_FORM_BODY_BYTES),
             bind_handler(ctx, recover_code));
    web.post("/api/account/login",
             http::BodySpec()
                 .required("account_code", http::FieldType::STRING)
                 .nullable("remember_days", http::FieldType::INT)
                 .max_bytes(SMALL_FORM_BODY_BYTES),
             bind_handler(ctx, log_in));
    web.post("/api/account/new-code", bind_handler(ctx, new_account_code));
    web.post("/api/account/logout", bind_handler(ctx, log_out));
}

}  // namespace service
