// store/geocode_cache.h — the permanent place-lookup cache (`geocode_cache`).
//
// Rows are keyed by the normalised place string and never expire; "not found" answers are rows
// too. The caller owns the connection (the geocoder reads and writes on the connection its caller
// opened), so no network wait ever happens while a store lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace user_store {

struct GeocodeCacheRow {
    std::string place_normalized;
    bool found = false;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string country;
    std::string country_code;
    std::string display_name;
    double importance = 0.0;
    double cached_at = 0.0;  // epoch seconds of the lookup
};

// The cached answer for a normalised place, or nullopt. Throws DbError (e.g. a missing table).
std::optional<GeocodeCacheRow> read_geocode_cache(Connection& conn, std::string_view place_normalized);

// Inserts the row or replaces every column of an existing one, and commits (under the file's write lock).
// Throws DbError.
void write_geocode_cache(Connection& conn, const GeocodeCacheRow& row);

// The place geocoder's request clock in the store, shared by every process that uses this file
// (the service and the command line together): the earliest epoch time at which the next request
// may be sent to the place service.
//
// Claims the next request for the caller: when `now` has reached the stored time (or there is
// none, or the stored time lies more than `longest_hold` seconds ahead, which only a clock set back
// can cause), stores `hold_until` and returns nullopt, and the caller may send; otherwise returns
// the stored time to wait for. Runs in one write transaction under the file's write lock. Throws
// DbError (e.g. a missing table).
std::optional<double> claim_geocoder_request(Connection& conn, double now, double hold_until,
                                             double longest_hold);

// Stores the earliest time of the next request (after a request ended). Throws DbError.
void set_geocoder_next_request(Connection& conn, double next_request_at);

}  // namespace user_store
