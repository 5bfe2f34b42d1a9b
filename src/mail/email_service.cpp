// mail/email_service.cpp — Postmark client and the wording of every notice.
#include "mail/email_service.h"

#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"

namespace email_service {

namespace {

// A mail setting: the environment first, then keys.txt (under the variable's name or its
// lower-case spelling), re-read at every call so a changed key file applies without a restart.
std::string setting(const std::string& name) {
    // An absent setting becomes an empty string and a present one is trimmed, so a value of only
    // spaces also counts as unset.
    auto v = core::lookup_key(name);
    return v ? core::utf8::trimmed(*v) : std::string();
}

// A blank or whitespace-only name makes the greeting read "Hello there,".
std::string friendly_name(const std::string& name) {
    std::string t = core::utf8::trimmed(name);
    return t.empty() ? "there" : t;
}

// Strips every trailing slash, not just one, so appending "/email" leaves exactly one slash at the
// join.
std::string base_url_without_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// Unlike the other three settings, the base URL comes only from the environment, not through
// setting(); an empty or whitespace-only value falls back to the default.
MailConfig read_mail_config() {
    MailConfig c;
    c.server_token = setting("POSTMARK_SERVER_TOKEN");
    c.from_address = setting("EMAIL_FROM_ADDRESS");
    c.support_email = setting("SUPPORT_EMAIL");
    c.base_url = core::utf8::trimmed(core::env_or("QUILLON_POSTMARK_BASE_URL", ""));
    if (c.base_url.empty()) c.base_url = DEFAULT_POSTMARK_BASE_URL;
    return c;
}

// Only the server token and sender address are required; a missing support address does not
// matter. Any exception while reading settings counts as not configured.
bool email_configured() {
    try {
        const MailConfig c = read_mail_config();
        return !c.server_token.empty() && !c.from_address.empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Falls back from the support address to the sender address to a fixed phrase worded to fit inside
// a sentence of the message bodies.
std::string support_address() {
    try {
        const MailConfig c = read_mail_config();
        if (!c.support_email.empty()) return c.support_email;
        if (!c.from_address.empty()) return c.from_address;
    } catch (const std::exception&) {
    }
    return "our support address";
}

// Does not let exceptions out: every outcome is a SendResult whose flag says whether the message
// was accepted and whose text explains a failure, empty on success.
SendResult send_email(const std::string& to_address, const std::string& subject,
                      const std::string& text_body) {
    auto log = core::logger("mail");
    try {
        const MailConfig c = read_mail_config();
        if (c.server_token.empty() || c.from_address.empty()) {
            return {false, "Email is not configured (postmark_server_token / email_from_address missing)."};
        }
        const std::string to = core::utf8::trimmed(to_address);
        // The only address check is a non-empty trimmed string containing '@'; no further syntax
        // is checked here.
        if (to.empty() || to.find('@') == std::string::npos) {
            return {false, "No valid destination email address."};
        }

        core::Json body = core::Json::object();
        body["From"] = c.from_address;
        body["To"] = to;
        body["Subject"] = subject;
        body["TextBody"] = text_body;
        body["MessageStream"] = "outbound";

        core::HttpClientRequest req;
        req.method = "POST";
        req.url = base_url_without_slash(c.base_url) + "/email";
        req.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/json"},
                       {"X-Postmark-Server-Token", c.server_token}};
        req.body = core::compact_json(body);
        // Redirects are not followed, so a redirect answer arrives as a non-200 status and is
        // reported as a refusal.
        req.follow_redirects = false;
        // Connect and overall limits are both 15 s, so one send waits at most about that long.
        req.connect_timeout = std::chrono::milliseconds(15000);
        req.total_timeout = std::chrono::milliseconds(15000);

        const core::HttpClientResponse resp = core::http_request(req);
        // A zero status with no error text is still treated as unreachable, with the text "no
        // answer".
        if (!resp.error.empty() || resp.status == 0) {
            const std::string err = resp.error.empty() ? "no answer" : resp.error;
            log->warn("Postmark send failed (network): {}", err);
            return {false, "Could not reach the email service: " + err};
        }
        // Only 200 counts as success; any other status, other 2xx codes included, is a refusal.
        if (resp.status != 200) {
            std::string detail;
            // The detail is the first 200 characters of a non-JSON body, else the string Message
            // field of a JSON object, else the status number itself, e.g. "422".
            core::Json reply = core::parse_json_or_discarded(resp.body);
            if (reply.is_discarded()) {
                detail = core::utf8::cut(resp.body, 200);
            } else if (reply.is_object() && reply.contains("Message") && reply["Message"].is_string()) {
                detail = reply["Message"].get<std::string>();
            }
            if (detail.empty()) detail = std::to_string(resp.status);
            log->warn("Postmark send failed ({}): {}", resp.status, detail);
            return {false, "The email service refused the message: " + detail};
        }
        return {true, ""};
    } catch (const std::exception& e) {
        // Sending must never throw; anything unexpected is reported like a transport failure.
        log->warn("Postmark send failed (network): {}", e.what());
        return {false, std::string("Could not reach the email service: ") + e.what()};
    }
}

// Prefixes four spaces to each non-blank line, empties blank ones, drops a trailing \r from CRLF
// endings and keeps every newline. Example: "a\r\n\nb" becomes "    a\n\n    b".
std::string indent_block(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // The <= bound lets a text ending in a newline yield that final empty line before find returns
    // npos.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!core::utf8::trim(line).empty()) out += "    " + line;
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string account_code_subject(bool is_recovery) {
    std::string s = std::string("Your ") + COMPANY_NAME + " " + PRODUCT_NAME + " account code";
    if (is_recovery) s += " (as requested)";
    return s;
}

// The code sits alone on its own line, indented four spaces, so it stands out in the plain-text
// body.
std::string account_code_body(const std::string& name, const std::string& account_code, bool is_recovery) {
    std::string b = "Hello " + friendly_name(name) + ",\n\n";
    b += is_recovery ? "You asked for your Quillon account code. Here it is:\n"
                     : "Welcome to Quillon! Your account code is:\n";
    b += "\n    " + account_code + "\n\n";
    b += "To sign in, open the app and type this code when it asks.\n";
    b += "You only need to do this once — the app remembers you afterwards.\n\n";
    b += "Please keep this email somewhere safe. If you ever lose your code, click \"Lost your code?\" "
         "on the sign-in screen and we will send it to this address again.\n\n";
    b += "If you did not ask for this email, you can safely ignore it.\n";
    return b;
}

std::string beta_welcome_body(const std::string& name, const std::string& account_code,
                              const std::string& download_url, const std::string& note) {
    std::string b = "Hello " + friendly_name(name) + ",\n\n";
    b += "Thank you for asking to try Quillon. You're in.\n\n";
    // The note is trimmed before indenting and left out, with its spacing, when blank.
    if (!core::utf8::trim(note).empty()) b += indent_block(std::string(core::utf8::trim(note))) + "\n\n";
    b += "Here is your account code:\n\n    " + account_code + "\n\n";
    b += "If Quillon Beta is already installed, open it and click \"I already have my code\" on the first "
         "screen, then type the code once. The app remembers you afterwards.\n\n";
    b += "To install it on another computer, or to install it again, the installer is here:\n\n";
    b += "    " + std::string(core::utf8::trim(download_url)) + "\n\n";
    b += "The installer is about 27 MB and is for Windows only. Windows may warn that it does not "
         "recognise the program; that is expected for a new program — click \"More info\", then "
         "\"Run anyway\".\n\n";
    b += "If anything confuses you or looks wrong, please tell us through \"Report a problem\" inside "
         "the app.\n\n";
    b += "A few things worth knowing:\n\n";
    b += "- Problem reports are visible to the other testers, so please keep anything private about a "
         "living relative out of them.\n";
    b += "- The \"Queued\" analysis option waits its turn at the AI service (usually under an hour) and "
         "carries on while the program is closed.\n";
    // support_address() re-reads the settings each time a body is built, so the address follows
    // the current key file.
    b += "- If the program will not open, write to " + support_address() +
         " and attach the file app.log from the folder " + BETA_LOG_FOLDER +
         " (press the Windows key + R, paste the folder text and press Enter).\n\n";
    b += "Keep this email. If you ever lose your code, click \"Lost your code?\" on the sign-in screen to "
         "have it sent to you again.\n";
    return b;
}

std::string beta_declined_body(const std::string& name, const std::string& reason) {
    std::string b = "Hello " + friendly_name(name) + ",\n\n";
    b += "Thank you for offering to test Quillon. I'm sorry — we're not able to take you into the test "
         "group this time.\n\n";
    if (!core::utf8::trim(reason).empty()) b += indent_block(std::string(core::utf8::trim(reason))) + "\n\n";
    b += "This is no judgement of you, and it does not stop you using Quillon once it opens to "
         "everyone.\n\n";
    b += "If you think we got this wrong, please write to:\n\n    " + support_address() + "\n\n";
    b += "Thank you again for offering. It was good of you to ask.\n";
    return b;
}

// The try also covers building the subject and body, which happens before send_email runs; an
// exception there becomes a failed SendResult carrying its message.
SendResult send_account_code_email(const std::string& to_address, const std::string& name,
                                   const std::string& account_code, bool is_recovery) {
    try {
        return send_email(to_address, account_code_subject(is_recovery),
                          account_code_body(name, account_code, is_recovery));
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

SendResult send_beta_welcome_email(const std::string& to_address, const std::string& name,
                                   const std::string& account_code, const std::string& download_url,
                                   const std::string& note) {
    try {
        return send_email(to_address, std::string("Your ") + COMPANY_NAME + " " + PRODUCT_NAME + " beta code",
                          beta_welcome_body(name, account_code, download_url, note));
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

SendResult send_beta_declined_email(const std::string& to_address, const std::string& name,
                                    const std::string& reason) {
    try {
        return send_email(to_address, "About your Quillon beta request", beta_declined_body(name, reason));
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace email_service
