// service/beta_programme.cpp — address check, field cleaning, join-request rate, screenshots.
#include "service/beta_programme.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "service/context.h"
#include "service/upload_checks.h"

namespace service {

namespace {

constexpr std::size_t SHORT_FIELD_MAX_CHARS = 200;
constexpr std::size_t LONG_TEXT_MAX_CHARS = 20000;
// The window of a join-request rate; a time exactly an hour old no longer counts.
constexpr double HOUR_SECONDS = 3600;
// The whole map is pruned only above this many keys, so small maps cost no extra scan.
constexpr std::size_t RATE_MAP_PRUNE_ABOVE = 5000;
constexpr const char* PNG_DATA_PREFIX = "data:image/png;base64,";
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// ASCII white space only; bytes of other characters never match.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Standard Base64 only: the alphabet, then at most two "=" that complete a group of four.
bool strict_base64(std::string_view text) {
    // "QQ==" has a body of two and two pads, so it passes. "Q===" has three pads and fails. "===="
    // gives a body of zero (npos + 1) and four pads, so it fails.
    if (text.empty() || text.size() % 4 != 0) return false;
    const std::size_t body = text.find_last_not_of('=') + 1;
    if (text.size() - body > 2) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(body), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/';
    });
}

}  // namespace

bool email_looks_valid(const std::string& address) {
    const std::string a = core::utf8::trimmed(address);
    if (a.empty() || std::any_of(a.begin(), a.end(), is_space)) return false;
    if (std::count(a.begin(), a.end(), '@') != 1) return false;
    const std::size_t at = a.find('@');
    const std::string local = a.substr(0, at);
    const std::string domain = a.substr(at + 1);
    if (local.empty() || domain.empty()) return false;
    if (domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.') return false;
    return domain.find("..") == std::string::npos;
}

std::string email_refusal_text() {
    return "That email address doesn't look right — please check it and try again. A full address looks like "
           "jane.smith@example.com.";
}

// Only the text before the first "@" is looked at; with no "@", the whole trimmed address is.
bool email_has_plus_tag(const std::string& address) {
    const std::string a = core::utf8::trimmed(address);
    return a.substr(0, a.find('@')).find('+') != std::string::npos;
}

std::string clean_short_field(const std::string& value) {
    // "Ann\r\nLee " becomes "Ann  Lee": each break character becomes its own space, and runs are
    // not collapsed. The cut to 200 characters happens after trimming.
    std::string v = value;
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return core::utf8::cut(core::utf8::trim(v), SHORT_FIELD_MAX_CHARS);
}

std::string clean_long_text(const std::string& value) {
    std::string unified;
    unified.reserve(value.size());
    // First pass: "\r\n" and a lone "\r" both become "\n".
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r') {
            unified += '\n';
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        } else {
            unified += value[i];
        }
    }
    std::string out;
    out.reserve(unified.size());
    std::size_t breaks = 0;
    // Second pass: a count of consecutive "\n" keeps only the first two, so "a\n\n\n\nb" becomes
    // "a\n\nb". Any other character resets the count, so "\n \n \n" is kept whole.
    for (char c : unified) {
        breaks = c == '\n' ? breaks + 1 : 0;
        if (breaks <= 2) out += c;
    }
    return core::utf8::cut(core::utf8::trim(out), LONG_TEXT_MAX_CHARS);
}

// Starts-with tests: an address beginning with one of these prefixes gives "", and anything else
// returns the trimmed address unchanged.
std::string join_rate_key(const std::string& client_address) {
    const std::string ip = core::utf8::trimmed(client_address);
    if (ip.empty() || ip == "unknown") return "";
    for (const char* prefix : {"127.", "10.", "192.168.", "172.16.", "::1"}) {
        if (ip.rfind(prefix, 0) == 0) return "";
    }
    return ip;
}

bool JoinRequestRate::exceeded(const std::string& key, int per_hour) {
    // An empty key returns before the lock is taken, so it is never recorded.
    if (key.empty()) return false;
    const double now = core::epoch_seconds_now();
    std::lock_guard<std::mutex> lock(mu_);
    // Pruning drops keys whose list is empty or whose newest time is over an hour old.
    if (times_.size() > RATE_MAP_PRUNE_ABOVE) {
        for (auto it = times_.begin(); it != times_.end();) {
            it = it->second.empty() || now - it->second.back() > HOUR_SECONDS ? times_.erase(it)
                                                                              : std::next(it);
        }
    }
    std::vector<double>& times = times_[key];
    // Times exactly an hour old are dropped. With per_hour 3 and times 10, 20 and 4000 seconds
    // ago, the last is dropped and two remain, so this request is recorded and false is returned.
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return now - t >= HOUR_SECONDS; }),
                times.end());
    // A per_hour of zero or less is treated as 1. A refused request is not recorded, so refusals
    // do not lengthen the wait.
    if (static_cast<int>(times.size()) >= std::max(1, per_hour)) return true;
    times.push_back(now);
    return false;
}

std::filesystem::path issue_shots_dir(const ServiceSettings& settings) {
    return settings.upload_dir / "issue-shots";
}

std::optional<std::string> save_issue_screenshot(const std::string& data_url,
                                                 const std::filesystem::path& folder,
                                                 std::int64_t max_bytes) {
    // The checks run cheapest first: prefix, size estimate, alphabet, decoding, exact size, then
    // signature.
    const std::string_view prefix(PNG_DATA_PREFIX);
    if (data_url.size() <= prefix.size() || data_url.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string_view encoded = std::string_view(data_url).substr(prefix.size());
    // Checked before decoding, so an oversized picture is never held twice.
    if (max_bytes <= 0 || encoded.size() / 4 * 3 > static_cast<std::uint64_t>(max_bytes) + 2)
        return std::nullopt;
    if (!strict_base64(encoded)) return std::nullopt;
    std::string bytes;
    try {
        bytes = core::base64_decode(encoded);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The exact size is checked after decoding, since the estimate let up to two bytes over
    // through.
    if (bytes.size() > static_cast<std::uint64_t>(max_bytes)) return std::nullopt;
    if (bytes.compare(0, PNG_SIGNATURE.size(), PNG_SIGNATURE) != 0) return std::nullopt;

    std::filesystem::create_directories(folder);
    const std::string name = core::uuid_hex() + ".png";
    const std::filesystem::path path = folder / name;
    // The file is made by create_private_file before any bytes are written into it.
    create_private_file(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A write failure is the one case that throws rather than returning nullopt; the partial file
    // is removed first.
    if (!out) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        throw std::runtime_error("the screenshot could not be written");
    }
    return name;
}

void remove_issue_screenshot(const ServiceSettings& settings, const core::Json& issue) {
    if (!issue.is_object() || !issue.contains("screenshot") || !issue["screenshot"].is_string()) return;
    const std::string name = issue["screenshot"].get<std::string>();
    // Only a non-empty bare file name is joined to the folder; any other stored value is ignored.
    if (name.empty() || !core::is_bare_file_name(name)) return;
    std::error_code ec;
    std::filesystem::remove(issue_shots_dir(settings) / name, ec);
    if (ec) core::logger("service")->warn("[beta-issue] screenshot not removed: {}", ec.message());
}

}  // namespace service
