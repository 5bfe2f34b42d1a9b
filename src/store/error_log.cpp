// store/error_log.cpp — writing and listing the error log.
#include "store/error_log.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/json_columns.h"

namespace user_store {

namespace {

// Returns when_empty only for an exactly empty value; anything else, whitespace included, is cut
// to max_chars characters with no marker, so an empty source is stored as "backend".
std::string limited(const std::string& value, std::size_t max_chars, const char* when_empty) {
    if (value.empty()) return when_empty;
    return core::utf8::cut(value, max_chars);
}

// Drops the whole record when the trimmed message is empty. An over-long message keeps its first
// 5189 characters plus "...", so the stored text is exactly ERROR_MESSAGE_MAX_CHARS long.
void write_error_row(const std::string& db_path, const ErrorRecord& r, std::optional<std::int64_t> cap) {
    std::string text(core::utf8::trim(r.message));
    if (text.empty()) return;
    // Example: a 9000-character message becomes its first 8189 characters followed by "...", 8192
    // characters in all.
    if (core::utf8::length(text) > ERROR_MESSAGE_MAX_CHARS) {
        text = core::utf8::cut(text, ERROR_MESSAGE_MAX_CHARS - 3) + "...";
    }
    // Serialised before the write so the callback only binds ready strings; a null details value
    // is stored as an empty object.
    std::string details_json = r.details.is_null() ? "{}" : write_json(r.details);
    // The insert and the pruning run in the same write callback, so the cap is applied together
    // with the row that triggered it.
    write(db_path, [&](Connection& conn) {
        conn.run(
            "INSERT INTO error_log (created_at, user_id, source, severity, component, model, job_id, run_id, "
            "message, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            core::epoch_seconds_now(), r.user_id, limited(r.source, 32, "backend"),
            limited(r.severity, 16, "error"), limited(r.component, 64, ""), limited(r.model, 128, ""),
            limited(r.job_id, 64, ""), limited(r.run_id, 64, ""), text, details_json);
        // Example with cap 3 and ids 1 to 5 for this source: newest first is 5,4,3,2,1, OFFSET 3
        // picks 2, and ids 1 and 2 go, leaving three rows. With cap or fewer rows the subquery is
        // NULL, and nothing matches.
        if (cap) {
            // Ids grow with every row: everything at or below the id max_rows places back goes.
            const std::string source = limited(r.source, 32, "backend");
            conn.run(
                "DELETE FROM error_log WHERE source = ? AND id <= (SELECT id FROM error_log WHERE source = ? "
                "ORDER BY id DESC LIMIT 1 OFFSET ?)",
                source, source, std::max<std::int64_t>(*cap, 1));
        }
    });
}

}  // namespace

// Passing -1 leaves the cap optional empty, so no rows are pruned.
void record_error(const std::string& db_path, const ErrorRecord& record) noexcept {
    record_error_capped(db_path, record, -1);
}

void record_error_capped(const std::string& db_path, const ErrorRecord& record,
                         std::int64_t max_rows) noexcept {
    // Every exception is caught, and each report to stderr has its own catch, so nothing escapes
    // this noexcept function (an escape would end the process).
    try {
        write_error_row(db_path, record, max_rows > 0 ? std::optional<std::int64_t>(max_rows) : std::nullopt);
    } catch (const std::exception& e) {
        try {
            std::cerr << "[record_error] FAILED to write error_log row: " << e.what() << std::endl;
        } catch (...) {
        }
    } catch (...) {
        try {
            std::cerr << "[record_error] FAILED to write error_log row: unknown error" << std::endl;
        } catch (...) {
        }
    }
}

// Bound parameters rather than two SQL texts; the limit is passed through unchanged.
core::Json list_recent_errors(const std::string& db_path, int limit, std::optional<double> since_seconds) {
    // A cut-off of minus infinity stands for "no window", so one constant statement serves both.
    double cutoff = since_seconds ? core::epoch_seconds_now() - *since_seconds : -1e300;
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT e.id, e.created_at, e.user_id, COALESCE(u.name, '') AS user_name, "
            "COALESCE(u.email, '') AS user_email, COALESCE(u.account_code, '') AS user_account_code, "
            "e.source, "
            "e.severity, e.component, e.model, e.job_id, e.run_id, e.message, e.details_json "
            "FROM error_log e LEFT JOIN users u ON u.id = e.user_id "
            "WHERE e.created_at >= ? ORDER BY e.created_at DESC, e.id DESC LIMIT ?");
        st.bind_all(cutoff, limit);
        core::Json rows = core::Json::array();
        while (st.step()) {
            // user_id starts as JSON null and is set only when the stored column is not NULL. The
            // joined account fields come back empty through COALESCE when the user is missing.
            core::Json row = {
                {"id", st.int64("id")},
                {"created_at", st.real("created_at")},
                {"user_id", nullptr},
                {"user_name", st.text("user_name")},
                {"user_email", st.text("user_email")},
                {"user_account_code", st.text("user_account_code")},
                {"source", st.text("source")},
                {"severity", st.text("severity")},
                {"component", st.text("component")},
                {"model", st.text("model")},
                {"job_id", st.text("job_id")},
                {"run_id", st.text("run_id")},
                {"message", st.text("message")},
                {"details", read_json_object(st.text("details_json"))},
            };
            if (auto uid = st.opt_int64("user_id")) row["user_id"] = *uid;
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

}  // namespace user_store
