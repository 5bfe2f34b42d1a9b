// findings/known_repositories.h — the repositories reports name most, their stable addresses and
// display labels, and the auto-link table built from them and from the database reference text.
// The desktop's linking of plan steps reads the same table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace link_tester {

struct KnownRepository {
    std::vector<std::string> keywords;  // lower-case, as written (some carry blanks on purpose)
    std::string url;                    // the canonical address
};

// The 51 rows, in order (more specific rows before the general ones they overlap).
const std::vector<KnownRepository>& KNOWN_REPOSITORIES();

// The display label of a keyword: the label table, else title case.
std::string repository_label(std::string_view keyword);

// Every letter that follows a non-letter upper-cased, all other letters lower-cased (code points).
std::string title_case(std::string_view text);

// One entry of the auto-link table.
struct AutoLink {
    std::string match;  // the keyword, lower-case
    std::string url;
    std::string label;
};

// (name, URL) pairs mined from the database reference text: table rows, then prose pairs.
std::vector<std::pair<std::string, std::string>> mine_reference_links(std::string_view reference_text);

// The table: built-in rows (keywords trimmed of blanks and dots, shorter than 4 dropped), then
// mined pairs whose name is not yet claimed, longest keyword first.
std::vector<AutoLink> build_auto_link_table(std::string_view reference_text);

// The process-wide table, built once from the prompt library's database reference.
const std::vector<AutoLink>& auto_link_table();

}  // namespace link_tester
