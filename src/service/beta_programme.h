// service/beta_programme.h — what the beta programme's and the feedback endpoints share: the
// address check, the cleaning of join-request fields, the per-address join-request rate, and the
// screenshots of problem reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace service {

struct ServiceSettings;

inline constexpr const char* EMAIL_NOT_CONFIGURED = "Email isn't configured yet (Postmark token missing).";
inline constexpr const char* PLUS_TAG_MESSAGE =
    "Please use your plain email address, without a \"+\" label. For example use jane.smith@example.com "
    "rather than jane.smith+genealogy@example.com.";

// Not empty after trimming, no white space, exactly one "@" with text on both sides, and a domain
// holding a "." that neither starts nor ends it and never doubles.
bool email_looks_valid(const std::string& address);
// The refusal for an address that fails the check, with an example of a full address.
std::string email_refusal_text();
// True when the part before the "@" holds a "+" (a sub-address label).
bool email_has_plus_tag(const std::string& address);

// Short join-request fields: trimmed, line breaks turned into spaces (a value pasted into a mail
// header could otherwise forge header lines), cut to 200 characters.
std::string clean_short_field(const std::string& value);
// Long texts (about, notes, reasons): line endings made "\n", runs of three or more line breaks
// reduced to two, trimmed, cut to 20000 characters.
std::string clean_long_text(const std::string& value);

// The rate key of a join request: the client address, or "" (no limit) when it is missing,
// "unknown", loopback or private — a reverse proxy speaking for itself must not put every
// applicant into one bucket.
std::string join_rate_key(const std::string& client_address);

// Join requests per client address within an hour, in memory, under its own lock. When more than
// 5000 addresses are held, those whose newest request is over an hour old are dropped.
class JoinRequestRate {
  public:
    // True when `key` already sent `per_hour` requests within the last hour (nothing recorded);
    // otherwise records this one and returns false. An empty key is never limited.
    bool exceeded(const std::string& key, int per_hour);

  private:
    std::mutex mu_;
    std::map<std::string, std::vector<double>> times_;
};

// The folder of problem-report screenshots: `issue-shots` in the upload folder.
std::filesystem::path issue_shots_dir(const ServiceSettings& settings);

// Saves a "data:image/png;base64,..." screenshot under a fresh random name and returns the name;
// nullopt (nothing saved) for anything else: another type, broken Base64, bytes that are not a PNG,
// or more than max_bytes.
std::optional<std::string> save_issue_screenshot(const std::string& data_url,
                                                 const std::filesystem::path& folder, std::int64_t max_bytes);

// Removes the screenshot file a deleted report held, if any; a failure is logged and ignored.
void remove_issue_screenshot(const ServiceSettings& settings, const core::Json& issue);

}  // namespace service
