// trees/tree_json.h — the JSON form of the tree database's typed rows, with the field names the
// desktop interface and the command line use. The tree functions themselves return structs.
#pragma once

#include "core/json.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace genealogy_db {

core::Json to_json(const TreeStats& s);
// The counts plus duplicates_skipped, dangling_links and problems.
core::Json to_json(const ImportStats& s);
// The import's fields plus the carry-over counts.
core::Json to_json(const RefreshStats& s);
core::Json to_json(const SourceStatus& s);

core::Json to_json(const PersonRef& r);
core::Json to_json(const Card& c);
core::Json to_json(const SearchRow& r);
core::Json to_json(const PlaceCount& p);
core::Json to_json(const DecadeCount& d);
core::Json to_json(const PersonRecord& p);
// A node with its `father` and `mother` nodes (null where there is none).
core::Json to_json(const PedigreeNode& n);
core::Json to_json(const Relatives& r);
core::Json to_json(const AnalyzedPerson& p);
core::Json to_json(const MediaItem& m);
core::Json to_json(const FamilyData& f);
core::Json to_json(const LdsSetting& s);

core::Json to_json(const AnalysisRecord& a);
core::Json to_json(const RecentAnalysis& a);
core::Json to_json(const HelperRun& h, bool with_body);

// A list of rows.
template <class T>
core::Json to_json_list(const std::vector<T>& rows) {
    core::Json out = core::Json::array();
    for (const auto& r : rows) out.push_back(to_json(r));
    return out;
}

}  // namespace genealogy_db
