// trees/tree_health.h — the health check of a tree (facts that cannot be true as recorded, or are
// unusual enough for a second look), the user's dismissals of its findings, and the statistics
// page. Both reports are local and deterministic: every rule is biological or logical, works on
// years only, and assumes no country, era or record type. Findings are worded as worth
// double-checking, because adoptions, remarriages and transcription slips can make a flagged fact
// correct.
//
// The checks themselves are pure functions over plain records (HealthTree), so they can be tested
// and reused without a database; health_check() reads a tree database into those records.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace genealogy_db {

// ---------------------------------------------------------------- reading dates

// Whether a date is approximate: it holds, as a whole word in any case, one of ABT, ABOUT, BEF,
// BEFORE, AFT, AFTER, BET, BETWEEN, EST, ESTIMATED, CAL, CALCULATED, CIRCA, CA.
bool date_is_approximate(std::string_view date);

// Whether a date lies before the common era ("1982 BC", "500 B.C.", "44 BCE"). Its number counts
// backwards, so reports treat such a date as having no year rather than misreading it as AD.
bool date_is_before_common_era(std::string_view date);

// The year the reports compare: the date's year (three or four digits standing alone, 100 to 9999),
// or none for a date before the common era.
std::optional<int> report_year(std::string_view date);

struct CalendarDay {
    int year = 0, month = 0, day = 0;
    bool operator==(const CalendarDay&) const = default;
};
// The day of a date that is exactly one calendar day ("24 Aug 1965", "3 MARCH 1852"): day, month
// word (its first three letters name the month), year of three or four digits, and nothing else.
// "1912", "AUG 1912", "ABT 1850", ranges and impossible days ("30 Feb 1900") give none.
std::optional<CalendarDay> exact_day(std::string_view date);

// 0 = Monday ... 6 = Sunday, in the proleptic Gregorian calendar.
int day_of_week(const CalendarDay& d);

// ---------------------------------------------------------------- event classes

enum class EventClass { None, AltBirth, AltDeath, Birth, Death, Baptism, Burial, Marriage, Life };

// The class of an event from its tag and descriptor (the first class that fits, in the order of
// the enum). With alternates false the alternate-date descriptors are not set apart (statistics).
EventClass classify_event(std::string_view tag, std::string_view descriptor, bool alternates = true);

// ---------------------------------------------------------------- checks

struct HealthCheckInfo {
    std::string_view id;
    std::string_view label;
};
// Every check, served with each result so the interface can list what was checked.
extern const HealthCheckInfo HEALTH_CHECKS[16];

inline constexpr int MAX_PROVEN_LIFESPAN = 122;
inline constexpr std::size_t DEFAULT_HEALTH_LIMIT = 400;

struct HealthFinding {
    std::int64_t person_id = 0;
    std::string name;  // display name, "(unnamed)" when none
    std::string sex;   // first letter of the recorded sex, upper-cased, or ""
    std::string issue;
    std::string detail;
    std::string severity;  // "high" or "medium"
    std::string check;
};

// Plain records the checks run on.
struct HealthEvent {
    std::string tag, descriptor, date;
};
struct HealthPerson {
    std::int64_t id = 0;
    std::string name;                 // primary display name (trimmed), empty when none
    std::string sex;                  // as recorded
    std::vector<HealthEvent> events;  // in the order read
};
struct HealthFamily {
    std::int64_t id = 0;
    std::optional<std::int64_t> husband, wife;
    std::vector<std::int64_t> children;
    std::vector<HealthEvent> events;
};
struct HealthTree {
    std::vector<HealthPerson> people;  // in id order
    std::vector<HealthFamily> families;
};

// Every finding of the tree, in the order the checks produce them (not yet sorted, not limited).
std::vector<HealthFinding> find_health_issues(const HealthTree& tree, int this_year);

struct HealthResult {
    std::vector<HealthFinding> findings;
    std::int64_t dismissed = 0;  // findings left out because they were dismissed
};

// Drops dismissed (person, check) pairs (counting them), sorts "high" before "medium", then by name
// and title, and keeps the first `limit` (at least 1).
HealthResult finish_health_findings(std::vector<HealthFinding> findings,
                                    const std::set<std::pair<std::int64_t, std::string>>& dismissed,
                                    std::size_t limit);

// Reads a tree database into plain records: the events with a date, or every event.
HealthTree load_health_tree(const std::string& db_path, bool undated_events = false);

// The health check of a tree database (this year is the current UTC year).
HealthResult health_check(const std::string& db_path, std::size_t limit = DEFAULT_HEALTH_LIMIT);

// Dismissing is idempotent; undoing a dismissal that does not exist does nothing.
void dismiss_health_issue(const std::string& db_path, std::int64_t person_id, std::string_view check_id);
void undismiss_health_issue(const std::string& db_path, std::int64_t person_id, std::string_view check_id);

struct HealthDismissal {
    std::int64_t individual_id = 0;
    std::string check_id, name, sex, created_at;
};
// Newest first (by time, then by row id).
std::vector<HealthDismissal> list_health_dismissals(const std::string& db_path);

// A finding and the catalogue as JSON objects (the keys of the data API).
core::Json finding_json(const HealthFinding& f);
core::Json health_result_json(const HealthResult& r);

// ---------------------------------------------------------------- statistics

// Rounds to the nearest whole number, halves to even (72.5 gives 72).
double round_half_even(double v, int decimals = 0);

// The statistics of a tree database as the data API answers them (counts, averages with the number
// of people they rest on, top lists, birthday charts).
core::Json tree_statistics(const std::string& db_path);

}  // namespace genealogy_db
