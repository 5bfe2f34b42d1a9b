// trees/tree_json.cpp — JSON of the tree database's rows.
#include "trees/tree_json.h"

#include <nlohmann/json.hpp>

namespace genealogy_db {

core::Json to_json(const TreeStats& s) {
    return {
        {"individuals", s.individuals}, {"families", s.families}, {"events", s.events},    {"notes", s.notes},
        {"sources", s.sources},         {"media", s.media},       {"analyses", s.analyses}};
}

core::Json to_json(const ImportStats& s) {
    core::Json j = to_json(static_cast<const TreeStats&>(s));
    j["duplicates_skipped"] = s.duplicates_skipped;
    j["dangling_links"] = s.dangling_links;
    j["problems"] = s.problems;
    return j;
}

core::Json to_json(const RefreshStats& s) {
    core::Json j = to_json(static_cast<const ImportStats&>(s));
    j["analyses_kept"] = s.analyses_kept;
    j["analyses_unlinked"] = s.analyses_unlinked;
    j["helpers_kept"] = s.helpers_kept;
    j["helpers_unlinked"] = s.helpers_unlinked;
    j["dismissals_kept"] = s.dismissals_kept;
    j["dismissals_dropped"] = s.dismissals_dropped;
    j["bookmarks_kept"] = s.bookmarks_kept;
    j["bookmarks_dropped"] = s.bookmarks_dropped;
    j["excluded_targets_dropped"] = s.excluded_targets_dropped;
    j["hidden_media_kept"] = s.hidden_media_kept;
    j["hidden_media_dropped"] = s.hidden_media_dropped;
    j["home_person_kept"] = s.home_person_kept;
    j["lds_setting_kept"] = s.lds_setting_kept;
    j["people_unconfirmed"] = s.people_unconfirmed;
    return j;
}

core::Json to_json(const SourceStatus& s) {
    return {{"known", s.known},
            {"changed", s.changed},
            {"missing", s.missing},
            {"path", s.path},
            {"changed_at", s.changed_at}};
}

}  // namespace genealogy_db
