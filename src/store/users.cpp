// store/users.cpp — accounts, codes, sessions and activity events.
#include "store/users.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/usage.h"

namespace user_store {

namespace {

// How stale a session's last-seen time may get before a request writes it again.
constexpr auto SESSION_SEEN_REFRESH = std::chrono::seconds(60);

// Column list shared by query_user and list_users; it ends in a space so a WHERE or ORDER BY
// clause can be appended directly. user_from_row reads these columns by name, and find_session
// repeats the same list with a "u." prefix, so a new column must be added in all three places.
const std::string USER_SELECT =
    "SELECT id, account_code, name, email, notes, is_admin, is_beta, is_active, daily_prompt_limit, "
    "middle_daily_prompt_limit, advanced_daily_prompt_limit, subscriptions, general_ai_daily_budget_usd, "
    "processing_mode, created_at, updated_at FROM users ";

// Builds a User from the current row by column name, so it works for USER_SELECT rows and for the
// session join alike. The flags are stored as integers, and any nonzero value counts as true.
User user_from_row(const Statement& st) {
    User u;
    u.id = st.int64("id");
    u.account_code = st.text("account_code");
    u.name = st.text("name");
    u.email = st.text("email");
    u.notes = st.text("notes");
    u.is_admin = st.int64("is_admin") != 0;
    u.is_beta = st.int64("is_beta") != 0;
    u.is_active = st.int64("is_active") != 0;
    u.daily_prompt_limit = st.int64("daily_prompt_limit");
    u.middle_daily_prompt_limit = st.int64("middle_daily_prompt_limit");
    u.advanced_daily_prompt_limit = st.int64("advanced_daily_prompt_limit");
    u.subscriptions = st.text("subscriptions");
    u.general_ai_daily_budget_usd = st.real("general_ai_daily_budget_usd");
    u.processing_mode = st.text("processing_mode");
    u.created_at = st.text("created_at");
    u.updated_at = st.text("updated_at");
    return u;
}

// Runs a users query (constant SQL after USER_SELECT) and returns its first row.
template <class... Args>
std::optional<User> query_user(Connection& conn, const std::string& where, const Args&... args) {
    // Only the clause is concatenated; every value is bound, in placeholder order. Only the first
    // row is read, so callers that could match several rows add ORDER BY id LIMIT 1 to make the
    // choice fixed.
    auto st = conn.prepare(USER_SELECT + where);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return user_from_row(st);
}

// The primary admin is the admin with the lowest id, or nullopt when no row has is_admin = 1.
// update_user and remove_user refuse to touch this account, and ensure_admin_user rewrites it.
std::optional<std::int64_t> primary_admin(Connection& conn) {
    return conn.query_int64("SELECT id FROM users WHERE is_admin = 1 ORDER BY id ASC LIMIT 1");
}

// Draws codes until one is not taken (inside the caller's locked transaction).
std::string generate_free_code(Connection& conn) {
    // Each draw is 10 symbols from a 36-letter alphabet, so a taken code is rare and the loop
    // almost always ends on the first pass.
    for (;;) {
        std::string code = generate_account_code();
        if (!conn.query_int64("SELECT 1 FROM users WHERE account_code = ?", code)) return code;
    }
}

// Trims and upper-cases, so " ab12cd " becomes "AB12CD". find_by_code compares this against
// UPPER(account_code), which makes code look-ups case-insensitive.
std::string normalize_code(const std::string& code) {
    return core::utf8::upper(core::utf8::trim(code));
}

// Allowed ranges are daily ≥ 1 and middle, advanced ≥ 0. For example, (1, 0, 0) passes, while (0,
// 5, 5) throws the daily message. Callers run this before opening any write.
void check_quotas(std::int64_t daily, std::int64_t middle, std::int64_t advanced) {
    if (daily < 1) throw core::InvalidArgument("Daily prompt limit must be at least 1.");
    if (middle < 0) throw core::InvalidArgument("Middle daily prompt limit must be 0 or greater.");
    if (advanced < 0) throw core::InvalidArgument("Advanced daily prompt limit must be 0 or greater.");
}

// Writes a completed usage row with counts_toward_limit 0, an empty model and empty JSON columns.
// entry_mode and workflow_id both hold the mode ('login' or 'session_resume'), and
// recent_activity_event searches for those same mode values. created_at is UTC text, while
// created_day is the local day key.
void insert_activity_row(Connection& conn, std::int64_t user_id, const char* mode, const char* label) {
    auto now = core::clock().now();
    conn.run(
        "INSERT INTO usage_runs (run_id, user_id, entry_mode, workflow_id, workflow_label, selected_model, "
        "output_format, prompt_text, counts_toward_limit, created_at, created_day, status, api_usage_json, "
        "phase_usage_json, gedcom_meta_json) VALUES (?, ?, ?, ?, ?, '', '', '', 0, ?, ?, 'completed', '{}', "
        "'{}', '{}')",
        core::random_hex(16), user_id, mode, mode, label, core::utc_text(now), core::local_day_key(now));
}

// A code that is blank after trimming returns nullopt without opening the database. When several
// codes match case-insensitively, ORDER BY id picks the oldest account. active_only only adds the
// is_active = 1 filter.
std::optional<User> find_by_code(const std::string& db_path, const std::string& code, bool active_only) {
    std::string wanted = normalize_code(code);
    if (wanted.empty()) return std::nullopt;
    return read(db_path, [&](Connection& conn) {
        return query_user(conn,
                          active_only ? "WHERE UPPER(account_code) = ? AND is_active = 1 ORDER BY id LIMIT 1"
                                      : "WHERE UPPER(account_code) = ? ORDER BY id LIMIT 1",
                          wanted);
    });
}

}  // namespace

// Carries the same fields as User, keyed by their column names.
core::Json user_to_json(const User& u) {
    return core::Json{
        {"id", u.id},
        {"account_code", u.account_code},
        {"name", u.name},
        {"email", u.email},
        {"notes", u.notes},
        {"is_admin", u.is_admin},
        {"is_beta", u.is_beta},
        {"is_active", u.is_active},
        {"daily_prompt_limit", u.daily_prompt_limit},
        {"middle_daily_prompt_limit", u.middle_daily_prompt_limit},
        {"advanced_daily_prompt_limit", u.advanced_daily_prompt_limit},
        {"subscriptions", u.subscriptions},
        {"general_ai_daily_budget_usd", u.general_ai_daily_budget_usd},
        {"processing_mode", u.processing_mode},
        {"created_at", u.created_at},
        {"updated_at", u.updated_at},
    };
}

// ------------------------------------------------------------------ accounts

void ensure_admin_user(const std::string& db_path, const std::string& admin_code) {
    // Runs on every call: if an admin exists, the lowest-id admin gets the given code and name,
    // its email and notes are cleared, and it is reactivated with the admin limit and 'advanced'
    // mode. Otherwise a new admin row is inserted. The check and both branches share one write.
    write(db_path, [&](Connection& conn) {
        std::string now = core::utc_text_now();
        if (auto id = primary_admin(conn)) {
            conn.run(
                "UPDATE users SET account_code = ?, name = ?, email = '', notes = '', is_active = 1, "
                "daily_prompt_limit = ?, processing_mode = 'advanced', updated_at = ? WHERE id = ?",
                admin_code, ADMIN_USER_NAME, ADMIN_USER_DAILY_PROMPT_LIMIT, now, *id);
            // This return means the INSERT below runs only when no admin row exists, so repeated
            // calls never add a second admin.
            return;
        }
        conn.run(
            "INSERT INTO users (account_code, name, email, notes, is_admin, is_beta, is_active, "
            "daily_prompt_limit, "
            "processing_mode, created_at, updated_at) VALUES (?, ?, '', '', 1, 0, 1, ?, 'advanced', ?, ?)",
            admin_code, ADMIN_USER_NAME, ADMIN_USER_DAILY_PROMPT_LIMIT, now, now);
    });
}

// Quotas and the trimmed name are checked before any write. A new account starts active in
// 'simple' mode. is_beta is stored as is_beta && !is_admin, so asking for an admin beta account
// stores is_beta = 0.
User create_user(const std::string& db_path, const std::string& name, const std::string& email,
                 const std::string& notes, std::int64_t daily_prompt_limit,
                 std::int64_t middle_daily_prompt_limit, std::int64_t advanced_daily_prompt_limit,
                 bool is_beta, bool is_admin) {
    check_quotas(daily_prompt_limit, middle_daily_prompt_limit, advanced_daily_prompt_limit);
    std::string clean_name = core::utf8::trimmed(name);
    if (clean_name.empty()) throw core::InvalidArgument("User name is required.");

    auto user = write(db_path, [&](Connection& conn) {
        std::string code = generate_free_code(conn);
        std::string now = core::utc_text_now();
        conn.run(
            "INSERT INTO users (account_code, name, email, notes, is_admin, is_beta, is_active, "
            "daily_prompt_limit, "
            "middle_daily_prompt_limit, advanced_daily_prompt_limit, processing_mode, created_at, "
            "updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, 'simple', ?, ?)",
            code, clean_name, core::utf8::trimmed(email), core::utf8::trimmed(notes), is_admin,
            is_beta && !is_admin, daily_prompt_limit, middle_daily_prompt_limit, advanced_daily_prompt_limit,
            now, now);
        // The read-back goes by the new code, which is unique because generate_free_code checked
        // it inside this same write.
        return query_user(conn, "WHERE account_code = ?", code);
    });
    // Reached only if the row just inserted cannot be read back.
    if (!user) throw core::UserFacingError("Failed to create user.");
    return *user;
}

// Rejects bad quotas, any processing mode other than 'simple' or 'advanced', and a blank name, all
// before writing. Subscriptions are trimmed and cut to SUBSCRIPTIONS_MAX_CHARS. As in create_user,
// an admin is never stored as beta.
User update_user(const std::string& db_path, std::int64_t user_id, const std::string& name,
                 const std::string& email, const std::string& notes, std::int64_t daily_prompt_limit,
                 const std::string& processing_mode, bool is_active, std::int64_t middle_daily_prompt_limit,
                 std::int64_t advanced_daily_prompt_limit, const std::string& subscriptions, bool is_beta,
                 bool is_admin) {
    check_quotas(daily_prompt_limit, middle_daily_prompt_limit, advanced_daily_prompt_limit);
    if (processing_mode != "simple" && processing_mode != "advanced") {
        throw core::InvalidArgument("Processing mode must be 'simple' or 'advanced'.");
    }
    std::string clean_name = core::utf8::trimmed(name);
    if (clean_name.empty()) throw core::InvalidArgument("User name is required.");
    std::string clean_subs = core::utf8::cut(core::utf8::trim(subscriptions), SUBSCRIPTIONS_MAX_CHARS);

    auto user = write(db_path, [&](Connection& conn) {
        // Existence is checked first, so an unknown id always gets "User not found." and never the
        // admin message.
        if (!conn.query_int64("SELECT 1 FROM users WHERE id = ?", user_id)) {
            throw core::InvalidArgument("User not found.");
        }
        // When no admin exists, the optional compares unequal to every id, so then any account can
        // be edited.
        if (primary_admin(conn) == user_id) {
            throw core::InvalidArgument("The primary admin account cannot be edited here.");
        }
        conn.run(
            "UPDATE users SET name = ?, email = ?, notes = ?, daily_prompt_limit = ?, "
            "middle_daily_prompt_limit = ?, "
            "advanced_daily_prompt_limit = ?, processing_mode = ?, is_active = ?, is_admin = ?, is_beta = ?, "
            "subscriptions = ?, updated_at = ? WHERE id = ?",
            clean_name, core::utf8::trimmed(email), core::utf8::trimmed(notes), daily_prompt_limit,
            middle_daily_prompt_limit, advanced_daily_prompt_limit, processing_mode, is_active, is_admin,
            is_beta && !is_admin, clean_subs, core::utc_text_now(), user_id);
        // Deactivating an account also deactivates its sessions in the same write. find_session
        // already ignores inactive accounts, but without this step, reactivating the account would
        // bring its old sessions back.
        if (!is_active) conn.run("UPDATE sessions SET is_active = 0 WHERE user_id = ?", user_id);
        return query_user(conn, "WHERE id = ?", user_id);
    });
    if (!user) throw core::InvalidArgument("User not found.");
    return *user;
}

// Clears every row that references the account before removing it, in one write. Unknown ids and
// the primary admin are refused before anything is changed.
void remove_user(const std::string& db_path, std::int64_t user_id) {
    write(db_path, [&](Connection& conn) {
        if (!conn.query_int64("SELECT 1 FROM users WHERE id = ?", user_id)) {
            throw core::InvalidArgument("User not found.");
        }
        if (primary_admin(conn) == user_id) {
            throw core::InvalidArgument("The primary admin account cannot be removed.");
        }

        // Dependent tables come from the live schema, so tables added later (the desktop
        // host's own included) are covered without a list to keep up to date.
        std::vector<std::string> tables;
        {
            // Lists every table except users and SQLite's own tables. The ESCAPE makes "_"
            // literal, so only names beginning "sqlite_" are skipped, and not, say, "sqliteX".
            // Sorting by name keeps the order of changes fixed.
            auto st = conn.prepare(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'users' "
                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
            while (st.step()) tables.push_back(st.text(0));
        }
        // A table is handled only if one of its foreign keys names users (compared without regard
        // to ASCII case) and it has a user_id column. Tables linked to users through any other
        // column are left alone.
        for (const std::string& table : tables) {
            bool references_users = false;
            {
                auto fk = conn.prepare("SELECT \"table\" FROM pragma_foreign_key_list(?)");
                fk.bind_all(table);
                while (fk.step()) {
                    if (core::utf8::ascii_iequals(fk.text(0), "users")) references_users = true;
                }
            }
            if (!references_users) continue;
            // The NOT NULL flag of user_id decides the treatment: in such tables the rows are
            // deleted, and in the rest they are kept with user_id set to NULL.
            auto col = conn.prepare("SELECT \"notnull\" FROM pragma_table_info(?) WHERE name = 'user_id'");
            col.bind_all(table);
            if (!col.step()) continue;
            bool not_null = col.int64(0) != 0;
            // The table name is an identifier read from sqlite_master above, quoted; the
            // account id is bound.
            const std::string quoted = quote_identifier(table);
            if (not_null) {
                conn.run("DELETE FROM " + quoted + " WHERE user_id = ?", user_id);
            } else {
                conn.run("UPDATE " + quoted + " SET user_id = NULL WHERE user_id = ?", user_id);
            }
        }
        // The account row goes last, once no row in a table that references users still holds this
        // id.
        conn.run("DELETE FROM users WHERE id = ?", user_id);
    });
}

// Oldest accounts first; the id breaks ties between equal created_at texts.
std::vector<User> list_users(const std::string& db_path) {
    return read(db_path, [&](Connection& conn) {
        std::vector<User> users;
        auto st = conn.prepare(USER_SELECT + "ORDER BY created_at ASC, id ASC");
        while (st.step()) users.push_back(user_from_row(st));
        return users;
    });
}

std::optional<std::int64_t> primary_admin_id(const std::string& db_path) {
    return read(db_path, [](Connection& conn) { return primary_admin(conn); });
}

// ------------------------------------------------------------------ look-ups

std::optional<User> get_user_by_id(const std::string& db_path, std::int64_t user_id) {
    return read(db_path, [&](Connection& conn) { return query_user(conn, "WHERE id = ?", user_id); });
}

// Only active accounts can sign in with a code. get_user_by_account_code below also finds
// deactivated ones.
std::optional<User> authenticate_account_code(const std::string& db_path, const std::string& code) {
    return find_by_code(db_path, code, true);
}

std::optional<User> get_user_by_account_code(const std::string& db_path, const std::string& code) {
    return find_by_code(db_path, code, false);
}

// The email is trimmed, and a blank one returns nullopt. Rows with an empty email are excluded, so
// a blank can never match. SQLite's LOWER folds only ASCII letters, so this match ignores ASCII
// case only.
std::optional<User> get_user_by_email(const std::string& db_path, const std::string& email) {
    std::string wanted = core::utf8::trimmed(email);
    if (wanted.empty()) return std::nullopt;
    return read(db_path, [&](Connection& conn) {
        return query_user(conn, "WHERE email <> '' AND LOWER(email) = LOWER(?) ORDER BY id LIMIT 1", wanted);
    });
}

std::string normalize_email_key(const std::string& email) {
    std::string s = core::utf8::lower(core::utf8::trim(email));
    auto at = s.rfind('@');
    if (at == std::string::npos) return s;
    std::string local = s.substr(0, at);
    std::string domain = s.substr(at + 1);
    if (auto plus = local.find('+'); plus != std::string::npos) local.erase(plus);
    if (domain == "gmail.com" || domain == "googlemail.com") {
        std::erase(local, '.');
        domain = "gmail.com";
    }
    return local + "@" + domain;
}

// The key cannot be computed in SQL, so this scans every account with an email in id order and
// returns the first whose key matches. The cost grows with the number of accounts. Input without
// "@" returns nullopt without reading.
std::optional<User> get_user_by_email_identity(const std::string& db_path, const std::string& email) {
    if (email.find('@') == std::string::npos) return std::nullopt;
    const std::string key = normalize_email_key(email);
    return read(db_path, [&](Connection& conn) -> std::optional<User> {
        auto st = conn.prepare(USER_SELECT + "WHERE email <> '' ORDER BY id ASC");
        while (st.step()) {
            if (normalize_email_key(st.text("email")) == key) return user_from_row(st);
        }
        return std::nullopt;
    });
}

// Returns nullopt for an unknown id. Otherwise the new code is drawn and stored in one write and
// returned, and the old code stops matching at once.
std::optional<std::string> rotate_account_code(const std::string& db_path, std::int64_t user_id) {
    return write(db_path, [&](Connection& conn) -> std::optional<std::string> {
        if (!conn.query_int64("SELECT 1 FROM users WHERE id = ?", user_id)) return std::nullopt;
        std::string code = generate_free_code(conn);
        conn.run("UPDATE users SET account_code = ? WHERE id = ?", code, user_id);
        return code;
    });
}

// ------------------------------------------------------------------ sessions

std::string generate_account_code() {
    // Upper-case letters and digits only, matching normalize_code's upper-casing, so codes typed
    // in lower case still match.
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    out.reserve(10);
    for (int i = 0; i < 10; ++i) out.push_back(ALPHABET[core::random_below(ALPHABET.size())]);
    return out;
}

// The sessions table holds only this SHA-256 hex of the token. The raw token is never stored, and
// every look-up hashes the presented token again.
std::string session_token_key(const std::string& token) {
    return core::sha256_hex(token);
}

// The expiry is now plus session_days × 24 hours; for example, 30 days gives 720 hours. created_at
// and last_seen_at both start at the same instant.
std::string create_session(const std::string& db_path, std::int64_t user_id, int session_days) {
    std::string token = core::session_token();
    auto now = core::clock().now();
    auto expires = now + std::chrono::hours(24) * session_days;
    write(db_path, [&](Connection& conn) {
        conn.run(
            "INSERT INTO sessions (session_token, user_id, created_at, last_seen_at, expires_at, is_active) "
            "VALUES (?, ?, ?, ?, ?, 1)",
            session_token_key(token), user_id, core::utc_text(now), core::utc_text(now),
            core::utc_text(expires));
    });
    // This raw token is the only copy handed out; the row keeps its hash.
    return token;
}

namespace {

// A session row joined to its active account, as read before the expiry is looked at.
struct FoundSession {
    User user;
    std::string expires_at;
    std::string last_seen_at;
};

std::optional<FoundSession> find_session(Connection& conn, const std::string& key) {
    // Both the session and the account must be active. The session columns are aliased with a
    // "session_" prefix so the user columns keep the names user_from_row reads. Expiry is not
    // checked here; settle_session handles it.
    auto st = conn.prepare(
        "SELECT s.expires_at AS session_expires_at, s.last_seen_at AS session_last_seen_at, u.id, "
        "u.account_code, u.name, u.email, u.notes, u.is_admin, u.is_beta, u.is_active, "
        "u.daily_prompt_limit, u.middle_daily_prompt_limit, u.advanced_daily_prompt_limit, "
        "u.subscriptions, u.general_ai_daily_budget_usd, u.processing_mode, u.created_at, u.updated_at "
        "FROM sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.session_token = ? AND s.is_active = 1 AND u.is_active = 1");
    st.bind_all(key);
    if (!st.step()) return std::nullopt;
    return FoundSession{user_from_row(st), st.text("session_expires_at"), st.text("session_last_seen_at")};
}

// Whether the session is still live; deactivates an expired one and refreshes a last-seen time
// that is a minute old (the only writes of a session look-up, rare by design).
bool settle_session(const std::string& db_path, const std::string& key, const FoundSession& found) {
    // An expiry text that will not parse counts as passed. The session is then deactivated and the
    // call answers false.
    const auto now = core::clock().now();
    std::string expires_text = found.expires_at;
    // Only a trailing "Z" is removed from the expiry text before parsing; last_seen_at is parsed
    // as stored.
    if (!expires_text.empty() && expires_text.back() == 'Z') expires_text.pop_back();
    core::SystemTime expires;
    if (!core::parse_utc_text(expires_text, expires) || expires < now) {
        write(db_path, [&](Connection& conn) {
            conn.run("UPDATE sessions SET is_active = 0 WHERE session_token = ?", key);
        });
        return false;
    }
    core::SystemTime last_seen;
    // Writes only when last_seen_at is unparsable or at least 60 s old. For example, a session
    // last seen 90 s ago is rewritten, while one seen 30 s ago causes no write.
    if (!core::parse_utc_text(found.last_seen_at, last_seen) || now - last_seen >= SESSION_SEEN_REFRESH) {
        write(db_path, [&](Connection& conn) {
            conn.run("UPDATE sessions SET last_seen_at = ? WHERE session_token = ?", core::utc_text(now),
                     key);
        });
    }
    return true;
}

// A login or session-resume row of the account within the last hour.
bool recent_activity_event(Connection& conn, std::int64_t user_id) {
    // The cutoff is one hour back as UTC text. The comparison is between stored texts, which
    // utc_text wrote in the same format for both sides.
    const auto cutoff = core::utc_text(core::clock().now() - std::chrono::seconds(3600));
    return conn
        .query_int64(
            "SELECT 1 FROM usage_runs WHERE user_id = ? AND entry_mode IN ('login', 'session_resume') "
            "AND created_at >= ? LIMIT 1",
            user_id, cutoff)
        .has_value();
}

}  // namespace

// An empty token returns nullopt before hashing or reading.
std::optional<User> get_user_by_session(const std::string& db_path, const std::string& token) {
    if (token.empty()) return std::nullopt;
    const std::string key = session_token_key(token);
    // Every signed-in request reads its session: the read takes no write lock, and a write follows
    // only when the session has expired or its last-seen time is a minute old.
    auto found = read(db_path, [&](Connection& conn) { return find_session(conn, key); });
    // The read and any follow-up write are separate, so expiry and last-seen are settled after the
    // read lock is released.
    if (!found || !settle_session(db_path, key, *found)) return std::nullopt;
    return std::move(found->user);
}

// Reads the session, today's prompt usage, today's relay spend and whether a resume event is due,
// all in one read. It then settles the session as get_user_by_session does, and it returns nothing
// when the session has expired, even though the figures were read.
std::optional<SessionState> get_session_state(const std::string& db_path, const std::string& token) {
    if (token.empty()) return std::nullopt;
    const std::string key = session_token_key(token);
    struct Read {
        FoundSession session;
        SessionState state;
    };
    auto got = read(db_path, [&](Connection& conn) -> std::optional<Read> {
        auto found = find_session(conn, key);
        if (!found) return std::nullopt;
        const std::int64_t id = found->user.id;
        SessionState state;
        state.prompt_usage = daily_prompt_usage_breakdown(conn, id);
        state.general_ai_spent_today = general_ai_spend_today(conn, id);
        // Due when the account has no login or session-resume row within the last hour.
        state.resume_event_due = !recent_activity_event(conn, id);
        return Read{std::move(*found), std::move(state)};
    });
    if (!got || !settle_session(db_path, key, got->session)) return std::nullopt;
    got->state.user = std::move(got->session.user);
    return std::move(got->state);
}

// Marks the session inactive rather than deleting it; an unknown token changes nothing.
void invalidate_session(const std::string& db_path, const std::string& token) {
    write(db_path, [&](Connection& conn) {
        conn.run("UPDATE sessions SET is_active = 0 WHERE session_token = ?", session_token_key(token));
    });
}

// Marks every session of the account inactive, whatever its expiry.
void invalidate_user_sessions(const std::string& db_path, std::int64_t user_id) {
    write(db_path, [&](Connection& conn) {
        conn.run("UPDATE sessions SET is_active = 0 WHERE user_id = ?", user_id);
    });
}

// ------------------------------------------------------------------ activity events

void record_login_event(const std::string& db_path, std::int64_t user_id) {
    // Adds a 'login' activity row, which also counts as recent activity for
    // record_session_resume_event_if_due.
    write(db_path, [&](Connection& conn) { insert_activity_row(conn, user_id, "login", "Login"); });
}

// A missing or zero id returns false without touching the database. The answer is true only when a
// row was inserted.
bool record_session_resume_event_if_due(const std::string& db_path, std::optional<std::int64_t> user_id) {
    if (!user_id || *user_id == 0) return false;
    auto recent = [&](Connection& conn) { return recent_activity_event(conn, *user_id); };
    // Nearly every call finds a recent event: that look-up reads without the write lock, and the
    // write checks again under it.
    if (read(db_path, recent)) return false;
    return write(db_path, [&](Connection& conn) {
        // The check is repeated under the write lock, so two requests that both saw no recent
        // event still insert only one row.
        if (recent(conn)) return false;
        insert_activity_row(conn, *user_id, "session_resume", "Session resumed");
        return true;
    });
}

}  // namespace user_store
