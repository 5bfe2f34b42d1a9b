// trees/tree_json.h — the JSON form of the tree database's typed rows, with the field names the
// desktop interface and the command line use. The tree functions themselves return structs.
#pragma once

#include "core/json.h"
#include "trees/tree_db.h"

namespace genealogy_db {

core::Json to_json(const TreeStats& s);
// The counts plus duplicates_skipped, dangling_links and problems.
core::Json to_json(const ImportStats& s);
// The import's fields plus the carry-over counts.
core::Json to_json(const RefreshStats& s);
core::Json to_json(const SourceStatus& s);

}  // namespace genealogy_db
