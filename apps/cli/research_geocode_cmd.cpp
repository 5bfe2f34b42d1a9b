// `quillon research geocode PLACE... [--db PATH] [--json]` — looks places up the way the
// verification passes do: from the store's permanent place cache first, else from the geocoding
// service (QUILLON_NOMINATIM_BASE_URL), one request per second at most. Prints coordinates, the
// service's name of each place and whether the answer came from the cache. Exit status 1 when a
// lookup failed (nothing is cached for it; a later run tries again).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/research_input.h"
#include "findings/geocoding.h"
#include "service/context.h"

namespace {

struct Options {
    std::vector<std::string> places;
    std::string db;
    bool json = false;
};

std::string coordinate(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.5f", v);
    return buf;
}

int run_geocode(const Options& o) {
    const std::string db = o.db.empty() ? service::read_service_settings().db_path.string() : o.db;
    if (!cli::prepare_store(db)) return 1;
    user_store::Connection conn(db);
    int status = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& place : o.places) {
        const auto lookup = geocoding::lookup_place(conn, place, geocoding::default_geocoder());
        const bool cached = lookup.source == geocoding::LookupSource::CACHE;
        if (lookup.source == geocoding::LookupSource::FAILED) {
            status = 1;
            std::cerr << place << ": lookup failed (see the log above); nothing was cached\n";
        }
        if (o.json) {
            nlohmann::json j = geocoding::to_json(lookup.result);
            j["cached"] = cached;
            j["failed"] = lookup.source == geocoding::LookupSource::FAILED;
            list.push_back(std::move(j));
            continue;
        }
        if (lookup.source == geocoding::LookupSource::FAILED) continue;
        const auto& r = lookup.result;
        std::cout << place << ": ";
        if (!r.found) {
            std::cout << "not found";
        } else {
            if (r.lat && r.lon) std::cout << coordinate(*r.lat) << ", " << coordinate(*r.lon) << "  ";
            std::cout << r.display_name;
            if (!r.country.empty()) std::cout << " (" << r.country << ")";
        }
        std::cout << (cached ? "  [cache]" : "") << "\n";
    }
    if (o.json) std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return status;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);
    auto o = std::make_shared<Options>();
    auto* geocode = group->add_subcommand(
        "geocode", "Look places up (cache first, then the geocoding service) and print their coordinates.");
    geocode->add_option("PLACE", o->places, "Place strings, e.g. \"Klövedal (O), Sverige\"")->required();
    geocode->add_option("--db", o->db, "The store holding the place cache (default: the service's store)");
    geocode->add_flag("--json", o->json, "Print the results as JSON (with \"cached\" and \"failed\")");
    geocode->callback([o] {
        try {
            cli::exit_code() = run_geocode(*o);
        } catch (const std::exception& e) {
            std::cerr << "error: " << e.what() << "\n";
            cli::exit_code() = 1;
        }
    });
});

}  // namespace
