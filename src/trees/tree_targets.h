// trees/tree_targets.h — whom to research next: every person is scored for brick-wall signals (no
// parents recorded, a missing partner, conflicting dates, someone who vanishes from the records,
// a well-connected person with almost no facts), the suggestions are ordered outward from the
// tree's main person in rings of family links, and each is named by its relationship to the main
// person in plain English. Also the main person, the bookmarks and the people hidden from the
// suggestions (kept in the tree's `general` settings). Deterministic and local.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "trees/tree_db.h"
#include "trees/tree_health.h"

namespace genealogy_db {

inline constexpr std::string_view BRICK_WALL_CRITERIA[7] = {
    "missing_parents",   "missing_spouse", "missing_children", "missing_events",
    "conflicting_facts", "disappears",     "few_facts"};
inline constexpr std::string_view ORDINANCE_CRITERION = "missing_lds_ordinances";

inline constexpr std::string_view UNKNOWN_PERSON_MESSAGE = "That person is not in this family tree.";
inline constexpr std::string_view UNKNOWN_MEDIA_MESSAGE =
    "That photo or document is not in this family tree.";

// Formats the record-reading helper can read, and how far from the main person record
// suggestions look by default.
inline constexpr std::string_view READABLE_RECORD_FORMATS[] = {"bmp", "gif", "jpg",  "jpeg", "pdf",
                                                               "png", "tif", "tiff", "webp"};
inline constexpr int RECORD_CIRCLE_LINKS = 2;

// An unknown media id where one is required.
class MediaNotFound : public TreeDbError {
  public:
    using TreeDbError::TreeDbError;
};

// ---------------------------------------------------------------- relationship words

// "1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", ...
std::string ordinal(int n);
// Generation g up (1 = parent): "father", "grandmother", "great-grandparent", "2nd great-grandfather".
std::string ancestor_term(int generations, std::string_view sex);
// The kinship term for h steps up from the main person and o steps up from the relative to their
// closest common ancestor ("sister", "great-uncle", "1st cousin once removed"); sex is the
// relative's recorded sex.
std::string kinship_term(int h, int o, std::string_view sex);

// ---------------------------------------------------------------- signals

struct BrickWallSignals {
    int score = 0;
    std::vector<std::pair<std::string, std::string>> reasons;  // reason, criterion
    // The criteria that fired, once each, in criteria order.
    std::vector<std::string> signals() const;
};

// The year of a date for these signals: the first whole number from 1500 to 2099 in its text.
std::optional<int> signal_year(std::string_view date);

// The signals of every person of a tree, built from the whole tree in one pass.
class TargetScorer {
  public:
    explicit TargetScorer(const HealthTree& tree);
    // Signals of one person (by index in tree.people) for a set of criteria (ids; the ordinance
    // criterion only when listed).
    // Without reasons only the score is worked out (the ranking of a whole tree).
    BrickWallSignals signals(std::size_t person, const std::vector<std::string>& criteria,
                             bool with_reasons = true) const;
    bool considered(std::size_t person) const;  // has an event, or is connected

    struct Aggregate {
        std::vector<std::pair<std::string, std::optional<int>>> events;
        std::optional<int> birth, death, last;
        std::vector<int> recorded_births;
        bool has_parents = false, spouse = false, lone_parent = false, has_marriage = false;
        int children = 0;
        std::vector<std::int64_t> partners;
        bool connected() const { return spouse || children > 0 || has_parents; }
    };
    const Aggregate& aggregate(std::size_t person) const { return agg_[person]; }

  private:
    std::vector<Aggregate> agg_;
};

// The criteria a user asked for: known ids only; empty gives all seven.
std::vector<std::string> normalise_criteria(const std::vector<std::string>& asked);

// ---------------------------------------------------------------- suggestions

struct TargetQuery {
    std::size_t limit = 6;
    std::vector<std::string> criteria;  // empty = all seven
    std::optional<int> within_links;    // with a main person: only people at most this many links away
    std::optional<std::int64_t> home;   // overrides the tree's main person (command line)
};

// The ranked brick-wall suggestions as the data API answers them.
core::Json suggest_research_targets(const std::string& db_path, const TargetQuery& query = {});

// The criteria ids that apply to one person (all seven, plus the ordinance one when asked).
std::vector<std::string> person_brick_wall_signals(const std::string& db_path, std::int64_t person,
                                                   bool include_ordinances = false);

// `brick_walls` (reason, signal), `issues` (the person's health findings) and `score`; a person
// absent from the tree gives empty lists and score 0.
core::Json person_research_issues(const std::string& db_path, std::int64_t person,
                                  const std::vector<std::string>& criteria = {});

// ---------------------------------------------------------------- records worth reading

// Media ids with a saved answer of the record-reading helper ("read-record").
std::vector<std::int64_t> read_media_ids(const std::string& db_path);

// People whose photos or documents on this computer have not been read yet: `records`,
// `outside_count` (people held back outside the circle) and `scope` ("circle" or "all").
core::Json suggest_record_reads(const std::string& db_path, std::size_t limit = 6,
                                std::string_view scope = "circle");

// Hidden records: `id`, `title`. Hiding checks every id first (MediaNotFound, nothing written).
core::Json list_excluded_record_media(const std::string& db_path);
core::Json exclude_record_media(const std::string& db_path, const std::vector<std::int64_t>& ids);
core::Json include_record_media(const std::string& db_path, std::int64_t id);

// ---------------------------------------------------------------- main person, bookmarks, hiding

// Lists of ids in `general`: whole numbers and digit strings are kept; anything unreadable gives
// an empty list.
std::vector<std::int64_t> read_id_list(const std::optional<std::string>& json_text);

// `id`, `name`, `lifespan`, or null when there is no (valid) main person.
core::Json get_home_person(const std::string& db_path);
// Throws PersonNotFound with UNKNOWN_PERSON_MESSAGE for someone not in the tree.
core::Json set_home_person(const std::string& db_path, std::int64_t person);

core::Json get_bookmarks(const std::string& db_path);
core::Json add_bookmark(const std::string& db_path, std::int64_t person, bool make_active = true);
core::Json remove_bookmark(const std::string& db_path, std::int64_t person);

core::Json list_excluded_targets(const std::string& db_path);
core::Json exclude_research_target(const std::string& db_path, std::int64_t person);
core::Json include_research_target(const std::string& db_path, std::int64_t person);

}  // namespace genealogy_db
