// service/job_vacuum.cpp — the VACUUM shared by the nightly task and the administrator endpoint,
// and the nightly window in the configured time zone.
#include "service/job_vacuum.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "service/job_engine.h"
#include "store/db.h"
#include "store/settings.h"

namespace service {

namespace {

// Handed to the VACUUM's own connection as its busy timeout, so that connection waits up to 60000
// ms for other connections to release their locks before its statements fail.
constexpr int VACUUM_BUSY_TIMEOUT_MS = 60000;

// A missing or unreadable file yields 0 instead of throwing, so a size that cannot be read shows
// up as 0 in the result and the record.
long long file_size_or_zero(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(n);
}

}  // namespace

core::Json run_vacuum_now(const std::string& db_path, const std::string& trigger, bool force) {
    long long before = file_size_or_zero(db_path);
    auto started = core::clock().monotonic();
    {
        // Autocommit: no transaction is opened on this connection.
        user_store::Connection conn(db_path, VACUUM_BUSY_TIMEOUT_MS);
        // The TRUNCATE checkpoint moves the committed WAL content into the database file and
        // empties the WAL before VACUUM rebuilds the file.
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
        conn.exec("VACUUM;");
    }
    double elapsed = std::chrono::duration<double>(core::clock().monotonic() - started).count();
    // Rounds to hundredths of a second: 1.23456 s becomes round(123.456) / 100 = 1.23.
    elapsed = std::round(elapsed * 100.0) / 100.0;
    long long after = file_size_or_zero(db_path);
    // Clamped at zero when the file grew: 1000 bytes before and 1200 after give 0, not -200.
    long long reclaimed = before > after ? before - after : 0;

    core::Json result = {
        {"success", true},           {"db_path", db_path},           {"size_before_bytes", before},
        {"size_after_bytes", after}, {"bytes_reclaimed", reclaimed}, {"elapsed_seconds", elapsed},
    };
    // Unlike the result, the record adds the time, `forced` and `trigger`; it is what
    // last_vacuum_record later returns.
    core::Json record = {
        {"at", core::iso8601_micros(core::clock().now())},
        {"size_before_bytes", before},
        {"size_after_bytes", after},
        {"bytes_reclaimed", reclaimed},
        {"elapsed_seconds", elapsed},
        {"forced", force},
        {"trigger", trigger},
    };
    // Storing the record is best effort: the VACUUM has already run, so a failed write is only
    // logged and the result is still returned, with the record under `last_vacuum`.
    try {
        user_store::set_app_setting(db_path, "last_vacuum_result", core::canonical_json(record));
    } catch (const std::exception& e) {
        core::logger("jobs")->warn("Could not store the last VACUUM record: {}", e.what());
    }
    result["last_vacuum"] = record;
    return result;
}

// Every failure gives JSON null: an empty setting, text that does not parse, a value that is not
// an object, or an exception while reading.
core::Json last_vacuum_record(const std::string& db_path) {
    try {
        std::string text = user_store::get_app_setting(db_path, "last_vacuum_result");
        if (text.empty()) return nullptr;
        core::Json v = core::parse_json_or_discarded(text);
        if (v.is_discarded() || !v.is_object()) return nullptr;
        return v;
    } catch (const std::exception& e) {
        core::logger("jobs")->warn("Could not read the last VACUUM record: {}", e.what());
        return nullptr;
    }
}

// Returns the local date as YYYY-MM-DD only while the local hour equals `local_hour` and that date
// differs from `last_attempt_date`. For example, with local_hour 3, a local time of 03:40 gives
// that day's date, unless it was already attempted, which limits the window to one attempt per
// local date.
std::optional<std::string> vacuum_window_date(std::chrono::system_clock::time_point now, int local_hour,
                                              const std::string& timezone,
                                              const std::string& last_attempt_date) {
    // An unknown zone name makes locate_zone throw, and the exception leaves this function.
    const date::time_zone* zone = date::locate_zone(timezone);
    auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
    auto day = date::floor<date::days>(local);
    // Whole hours since local midnight, 0 to 23: 03:59:59 gives 3.
    auto hour = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
    if (hour != local_hour) return std::nullopt;
    std::string today = date::format("%Y-%m-%d", date::year_month_day(day));
    if (today == last_attempt_date) return std::nullopt;
    return today;
}

}  // namespace service
