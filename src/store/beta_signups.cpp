// store/beta_signups.cpp — join requests of the beta programme.
#include "store/beta_signups.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "store/db.h"

namespace user_store {

namespace {

// Trims, then ASCII-lower-cases, so " Approved " matches "approved".
std::string lowered(const std::string& value) {
    return core::utf8::ascii_lower(core::utf8::trim(value));
}

// Exact, case-sensitive match against BETA_SIGNUP_STATUSES; callers lower the value first.
bool known_status(const std::string& status) {
    return std::find(BETA_SIGNUP_STATUSES.begin(), BETA_SIGNUP_STATUSES.end(), status) !=
           BETA_SIGNUP_STATUSES.end();
}

// Every column, the account created for the request, and the first account already using its address.
constexpr const char* SIGNUP_SELECT =
    "SELECT s.id, s.created_at, s.name, s.email, s.software, s.computer, s.experience, s.about, s.source_ip, "
    "s.status, s.admin_notes, s.user_id, s.replied_at, COALESCE(u.account_code, '') AS account_code, "
    "COALESCE(u.name, '') AS account_name, "
    "COALESCE((SELECT e.account_code FROM users e WHERE e.email <> '' AND LOWER(e.email) = "
    "LOWER(TRIM(s.email)) "
    "ORDER BY e.id LIMIT 1), '') AS existing_account_code "
    "FROM beta_signups s LEFT JOIN users u ON u.id = s.user_id ";

// Nullable user_id and replied_at become JSON null. The account fields are "" when no account is
// linked. existing_account_code comes from the lowest-id user whose non-empty e-mail equals the
// signup's trimmed address after SQL LOWER, and is "" when there is none.
core::Json signup_row(Statement& st) {
    return {
        {"id", st.int64("id")},
        {"created_at", st.real("created_at")},
        {"name", st.text("name")},
        {"email", st.text("email")},
        {"software", st.text("software")},
        {"computer", st.text("computer")},
        {"experience", st.text("experience")},
        {"about", st.text("about")},
        {"source_ip", st.text("source_ip")},
        {"status", st.text("status")},
        {"admin_notes", st.text("admin_notes")},
        {"user_id", st.is_null("user_id") ? core::Json(nullptr) : core::Json(st.int64("user_id"))},
        {"replied_at", st.is_null("replied_at") ? core::Json(nullptr) : core::Json(st.real("replied_at"))},
        {"account_code", st.text("account_code")},
        {"account_name", st.text("account_name")},
        {"existing_account_code", st.text("existing_account_code")}};
}

// Returns JSON null when the id has no row; otherwise the same shape the list produces.
core::Json read_signup(Connection& conn, std::int64_t signup_id) {
    auto st = conn.prepare(std::string(SIGNUP_SELECT) + "WHERE s.id = ?");
    st.bind_all(signup_id);
    if (!st.step()) return nullptr;
    return signup_row(st);
}

}  // namespace

// Only the id comes back from the write. The reply is built from the inputs as sent, which are
// stored untrimmed, and every call adds a new row, even for a repeated address.
core::Json record_beta_signup(const std::string& db_path, const BetaSignupInput& in) {
    const double now = core::epoch_seconds_now();
    const std::int64_t id = write(db_path, [&](Connection& conn) {
        conn.run(
            "INSERT INTO beta_signups (created_at, name, email, software, computer, experience, about, "
            "source_ip, "
            "status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'new')",
            now, in.name, in.email, in.software, in.computer, in.experience, in.about, in.source_ip);
        return conn.last_insert_rowid();
    });
    return {{"id", id},
            {"created_at", now},
            {"name", in.name},
            {"email", in.email},
            {"software", in.software},
            {"computer", in.computer},
            {"experience", in.experience},
            {"about", in.about},
            {"status", "new"}};
}

core::Json list_beta_signups(const std::string& db_path, int limit, const std::string& status_filter) {
    // An unknown or blank filter is cleared, so every status is listed rather than none.
    std::string status = lowered(status_filter);
    if (!known_status(status)) status.clear();
    return read(db_path, [&](Connection& conn) {
        auto st =
            conn.prepare(std::string(SIGNUP_SELECT) +
                         "WHERE (? = '' OR s.status = ?) ORDER BY s.created_at DESC, s.id DESC LIMIT ?");
        // A negative limit becomes 0, and LIMIT 0 returns an empty list, so -5 gives [].
        st.bind_all(status, status, std::max(limit, 0));
        core::Json rows = core::Json::array();
        while (st.step()) rows.push_back(signup_row(st));
        return rows;
    });
}

core::Json get_beta_signup(const std::string& db_path, std::int64_t signup_id) {
    return read(db_path, [&](Connection& conn) { return read_signup(conn, signup_id); });
}

// Counts rows still in status 'new'; no value counts as 0.
int count_new_beta_signups(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        return static_cast<int>(
            conn.query_int64("SELECT COUNT(*) FROM beta_signups WHERE status = 'new'").value_or(0));
    });
}

core::Json set_beta_signup_status(const std::string& db_path, std::int64_t signup_id,
                                  const std::string& status, const std::optional<std::string>& admin_notes,
                                  std::optional<std::int64_t> user_id) {
    // The status is checked before the write opens, so an unknown status throws with nothing
    // changed.
    const std::string s = lowered(status);
    if (!known_status(s)) throw core::InvalidArgument("Unknown beta signup status: " + core::utf8::quoted(s));
    return write(db_path, [&](Connection& conn) -> core::Json {
        // A missing signup returns null with nothing updated.
        if (!conn.query_int64("SELECT 1 FROM beta_signups WHERE id = ?", signup_id)) return nullptr;
        conn.run("UPDATE beta_signups SET status = ? WHERE id = ?", s, signup_id);
        if (admin_notes)
            conn.run("UPDATE beta_signups SET admin_notes = ? WHERE id = ?", *admin_notes, signup_id);
        // The user id can only be set here, never cleared, because an empty optional skips the
        // update.
        if (user_id) conn.run("UPDATE beta_signups SET user_id = ? WHERE id = ?", *user_id, signup_id);
        // Every call with 'approved' restamps replied_at, so approving again moves it. 'declined'
        // and 'new' leave any earlier stamp in place.
        if (s == "approved") {
            conn.run("UPDATE beta_signups SET replied_at = ? WHERE id = ?", core::epoch_seconds_now(),
                     signup_id);
        }
        return read_signup(conn, signup_id);
    });
}

}  // namespace user_store
