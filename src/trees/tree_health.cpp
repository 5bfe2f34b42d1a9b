// trees/tree_health.cpp — the health check: date reading, event classes, the per-person, per-family
// and whole-tree rules, dismissals, and the finishing (dismissed pairs, order, limit).
#include "trees/tree_health.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace genealogy_db {

namespace {

// The cast to unsigned char keeps bytes at or above 0x80 from reaching std::isalnum as negative
// values, which the C library does not allow; the same cast is used before every other <cctype>
// call in this file.
bool is_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The ASCII words of a text (runs of letters and digits), lower-cased.
std::vector<std::string> words_of(std::string_view s) {
    // Collects lower-cased runs of letters and digits, and any other byte ends a run; for example
    // "Abt. 1850" gives {"abt", "1850"} and "B.C." gives {"b", "c"}.
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (is_alnum(c)) {
            cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    // A word that runs to the end of the text has no separator after it, so it is pushed here.
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Compares the upper-cased leading characters of s against prefix, which is not upper-cased itself
// and so must already be in capitals; for example "Sept" against "SEP" is true, and "Se" is false
// because it is shorter than the prefix.
bool starts_with_upper(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// An empty view counts as not all digits, so an empty day or year part is rejected.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------- reading dates

bool date_is_approximate(std::string_view date) {
    // Matches whole words only, so "Abt. 1850" and "circa 1700" count as approximate, while
    // "Calendar 1850" does not, because "calendar" is not the word "cal".
    static const std::unordered_set<std::string> approx = {
        "abt",     "about", "bef",       "before", "aft",        "after", "bet",
        "between", "est",   "estimated", "cal",    "calculated", "circa", "ca"};
    for (const auto& w : words_of(date)) {
        if (approx.count(w)) return true;
    }
    return false;
}

// Tokens are split on spaces, tabs, brackets and commas, with letters upper-cased and periods
// dropped, so "15 Mar 44 b.c." ends in the token "BC" and returns true; "44BC" stays one token
// that is neither BC nor BCE, so it returns false.
bool date_is_before_common_era(std::string_view date) {
    std::string token;
    // Reports whether the token just finished was an era marker and empties it for the next token.
    auto flush = [&] {
        bool bc = token == "BC" || token == "BCE";
        token.clear();
        return bc;
    };
    for (char c : date) {
        if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == ',') {
            if (flush()) return true;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            token += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (c != '.') {
            token += c;  // digits and other marks make the token something else
        }
    }
    // Checks the last token, which has no separator after it; this is how a trailing "BC" is
    // caught, as in "44 BC".
    return flush();
}

// Gives the year only when read_year finds one and the date is not marked BC, so BC dates never
// take part in the year comparisons below.
std::optional<int> report_year(std::string_view date) {
    auto y = read_year(date);
    if (!y || date_is_before_common_era(date)) return std::nullopt;
    return y;
}

namespace {
// Uses the Gregorian rule: 1900 is not a leap year, and 2000 and 2024 are.
bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// m must be 1 to 12 because it indexes the table directly; exact_day only calls it after it has
// matched a month.
int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}
}  // namespace

// Accepts only a bare "day month year" with exactly three whitespace-separated parts, for example
// "7 Sep 1852", which gives {1852, 9, 7}; "Abt 1852" or "ABT 7 SEP 1852" has the wrong number of
// parts and gives nullopt.
std::optional<CalendarDay> exact_day(std::string_view date) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (i < date.size()) {
        while (i < date.size() && space(date[i])) ++i;
        std::size_t start = i;
        while (i < date.size() && !space(date[i])) ++i;
        if (i > start) parts.push_back(date.substr(start, i - start));
    }
    // A qualifier, a missing day or a trailing era mark changes the part count, so such dates are
    // never treated as exact days.
    if (parts.size() != 3) return std::nullopt;
    const auto& d = parts[0];
    const auto& mon = parts[1];
    const auto& y = parts[2];
    // The day is limited to two digits and the year to three or four, and all of them are digits,
    // so the std::stoi calls below cannot throw or overflow.
    if (!all_digits(d) || d.size() > 2 || !all_digits(y) || y.size() < 3 || y.size() > 4) return std::nullopt;
    // The month must be letters only and at least three long, so "Sep", "SEPT" and "September" get
    // through but "9" or "Se" do not.
    if (mon.size() < 3 || !std::all_of(mon.begin(), mon.end(),
                                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 12> months = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    int month = 0;
    // Each month prefix is a distinct three-letter string, so at most one of them can match; the
    // lack of an early break therefore does not change the result.
    for (std::size_t m = 0; m < months.size(); ++m) {
        if (starts_with_upper(mon, months[m])) month = static_cast<int>(m) + 1;
    }
    // A word such as "Foo" passes the letters-only test but matches no month, and ends here.
    if (month == 0) return std::nullopt;
    CalendarDay out{std::stoi(std::string(y)), month, std::stoi(std::string(d))};
    // Drops impossible days after the month is known, for example "31 Apr 1850", or "29 Feb 1900",
    // since 1900 is not a leap year.
    if (out.day < 1 || out.day > days_in_month(out.year, out.month)) return std::nullopt;
    return out;
}

// Builds a std::chrono date from the fields and returns 0 for Monday through 6 for Sunday; for
// example, 1 January 2000 has C encoding 6 (Saturday), and (6 + 6) % 7 = 5.
int day_of_week(const CalendarDay& d) {
    using namespace std::chrono;
    sys_days days{year{d.year} / month{static_cast<unsigned>(d.month)} / day{static_cast<unsigned>(d.day)}};
    // weekday: 0 = Sunday; shift to 0 = Monday.
    unsigned wd = weekday{days}.c_encoding();
    // Adding 6 before the modulo turns Sunday's 0 into 6 and moves every other day down by one,
    // without going negative.
    return static_cast<int>((wd + 6) % 7);
}

// ---------------------------------------------------------------- event classes

EventClass classify_event(std::string_view tag_in, std::string_view descriptor, bool alternates) {
    // Called for every event of a tree: no allocation unless the descriptor says something.
    std::string_view tag_view = core::utf8::trim(tag_in);
    // A fixed zeroed buffer holds at most the first four tag characters in upper case, so looking
    // at the tag never allocates.
    char tag[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 4 && i < tag_view.size(); ++i) {
        tag[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag_view[i])));
    }
    // The view is as long as the trimmed tag up to four characters, so " birt " becomes "BIRT" and
    // a three-letter tag such as "chr" becomes "CHR".
    const std::string_view t(tag, std::min<std::size_t>(4, tag_view.size()));
    std::string_view desc_raw = core::utf8::trim(descriptor);
    // The descriptor is lower-cased only when it has content, so an empty descriptor costs no
    // allocation and can never equal one of the descriptor words below.
    std::string desc = desc_raw.empty() ? std::string() : core::utf8::ascii_lower(desc_raw);
    // Alternate records are tested before the tag, so a BIRT event whose descriptor reads
    // "alternate birth" becomes AltBirth, not Birth; the words are split only when the cheap
    // substring test finds "alt".
    if (alternates && desc.find("alt") != std::string::npos) {
        auto words = words_of(desc);
        // True when some word begins with "alt" and a different word equals one of the keys; "alt
        // birth" and "Birth (alternate)" match, but the single word "altbirth" does not, because
        // the key must be a separate word.
        auto alt_with = [&](std::initializer_list<std::string_view> keys) {
            for (std::size_t a = 0; a < words.size(); ++a) {
                if (words[a].rfind("alt", 0) != 0) continue;
                for (std::size_t k = 0; k < words.size(); ++k) {
                    if (k == a) continue;
                    for (auto key : keys) {
                        if (words[k] == key) return true;
                    }
                }
            }
            return false;
        };
        if (alt_with({"birth", "born"})) return EventClass::AltBirth;
        if (alt_with({"death", "died"})) return EventClass::AltDeath;
    }
    // A prefix test on the upper-cased tag, so "CHR" also matches longer tags that begin with
    // those letters, such as "CHRA".
    auto begins = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
    // The descriptor must equal the word exactly after trimming and lower-casing; "Birth record"
    // is not a birth.
    if (begins("BIRT") || desc == "birth") return EventClass::Birth;
    if (begins("DEAT") || desc == "death") return EventClass::Death;
    if (begins("BAPM") || begins("CHR") || desc == "baptism" || desc == "christening")
        return EventClass::Baptism;
    if (begins("BURI") || begins("CREM") || desc == "burial" || desc == "cremation")
        return EventClass::Burial;
    if (begins("MARR") || desc == "marriage") return EventClass::Marriage;
    // Any event whose tag starts with one of these prefixes is a dated life event, used only for
    // the future and outside-lifetime checks.
    for (std::string_view p : {"RESI", "OCCU", "CENS", "EDUC", "GRAD", "IMMI", "EMIG", "NATU", "MILI", "RETI",
                               "ORDN", "PROP", "ADOP"}) {
        if (begins(p)) return EventClass::Life;
    }
    // Any other tag, for example NOTE or an empty tag, with no matching descriptor falls here and
    // is ignored by the checker.
    return EventClass::None;
}

// ---------------------------------------------------------------- checks

const HealthCheckInfo HEALTH_CHECKS[16] = {
    {"future", "Dates in the future"},
    {"died_before_born", "Someone dying before they were born"},
    {"lifespan", "A life longer than anyone on record has lived"},
    {"rite_order", "A baptism before the birth, or a burial before the death"},
    {"conflicting", "Two different birth or death years for the same person"},
    {"marriage_impossible", "Marrying before being born, or after dying"},
    {"married_young", "Marrying very young"},
    {"child_impossible", "A child born before a parent, or after the mother died"},
    {"parent_age", "A parent very young or very old when a child was born"},
    {"outside_life", "Something recorded outside a person's lifetime"},
    {"duplicate", "The same person appearing twice"},
    {"cycle", "Someone listed as their own ancestor"},
    {"multi_parents", "A child attached to more than one set of parents"},
    {"spouse_sex", "A husband recorded female, or a wife recorded male"},
    {"marriage_overlap", "Married again while an earlier spouse was still living"},
    {"self_marriage", "Someone married to themselves"},
};

namespace {

// Appended to a finding's detail when any date it compares is approximate.
constexpr std::string_view SOFTENER = " One of these dates is only approximate, so this may be fine.";
// The years of tolerance allowed when either compared date is approximate; for example, a birth of
// "ABT 1850" and a baptism in 1848 pass, because 1848 is not below 1850 - 3 = 1847.
constexpr int APPROX_SLACK = 3;

// One usable year, together with whether its date text carried an approximation word.
struct Dated {
    int year = 0;
    bool approx = false;
};
using OptDated = std::optional<Dated>;

// Gives nullopt for dates with no readable year and for BC dates, so such events are skipped by
// every check.
std::optional<Dated> dated_of(std::string_view date) {
    auto y = report_year(date);
    if (!y) return std::nullopt;
    return Dated{*y, date_is_approximate(date)};
}

// Replaces the slot only when the new year is strictly earlier, so on a tie the first-read date,
// with its approximate flag, stays.
void keep_earliest(OptDated& slot, const Dated& d) {
    if (!slot || d.year < slot->year) slot = d;
}
// Replaces only on a strictly later year, so the first-read date wins ties.
void keep_latest(OptDated& slot, const Dated& d) {
    if (!slot || d.year > slot->year) slot = d;
}

// The vital years of one person: the earliest birth, baptism, burial and alternates, the latest
// death, and the dated life events in the order they were read.
struct Vitals {
    OptDated birth, death, baptism, burial, alt_birth, alt_death;
    std::vector<Dated> life;  // life events with a year, in order
    // A person with no vital year at all is skipped by person_checks, and so are their life
    // events.
    bool checked() const { return birth || death || baptism || burial || alt_birth || alt_death; }
};

// Null entries are skipped, so callers can pass a missing date as nullptr.
bool any_approx(std::initializer_list<const Dated*> ds) {
    for (const Dated* d : ds) {
        if (d && d->approx) return true;
    }
    return false;
}
int slack_of(std::initializer_list<const Dated*> ds) {
    return any_approx(ds) ? APPROX_SLACK : 0;
}
std::string soft_of(std::initializer_list<const Dated*> ds) {
    return any_approx(ds) ? std::string(SOFTENER) : std::string();
}

// Reduces a sex value to its first character in upper case, so " female" gives "F", "m" gives "M",
// and an empty or blank value gives "".
std::string first_letter_upper(std::string_view sex) {
    std::string_view t = core::utf8::trim(sex);
    if (t.empty()) return {};
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t[0]))));
}

std::string num(int v) {
    return std::to_string(v);
}

// Borrows the tree by reference, so the tree must outlive the checker; the constructor builds the
// id index and per-person vitals, and run() then appends findings from each check in a fixed
// order.
class Checker {
  public:
    Checker(const HealthTree& tree, int this_year) : tree_(tree), this_year_(this_year) {
        // Maps each person id to its position in tree.people; if an id appears twice, the later
        // position wins.
        for (std::size_t i = 0; i < tree.people.size(); ++i) index_[tree.people[i].id] = i;
        vitals_.resize(tree.people.size());
        for (std::size_t i = 0; i < tree.people.size(); ++i) {
            Vitals& v = vitals_[i];
            for (const auto& e : tree.people[i].events) {
                auto d = dated_of(e.date);
                if (!d) continue;
                switch (classify_event(e.tag, e.descriptor)) {
                    case EventClass::AltBirth:
                        keep_earliest(v.alt_birth, *d);
                        break;
                    case EventClass::AltDeath:
                        keep_earliest(v.alt_death, *d);
                        break;
                    case EventClass::Birth:
                        // Must run before keep_earliest, because it compares against the old
                        // earliest birth; births read at sequence 3 for 1852 and then 5 for 1850
                        // leave birth_order_ at 5, and a later tie at 1850 leaves it unchanged.
                        if (!v.birth || d->year < v.birth->year) birth_order_[i] = read_seq_;
                        keep_earliest(v.birth, *d);
                        break;
                    case EventClass::Death:
                        keep_latest(v.death, *d);
                        break;
                    case EventClass::Baptism:
                        keep_earliest(v.baptism, *d);
                        break;
                    case EventClass::Burial:
                        keep_earliest(v.burial, *d);
                        break;
                    case EventClass::Life:
                        v.life.push_back(*d);
                        break;
                    default:
                        break;
                }
                // Only events with a usable year reach this point, and the counter runs across all
                // people, so birth_order_ ranks people by where their earliest birth was read in
                // the whole event list.
                ++read_seq_;
            }
        }
    }

    // The order of these calls is the order of the findings, which finish_health_findings keeps
    // for ties because its sort is stable; out_ is moved out, so run is meant to be called once.
    std::vector<HealthFinding> run() {
        for (std::size_t i = 0; i < tree_.people.size(); ++i) person_checks(i);
        for (const auto& f : tree_.families) family_checks(f);
        cycle_check();
        duplicate_check();
        multi_parent_check();
        spouse_checks();
        overlap_check();
        return std::move(out_);
    }

  private:
    // Returns null for an absent id or an id that is not a person in this tree; vitals() below
    // uses the same index, so the two are null together.
    const HealthPerson* person(std::optional<std::int64_t> id) const {
        if (!id) return nullptr;
        auto it = index_.find(*id);
        return it == index_.end() ? nullptr : &tree_.people[it->second];
    }
    const Vitals* vitals(std::optional<std::int64_t> id) const {
        if (!id) return nullptr;
        auto it = index_.find(*id);
        return it == index_.end() ? nullptr : &vitals_[it->second];
    }
    static std::string who(const HealthPerson& p) { return p.name.empty() ? "this person" : p.name; }

    // Fills a finding for p, using "(unnamed)" for an empty name and the upper-cased first letter
    // of the sex.
    void add(const HealthPerson& p, std::string_view check, std::string_view severity, std::string issue,
             std::string detail) {
        out_.push_back({p.id, p.name.empty() ? "(unnamed)" : p.name, first_letter_upper(p.sex),
                        std::move(issue), std::move(detail), std::string(severity), std::string(check)});
    }

    void person_checks(std::size_t i) {
        const HealthPerson& p = tree_.people[i];
        const Vitals& v = vitals_[i];
        if (!v.checked()) return;
        const Dated* b = v.birth ? &*v.birth : nullptr;
        const Dated* d = v.death ? &*v.death : nullptr;
        // The future checks compare years with this_year_ and allow no slack for approximate
        // dates.
        if (b && b->year > this_year_) {
            add(p, "future", "high", "Birth date is in the future",
                "Recorded as born in " + num(b->year) + ".");
        }
        if (d && d->year > this_year_) {
            add(p, "future", "high", "Death date is in the future",
                "Recorded as having died in " + num(d->year) + ".");
        }
        if (b && d) {
            // For example, a birth of 1850 and a death of 1845: the span is -5, which is reported
            // whether the dates are exact (-5 < 0) or approximate (-5 < -3).
            int span = d->year - b->year;
            std::string soft = soft_of({b, d});
            std::string years = num(b->year) + "\u2013" + num(d->year);
            // Only the died-before-born test is widened by slack; the two lifespan bands use the
            // raw span.
            if (span < -slack_of({b, d})) {
                add(p, "died_before_born", "high", "Died before being born",
                    "Born " + num(b->year) + " but died " + num(d->year) +
                        " \u2014 one of the two dates is wrong." + soft);
            } else if (span > MAX_PROVEN_LIFESPAN) {
                add(p, "lifespan", "high", "Longer life than anyone on record",
                    num(span) + " years (" + years + "). No human lifespan longer than " +
                        num(MAX_PROVEN_LIFESPAN) +
                        " has ever been proven, so one of these dates is almost certainly wrong \u2014 often "
                        "two "
                        "people merged into one.");
            } else if (span > 110) {
                // This medium band covers spans from 111 up to MAX_PROVEN_LIFESPAN, because longer
                // spans are caught by the high branch first.
                add(p, "lifespan", "medium", "Unusually long life",
                    num(span) + " years (" + years +
                        ") \u2014 possible, but worth double-checking both dates." + soft);
            }
        }
        // A baptism is reported only when it falls more than the slack before the earliest birth.
        if (v.baptism && b && v.baptism->year < b->year - slack_of({&*v.baptism, b})) {
            add(p, "rite_order", "high", "Baptised before being born",
                "Baptised " + num(v.baptism->year) + " but born " + num(b->year) +
                    ". Often the baptism belongs to an older child of the same name." +
                    soft_of({&*v.baptism, b}));
        }
        if (v.burial && d) {
            const Dated* bu = &*v.burial;
            int slack = slack_of({bu, d});
            // A burial may follow the death by up to one year plus the slack; with exact dates, a
            // death in 1900 and a burial in 1901 pass, and a burial in 1902 is reported.
            if (bu->year < d->year - slack) {
                add(p, "rite_order", "high", "Buried before dying",
                    "Buried " + num(bu->year) + " but died " + num(d->year) +
                        " \u2014 one of the two dates is wrong." + soft_of({bu, d}));
            } else if (bu->year > d->year + 1 + slack) {
                add(p, "rite_order", "medium", "Buried long after dying",
                    "Died " + num(d->year) + ", buried " + num(bu->year) +
                        ". It happens (a body brought home, a reburial), but it is worth checking." +
                        soft_of({bu, d}));
            }
        }
        // Any difference between the main and alternate year is reported, even one year, because
        // no slack applies here; approximation only adds the softer wording.
        auto conflicting = [&](const Dated* main, const OptDated& alt, std::string_view label) {
            if (!main || !alt || alt->year == main->year) return;
            std::string l(label);
            add(p, "conflicting", "medium", "Two different " + l + " years are recorded",
                "The " + l + " is recorded as " + num(main->year) + ", and a second " + l +
                    " date in the tree says " + num(alt->year) +
                    ". Both were kept, so it is worth deciding which record you trust." +
                    soft_of({main, &*alt}));
        };
        conflicting(b, v.alt_birth, "birth");
        conflicting(d, v.alt_death, "death");
        // Each dated life event is tested on its own, so one event can give up to three findings,
        // and the future test does not need a birth or a death.
        for (const Dated& e : v.life) {
            if (e.year > this_year_) {
                add(p, "future", "high", "This date is in the future",
                    "An event is recorded in " + num(e.year) +
                        ", which has not happened yet. Usually a typing slip in the year.");
            }
            if (b && e.year < b->year - slack_of({&e, b})) {
                add(p, "outside_life", "medium", "Something happened before they were born",
                    "An event is recorded in " + num(e.year) + ", but " + who(p) + " was born in " +
                        num(b->year) + "." + soft_of({&e, b}));
            }
            if (d && e.year > d->year + slack_of({&e, d})) {
                add(p, "outside_life", "medium", "Something happened after they died",
                    "An event is recorded in " + num(e.year) + ", but " + who(p) + " died in " +
                        num(d->year) + "." + soft_of({&e, d}));
            }
        }
    }

    // Returns the earliest dated marriage event of the family, or nullopt when none has a usable
    // year.
    static OptDated marriage_of(const HealthFamily& f) {
        OptDated m;
        for (const auto& e : f.events) {
            if (classify_event(e.tag, e.descriptor) != EventClass::Marriage) continue;
            if (auto d = dated_of(e.date)) keep_earliest(m, *d);
        }
        return m;
    }

    void family_checks(const HealthFamily& f) {
        if (OptDated m = marriage_of(f)) {
            auto spouse = [&](std::optional<std::int64_t> id, std::string_view pronoun) {
                const HealthPerson* p = person(id);
                if (!p) return;
                // It can be dereferenced safely because person(id) was found, and vitals() uses
                // the same index.
                const Vitals& v = *vitals(id);
                const Dated* md = &*m;
                if (v.birth) {
                    const Dated* b = &*v.birth;
                    // Ages from 0 to 12 are reported as married young; a negative age within the
                    // slack falls through both branches, so a birth of "ABT 1850" and a marriage
                    // in 1848 give nothing.
                    int age = m->year - b->year;
                    if (m->year < b->year - slack_of({md, b})) {
                        add(*p, "marriage_impossible", "high", "Married before being born",
                            "Marriage recorded in " + num(m->year) + " but " + std::string(pronoun) +
                                " was born in " + num(b->year) + "." + soft_of({md, b}));
                    } else if (age >= 0 && age < 13) {
                        add(*p, "married_young", "high", "Married very young",
                            "About " + num(age) + " years old at the " + num(m->year) +
                                " marriage \u2014 check both dates." + soft_of({md, b}));
                    }
                }
                // Compares with the spouse's latest death year, widened by slack when either date
                // is approximate.
                if (v.death && m->year > v.death->year + slack_of({md, &*v.death})) {
                    add(*p, "marriage_impossible", "high", "Married after they died",
                        "A marriage is recorded in " + num(m->year) + ", but " + std::string(pronoun) +
                            " died in " + num(v.death->year) +
                            ". Usually the marriage belongs to a relative of the same name." +
                            soft_of({md, &*v.death}));
                }
            };
            spouse(f.husband, "he");
            spouse(f.wife, "she");
        }
        // Children not in the tree or without a birth year are skipped; mothers are checked with
        // an age bound of 50 and no grace, and fathers with 75 and one year of grace.
        for (std::int64_t child_id : f.children) {
            const HealthPerson* child = person(child_id);
            if (!child) continue;
            const Vitals& cv = *vitals(child_id);
            if (!cv.birth) continue;
            parent_checks(*child, *cv.birth, f.wife, "Mother", 50, 0);
            parent_checks(*child, *cv.birth, f.husband, "Father", 75, 1);
        }
    }

    // Age bands for each parent: below minus the slack, the child is impossible; 0 to 12 is very
    // young; above upper + 10 is very old; above upper is unusually old. For a mother (upper 50),
    // age 55 is medium and 61 is high.
    void parent_checks(const HealthPerson& child, const Dated& k, std::optional<std::int64_t> parent_id,
                       std::string_view Role, int upper, int grace) {
        const HealthPerson* parent = person(parent_id);
        if (!parent) return;
        const Vitals& pv = *vitals(parent_id);
        // The lower-case role is used in the middle of sentences and the given capitalised Role in
        // titles.
        std::string role = core::utf8::ascii_lower(Role);
        std::string R(Role);
        if (pv.birth) {
            const Dated* pb = &*pv.birth;
            int age = k.year - pb->year;
            std::string soft = soft_of({&k, pb});
            std::string at = "About " + num(age) + " at the birth of " + who(child) + " in " + num(k.year);
            if (age < -slack_of({&k, pb})) {
                add(child, "child_impossible", "high", "Born before the " + role,
                    "Child born " + num(k.year) + ", " + role + " born " + num(pb->year) + "." + soft);
            } else if (age >= 0 && age < 13) {
                add(*parent, "parent_age", "high", R + " was very young", at + "." + soft);
            } else if (age > upper + 10) {
                add(*parent, "parent_age", "high", R + " was very old",
                    at +
                        " \u2014 often a sign the child belongs to a different couple, or to a same-named "
                        "son or "
                        "daughter." +
                        soft);
            } else if (age > upper) {
                add(*parent, "parent_age", "medium", R + " was unusually old",
                    at + ". It happens, but it is worth a look." + soft);
            }
        }
        // grace lets a father's death fall one year before the child's birth; a father who died in
        // 1900 with a child born in 1901 is not reported, and a child born in 1902 is.
        if (pv.death && k.year > pv.death->year + grace + slack_of({&k, &*pv.death})) {
            add(child, "child_impossible", "high", "Born after the " + role + " died",
                "Child born " + num(k.year) + "; the " + role + " died in " + num(pv.death->year) + "." +
                    soft_of({&k, &*pv.death}));
        }
    }

    // People on a loop of the child-to-parent graph (strongly connected components of more than one
    // person, or a person who is their own parent), found without recursion.
    void cycle_check() {
        // Builds an edge from each child to each of its parents by tree position; a parent who is
        // also the child is marked separately, because a one-person component is otherwise not
        // counted.
        const std::size_t n = tree_.people.size();
        std::vector<std::vector<std::size_t>> parents(n);
        std::vector<bool> self_loop(n, false);
        for (const auto& f : tree_.families) {
            for (std::int64_t c : f.children) {
                auto ci = index_.find(c);
                if (ci == index_.end()) continue;
                for (auto pid : {f.husband, f.wife}) {
                    if (!pid) continue;
                    auto pi = index_.find(*pid);
                    if (pi == index_.end()) continue;
                    parents[ci->second].push_back(pi->second);
                    if (pi->second == ci->second) self_loop[ci->second] = true;
                }
            }
        }
        // Tarjan's algorithm, iterative.
        constexpr std::size_t UNSEEN = static_cast<std::size_t>(-1);
        // idx is the visit number, and low is the smallest visit number reachable through nodes
        // still on the stack.
        std::vector<std::size_t> idx(n, UNSEEN), low(n, 0);
        std::vector<bool> on_stack(n, false), in_cycle(n, false);
        std::vector<std::size_t> stack;
        // Each frame holds a node and the index of its next parent edge, standing in for a
        // recursive call.
        std::vector<std::pair<std::size_t, std::size_t>> call;  // node, next edge
        std::size_t counter = 0;
        for (std::size_t s = 0; s < n; ++s) {
            if (idx[s] != UNSEEN) continue;
            call.emplace_back(s, 0);
            while (!call.empty()) {
                // v and e are bound to the last frame; e is advanced before any emplace_back,
                // which may reallocate call, and the loop continues at once, so the bindings are
                // taken again before they are used.
                auto& [v, e] = call.back();
                // A frame with e still 0 and an unvisited node is being entered for the first time
                // and gets its visit number.
                if (e == 0 && idx[v] == UNSEEN) {
                    idx[v] = low[v] = counter++;
                    stack.push_back(v);
                    on_stack[v] = true;
                }
                if (e < parents[v].size()) {
                    std::size_t w = parents[v][e++];
                    if (idx[w] == UNSEEN) {
                        call.emplace_back(w, 0);
                    } else if (on_stack[w]) {
                        // A parent still on the stack belongs to the current search path, so its
                        // visit number can lower this node's low value.
                        low[v] = std::min(low[v], idx[w]);
                    }
                    continue;
                }
                // When low equals idx, v is the root of a strongly connected component, and every
                // node above it on the stack belongs to that component.
                if (low[v] == idx[v]) {
                    std::vector<std::size_t> comp;
                    std::size_t w;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        on_stack[w] = false;
                        comp.push_back(w);
                    } while (w != v);
                    // Only components of two or more people count as loops here; self-parenting is
                    // covered by self_loop.
                    if (comp.size() > 1) {
                        for (auto c : comp) in_cycle[c] = true;
                    }
                }
                // v refers into the frame that is about to be popped, so its value is copied
                // first.
                std::size_t done = v;
                call.pop_back();
                // Passes the finished node's low value up to its caller, as a recursive return
                // would.
                if (!call.empty()) low[call.back().first] = std::min(low[call.back().first], low[done]);
            }
        }
        // Each person on any loop gets one finding, however many loops pass through them.
        for (std::size_t i = 0; i < n; ++i) {
            if (in_cycle[i] || self_loop[i]) {
                add(tree_.people[i], "cycle", "high", "Listed as their own ancestor",
                    "Following this person's parents upwards leads back to them. Two different people have "
                    "almost "
                    "certainly been merged, or a child is attached to the wrong family.");
            }
        }
    }

    // Only named people with a birth year take part; for example, "John Smith" and " JOHN SMITH "
    // both born in 1850 form one group and give one finding of "2 people".
    void duplicate_check() {
        // Group by (name without case, birth year); the first member is the one whose birth year was
        // read first.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < tree_.people.size(); ++i) {
            if (vitals_[i].birth && !tree_.people[i].name.empty()) order.push_back(i);
        }
        // Sorting by the read sequence of each person's earliest birth makes the first member of
        // each group, and the order in which groups are reported, follow the event reading order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return birth_order_[a] < birth_order_[b]; });
        std::map<std::pair<std::string, int>, std::vector<std::size_t>> groups;
        std::vector<std::pair<std::string, int>> keys;
        for (std::size_t i : order) {
            // The key uses the trimmed, case-folded name, while the message shows the first
            // member's name as stored.
            std::pair<std::string, int> key{core::utf8::casefold(core::utf8::trim(tree_.people[i].name)),
                                            vitals_[i].birth->year};
            auto& g = groups[key];
            // Remembers groups in the order they first appear, because the std::map would
            // otherwise give them in key order.
            if (g.empty()) keys.push_back(key);
            g.push_back(i);
        }
        for (const auto& key : keys) {
            const auto& g = groups[key];
            if (g.size() < 2) continue;
            const HealthPerson& first = tree_.people[g.front()];
            add(first, "duplicate", "medium", "Possibly the same person twice",
                num(static_cast<int>(g.size())) + " people in the tree are called " + first.name +
                    " and born in " + num(key.second) +
                    ". Families did reuse names, so check before merging.");
        }
    }

    // A set of family ids per child means a family that lists the same child twice still counts as
    // one.
    void multi_parent_check() {
        std::unordered_map<std::int64_t, std::unordered_set<std::int64_t>> families_of;
        for (const auto& f : tree_.families) {
            for (auto c : f.children) families_of[c].insert(f.id);
        }
        for (const auto& p : tree_.people) {
            auto it = families_of.find(p.id);
            if (it == families_of.end() || it->second.size() < 2) continue;
            add(p, "multi_parents", "medium", "Attached to more than one set of parents",
                who(p) + " is listed as a child in " + num(static_cast<int>(it->second.size())) +
                    " different families. Usually a duplicate import or a merge; sometimes an adoption or "
                    "step-family.");
        }
    }

    // Only the first letter of the sex is compared, so a blank or unknown sex is never flagged;
    // the self-marriage test compares pointers, which means the same id is in both spouse slots.
    void spouse_checks() {
        for (const auto& f : tree_.families) {
            const HealthPerson* h = person(f.husband);
            const HealthPerson* w = person(f.wife);
            if (h && first_letter_upper(h->sex) == "F") {
                add(*h, "spouse_sex", "medium", "Recorded as a husband but marked female",
                    who(*h) +
                        " is the husband of a marriage but is recorded as female \u2014 the two spouses may "
                        "be "
                        "swapped, or the sex mis-entered.");
            }
            if (w && first_letter_upper(w->sex) == "M") {
                add(*w, "spouse_sex", "medium", "Recorded as a wife but marked male",
                    who(*w) +
                        " is the wife of a marriage but is recorded as male \u2014 the two spouses may be "
                        "swapped, "
                        "or the sex mis-entered.");
            }
            if (h && w && h == w) {
                add(*h, "self_marriage", "high", "Married to themselves",
                    "This person is recorded as both the husband and the wife of one marriage \u2014 almost "
                    "always "
                    "two records merged, or a family linked to the wrong person.");
            }
        }
    }

    // Collects each person's dated marriages with the other spouse, sorts them by year, and
    // reports the first later marriage that falls strictly after an earlier one and strictly
    // before that earlier spouse's death; each person gets at most one finding. Marrying A in 1870
    // (A dies in 1900) and B in 1880 is reported.
    void overlap_check() {
        struct Marriage {
            int year;
            std::optional<std::int64_t> spouse;
        };
        std::unordered_map<std::int64_t, std::vector<Marriage>> marriages;
        std::vector<std::int64_t> seen_order;
        for (const auto& f : tree_.families) {
            OptDated m = marriage_of(f);
            if (!m) continue;
            auto note = [&](std::optional<std::int64_t> self, std::optional<std::int64_t> other) {
                // A spouse id that is missing or not a person in the tree records nothing; the
                // other spouse may still be a null id, which then has no death year.
                if (!self || !person(self)) return;
                auto& list = marriages[*self];
                if (list.empty()) seen_order.push_back(*self);
                list.push_back({m->year, other});
            };
            note(f.husband, f.wife);
            note(f.wife, f.husband);
        }
        for (const auto& p : tree_.people) {
            auto it = marriages.find(p.id);
            if (it == marriages.end() || it->second.size() < 2) continue;
            // The list is copied so sorting does not change the map; stable_sort keeps marriages
            // of the same year in family order.
            auto list = it->second;
            std::stable_sort(list.begin(), list.end(),
                             [](const Marriage& a, const Marriage& b) { return a.year < b.year; });
            bool reported = false;
            for (std::size_t i = 0; i < list.size() && !reported; ++i) {
                const Vitals* sv = vitals(list[i].spouse);
                if (!sv || !sv->death) continue;
                int d = sv->death->year;
                for (std::size_t j = i + 1; j < list.size(); ++j) {
                    // Both comparisons are strict, so a remarriage in the same year as the earlier
                    // marriage, or in the spouse's death year, is not reported.
                    if (list[j].year > list[i].year && list[j].year < d) {
                        add(p, "marriage_overlap", "medium",
                            "Married again while an earlier spouse was still living",
                            who(p) + " married in " + num(list[i].year) + " and again in " +
                                num(list[j].year) + ", but that earlier spouse did not die until " + num(d) +
                                ". A divorce may simply be unrecorded, or a child is linked to the wrong "
                                "marriage.");
                        reported = true;
                        break;
                    }
                }
            }
        }
    }

    // Borrowed, not owned.
    const HealthTree& tree_;
    int this_year_;
    std::unordered_map<std::int64_t, std::size_t> index_;
    // Parallel to tree_.people and indexed by the same positions as index_.
    std::vector<Vitals> vitals_;
    // Only people with at least one dated birth event have an entry, which is exactly the set
    // duplicate_check sorts.
    std::unordered_map<std::size_t, std::size_t> birth_order_;
    // The running count of dated events read across the whole tree.
    std::size_t read_seq_ = 0;
    std::vector<HealthFinding> out_;
};

// Truncates the clock's current time to a day and takes its calendar year.
int current_utc_year() {
    using namespace std::chrono;
    auto days = floor<std::chrono::days>(core::clock().now());
    return static_cast<int>(year_month_day{days}.year());
}

}  // namespace

// The year is a parameter, so callers decide which year counts as the present for the future
// checks.
std::vector<HealthFinding> find_health_issues(const HealthTree& tree, int this_year) {
    return Checker(tree, this_year).run();
}

// Removes findings whose (person id, check id) pair is dismissed and counts them before any limit
// applies; then sorts high severity first, then by name and issue, and keeps at least one finding,
// so a limit of 0 still returns one when any remain.
HealthResult finish_health_findings(std::vector<HealthFinding> findings,
                                    const std::set<std::pair<std::int64_t, std::string>>& dismissed,
                                    std::size_t limit) {
    HealthResult r;
    for (auto& f : findings) {
        if (dismissed.count({f.person_id, f.check})) {
            ++r.dismissed;
        } else {
            r.findings.push_back(std::move(f));
        }
    }
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const HealthFinding& a, const HealthFinding& b) {
                         // Only "high" gets its own rank; every other severity sorts together and
                         // is then ordered by name.
                         bool ah = a.severity == "high", bh = b.severity == "high";
                         if (ah != bh) return ah;
                         // Equal name and issue keep the checker's order, because the sort is
                         // stable.
                         if (a.name != b.name) return a.name < b.name;
                         return a.issue < b.issue;
                     });
    r.findings.resize(std::min(r.findings.size(), std::max<std::size_t>(limit, 1)));
    return r;
}

HealthTree load_health_tree(const std::string& db_path, bool undated_events) {
    // The lambda builds the tree from the connection that read_tree passes it: people, then their
    // names, families, children and events, with the position maps used to attach rows to their
    // owners.
    return read_tree(db_path, [undated_events](sqlite::Connection& conn) {
        HealthTree t;
        std::unordered_map<std::int64_t, std::size_t> people, families;
        {
            auto st = conn.prepare("SELECT id, sex FROM individual ORDER BY id");
            while (st.step()) {
                people[st.int64(0)] = t.people.size();
                t.people.push_back({st.int64(0), {}, st.text(1), {}});
            }
        }
        {
            // The primary display name: the primary row first, then the lowest id.
            auto st = conn.prepare(
                "SELECT ind_id, name_display FROM individual_name ORDER BY ind_id, is_primary DESC, id");
            // Rows arrive grouped by ind_id with the chosen name first, so each later row for the
            // same id is skipped.
            std::int64_t last = -1;
            while (st.step()) {
                std::int64_t id = st.int64(0);
                if (id == last) continue;
                last = id;
                auto it = people.find(id);
                // Names for ids with no individual row are ignored.
                if (it != people.end()) t.people[it->second].name = core::utf8::trimmed(st.text(1));
            }
        }
        {
            auto st = conn.prepare("SELECT id, husb_id, wife_id FROM family ORDER BY id");
            while (st.step()) {
                families[st.int64(0)] = t.families.size();
                // The husband and wife columns are read as optional, so a NULL becomes an empty
                // slot.
                t.families.push_back({st.int64(0), st.opt_int64(1), st.opt_int64(2), {}, {}});
            }
        }
        {
            auto st =
                conn.prepare("SELECT fam_id, ind_id FROM family_child ORDER BY fam_id, child_order, rowid");
            // Children keep their stored child_order; rows for families not loaded are dropped.
            while (st.step()) {
                auto it = families.find(st.int64(0));
                if (it != families.end()) t.families[it->second].children.push_back(st.int64(1));
            }
        }
        {
            // Without undated_events, rows with a NULL or empty date are filtered out in SQL; with
            // it, they are loaded, but the checker skips them because they have no readable year.
            auto st = undated_events
                          ? conn.prepare(
                                "SELECT owner_type, owner_id, tag, descriptor, date_original FROM event "
                                "ORDER BY id")
                          : conn.prepare(
                                "SELECT owner_type, owner_id, tag, descriptor, date_original FROM event "
                                "WHERE date_original IS NOT NULL AND date_original <> '' ORDER BY id");
            while (st.step()) {
                std::string type = st.text(0);
                HealthEvent e{st.text(2), st.text(3), st.text(4)};
                // Only INDI and FAM owners are kept; events of any other owner type, or of unknown
                // owners, are dropped.
                if (type == "INDI") {
                    auto it = people.find(st.int64(1));
                    if (it != people.end()) t.people[it->second].events.push_back(std::move(e));
                } else if (type == "FAM") {
                    auto it = families.find(st.int64(1));
                    if (it != families.end()) t.families[it->second].events.push_back(std::move(e));
                }
            }
        }
        return t;
    });
}

namespace {
// Reads every dismissed (person id, check id) pair into a set for quick lookup.
std::set<std::pair<std::int64_t, std::string>> dismissed_pairs(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) {
        std::set<std::pair<std::int64_t, std::string>> out;
        auto st = conn.prepare("SELECT individual_id, check_id FROM health_dismissal");
        while (st.step()) out.emplace(st.int64(0), st.text(1));
        return out;
    });
}
}  // namespace

// Loads the tree with load_health_tree's default for undated events, and reads the dismissals in a
// second, separate read.
HealthResult health_check(const std::string& db_path, std::size_t limit) {
    HealthTree tree = load_health_tree(db_path);
    return finish_health_findings(find_health_issues(tree, current_utc_year()), dismissed_pairs(db_path),
                                  limit);
}

// ON CONFLICT DO NOTHING makes a repeated dismissal a no-op and keeps the first created_at.
void dismiss_health_issue(const std::string& db_path, std::int64_t person_id, std::string_view check_id) {
    write_tree(db_path, [&](sqlite::Connection& conn) {
        conn.run(
            "INSERT INTO health_dismissal (individual_id, check_id, created_at) VALUES (?, ?, ?) "
            "ON CONFLICT (individual_id, check_id) DO NOTHING",
            person_id, check_id, core::utc_text_now());
        return 0;
    });
}

// Deleting a pair that was never dismissed changes nothing.
void undismiss_health_issue(const std::string& db_path, std::int64_t person_id, std::string_view check_id) {
    write_tree(db_path, [&](sqlite::Connection& conn) {
        conn.run("DELETE FROM health_dismissal WHERE individual_id = ? AND check_id = ?", person_id,
                 check_id);
        return 0;
    });
}

// Newest dismissals come first; the LEFT JOIN keeps dismissals whose person row no longer exists,
// and for them, or when no name is found, the name is shown as "(unnamed)".
std::vector<HealthDismissal> list_health_dismissals(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) {
        std::vector<HealthDismissal> out;
        auto st = conn.prepare(
            "SELECT d.individual_id, d.check_id, d.created_at, i.sex, "
            "(SELECT name_display FROM individual_name n WHERE n.ind_id = d.individual_id "
            " ORDER BY is_primary DESC, id LIMIT 1) "
            "FROM health_dismissal d LEFT JOIN individual i ON i.id = d.individual_id "
            "ORDER BY d.created_at DESC, d.id DESC");
        while (st.step()) {
            std::string name = core::utf8::trimmed(st.text(4));
            out.push_back({st.int64(0), st.text(1), name.empty() ? "(unnamed)" : name,
                           first_letter_upper(st.text(3)), st.text(2)});
        }
        return out;
    });
}

// The JSON keys mirror the finding's fields one for one.
core::Json finding_json(const HealthFinding& f) {
    return {{"person_id", f.person_id}, {"name", f.name},         {"sex", f.sex},    {"issue", f.issue},
            {"detail", f.detail},       {"severity", f.severity}, {"check", f.check}};
}

// The whole HEALTH_CHECKS catalogue is always included, whether or not any finding uses it,
// together with the findings and the dismissed count.
core::Json health_result_json(const HealthResult& r) {
    core::Json findings = core::Json::array();
    for (const auto& f : r.findings) findings.push_back(finding_json(f));
    core::Json checks = core::Json::array();
    for (const auto& c : HEALTH_CHECKS) checks.push_back({{"id", c.id}, {"label", c.label}});
    return {{"findings", findings}, {"dismissed", r.dismissed}, {"checks", checks}};
}

// Scales the value, rounds to an integer with halves going to even, and scales back; for example
// 72.5 at 0 decimals gives 72, 73.5 gives 74, and 0.125 at 2 decimals gives 0.12.
double round_half_even(double v, int decimals) {
    double scale = std::pow(10.0, decimals);
    double x = v * scale;
    // Values such as 72.5 must be exact halves to go to even; take away float noise first.
    double r = std::nearbyint(x);  // the default rounding mode rounds halves to even
    // Any value within 1e-9 of a half is treated as an exact half; 2.675 * 100 comes out just
    // below 267.5, and this branch moves it to the even 268, giving 2.68.
    if (std::fabs(std::fabs(x - std::trunc(x)) - 0.5) < 1e-9) {
        double lower = std::floor(x);
        // std::floor also works for negatives: -2.5 has lower -3, which is odd, so the result is
        // -2.
        r = std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
    }
    return r / scale;
}

}  // namespace genealogy_db
