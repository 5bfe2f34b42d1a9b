// store/geocode_cache.cpp — reads and writes of the place-lookup cache on a caller's connection.
#include "store/geocode_cache.h"

namespace user_store {

// Matches the normalised key exactly. No row gives nullopt, while a cached "not found" answer
// comes back as a row with found false, so a caller can tell "never looked up" from "looked up and
// not found".
std::optional<GeocodeCacheRow> read_geocode_cache(Connection& conn, std::string_view place_normalized) {
    Statement st = conn.prepare(
        "SELECT place_normalized, found, lat, lon, country, country_code, display_name, importance, "
        "cached_at FROM geocode_cache WHERE place_normalized = ?");
    st.bind_all(place_normalized);
    if (!st.step()) return std::nullopt;
    GeocodeCacheRow row;
    row.place_normalized = st.text(0);
    // The flag is stored as an integer, and any nonzero value reads as found.
    row.found = st.int64(1) != 0;
    // Latitude and longitude stay nullopt when their columns are NULL, as in a not-found row.
    row.lat = st.opt_real(2);
    row.lon = st.opt_real(3);
    row.country = st.text(4);
    row.country_code = st.text(5);
    row.display_name = st.text(6);
    // A NULL importance or cached_at reads as 0.0, the same as the struct's defaults.
    row.importance = st.is_null(7) ? 0.0 : st.real(7);
    row.cached_at = st.is_null(8) ? 0.0 : st.real(8);
    return row;
}

void write_geocode_cache(Connection& conn, const GeocodeCacheRow& row) {
    // The file's write lock is taken before the transaction, so writers on the same file take
    // turns. It is released after the commit, when guard leaves scope.
    WriteLock guard(conn.path());
    run_transaction(conn, true, [&](Connection& c) {
        c.run(
            "INSERT OR REPLACE INTO geocode_cache (place_normalized, found, lat, lon, country, "
            "country_code, display_name, importance, cached_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            row.place_normalized, row.found, row.lat, row.lon, row.country, row.country_code,
            row.display_name, row.importance, row.cached_at);
    });
}

// Example: with now 100, a stored 103 and longest_hold 60, 103 - 100 = 3 ≤ 60, so 103 is returned
// and nothing is written. With a stored 1000, 900 > 60, so hold_until overwrites it and nullopt is
// returned.
std::optional<double> claim_geocoder_request(Connection& conn, double now, double hold_until,
                                             double longest_hold) {
    WriteLock guard(conn.path());
    std::optional<double> wait_until;
    run_transaction(conn, true, [&](Connection& c) {
        // Stays empty while row 1 does not exist yet, which counts as free to send.
        std::optional<double> next;
        {
            // The block ends the read statement before the row is written on the same connection.
            Statement st = c.prepare("SELECT next_request_at FROM geocoder_clock WHERE id = 1");
            if (st.step()) next = st.real(0);
        }
        if (next && now < *next && *next - now <= longest_hold) {
            // Returning here commits a transaction that wrote nothing; wait_until carries the
            // stored time out to the caller.
            wait_until = next;
            return;
        }
        // Storing hold_until is the claim: other callers now see a future time and wait for it.
        c.run("INSERT OR REPLACE INTO geocoder_clock (id, next_request_at) VALUES (1, ?)", hold_until);
    });
    return wait_until;
}

void set_geocoder_next_request(Connection& conn, double next_request_at) {
    WriteLock guard(conn.path());
    run_transaction(conn, true, [&](Connection& c) {
        // Overwrites unconditionally, even with a time earlier than the stored one.
        c.run("INSERT OR REPLACE INTO geocoder_clock (id, next_request_at) VALUES (1, ?)", next_request_at);
    });
}

}  // namespace user_store
