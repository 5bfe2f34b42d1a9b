// prompts/check.cpp — validation of a prompts folder for prompt authors: the files the system
// reads, the placeholders each template must hold (and no others, which would reach a model
// unreplaced), and reference tables that parse into something useful.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/utf8.h"
#include "prompts/prompts.h"

namespace prompts {

namespace fs = std::filesystem;

namespace {

// Below these sizes a reference table is taken to be truncated or mis-formatted.
constexpr std::size_t MIN_DATABASE_ROWS = 20;
// The count is of entries that parse_burned_jurisdictions returns for the whole file, compared in
// check_burned.
constexpr std::size_t MIN_BURNED_ENTRIES = 5;
// The count is of place codes parsed across all six countries together, so one large country can
// make up for a small one.
constexpr std::size_t MIN_PLACE_CODES = 50;

// The three-byte UTF-8 form of U+2014. It is searched for as bytes, which splits both
// burned-record lines and place-code headings.
const std::string_view EM_DASH = "\u2014";

// Borrows the folder and the problem list by reference, so it must not outlive either. Every
// failed read appends exactly one problem and yields nullopt.
struct Reader {
    const fs::path& folder;
    std::vector<FolderProblem>& problems;

    // The file's text, or nullopt after recording why it cannot be used.
    std::optional<std::string> read(const std::string& relative) {
        const fs::path path = folder / relative;
        std::error_code ec;
        // The error_code form does not throw, so an unreadable path, a directory or a broken link
        // is simply reported as missing.
        if (!fs::is_regular_file(path, ec)) {
            problems.push_back({relative, "required file is missing"});
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // Catches a file that exists but could not be opened or read. Without this, it would pass
        // on as empty text.
        if (!in) {
            problems.push_back({relative, "file cannot be read"});
            return std::nullopt;
        }
        std::string text = buffer.str();
        // The UTF-8 check comes before trimming so that trim only ever sees valid text. A
        // whitespace-only file then falls through to "file is empty".
        if (!core::utf8::is_valid(text)) {
            problems.push_back({relative, "file is not valid UTF-8"});
            return std::nullopt;
        }
        if (core::utf8::trim(text).empty()) {
            problems.push_back({relative, "file is empty"});
            return std::nullopt;
        }
        return text;
    }
};

// Only lower-case ASCII letters and '_' may start a name. Literal braces in a template, such as
// JSON samples like {"a": 1} or {Name}, are therefore never taken for placeholders.
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}
bool is_ident_char(char c) {
    return is_ident_start(c) || (c >= '0' && c <= '9');
}

// Every "{name}" token with a lower-case identifier inside, in order of first appearance.
std::vector<std::string> placeholder_tokens(std::string_view text) {
    std::vector<std::string> found;
    // Each search resumes one byte after the last '{'. In "{a{b}", the scan at 0 fails at the
    // second '{', and the scan at 2 then finds "b".
    for (std::size_t pos = text.find('{'); pos != std::string_view::npos; pos = text.find('{', pos + 1)) {
        std::size_t end = pos + 1;
        if (end >= text.size() || !is_ident_start(text[end])) continue;
        while (end < text.size() && is_ident_char(text[end])) ++end;
        // The closing brace must follow the identifier directly. "{name }" and "{name" produce no
        // token.
        if (end < text.size() && text[end] == '}') {
            std::string name(text.substr(pos + 1, end - pos - 1));
            // Duplicates are dropped, so each name appears once, at its first position.
            if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(std::move(name));
        }
    }
    return found;
}

// Compares in both directions. Names the contract wants but the text lacks come first, then names
// in the text the contract does not know. A template can yield problems of both kinds at once.
void check_template(const std::string& relative, const std::string& text, const TemplateContract& contract,
                    std::vector<FolderProblem>& problems) {
    const auto tokens = placeholder_tokens(text);
    for (const auto& name : contract.placeholders) {
        if (std::find(tokens.begin(), tokens.end(), name) == tokens.end()) {
            problems.push_back({relative, "missing placeholder {" + name + "}"});
        }
    }
    for (const auto& name : tokens) {
        if (std::find(contract.placeholders.begin(), contract.placeholders.end(), name) ==
            contract.placeholders.end()) {
            problems.push_back(
                {relative, "unknown placeholder {" + name + "} would reach the model unreplaced"});
        }
    }
}

// Splits on '\n' only, so a '\r' stays at the end of a line. A final newline adds no empty line,
// empty text gives no lines, and the views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Trims the line, drops one outer bar at each end, then splits on the rest. "| a | b |" gives
// ["a", "b"], and a line with no bar gives a single cell.
std::vector<std::string_view> table_cells(std::string_view line) {
    line = core::utf8::trim(line);
    if (!line.empty() && line.front() == '|') line.remove_prefix(1);
    if (!line.empty() && line.back() == '|') line.remove_suffix(1);
    std::vector<std::string_view> cells;
    while (true) {
        const std::size_t bar = line.find('|');
        // When no bar is left, substr with npos takes the remainder as the last cell.
        cells.push_back(core::utf8::trim(line.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        line = line.substr(bar + 1);
    }
    return cells;
}

// A case-insensitive substring test for the two numeric link forms that URL_INSTRUCTION forbids,
// such as "?dbid=8826".
bool is_numeric_deep_link(std::string_view url) {
    const std::string lower = core::utf8::ascii_lower(url);
    return lower.find("/search/collection/") != std::string::npos ||
           lower.find("dbid=") != std::string::npos ||
           lower.find("/search/collections/") != std::string::npos;
}

void check_database_reference(const std::string& file, std::string_view text,
                              std::vector<FolderProblem>& problems) {
    std::size_t rows = 0;
    std::size_t line_no = 0;
    // Line numbers start at 1, so 0 here means no address row has been seen yet.
    std::size_t first_row_line = 0;
    for (std::string_view line : lines_of(text)) {
        ++line_no;
        // Only lines with at least two bars and "http" somewhere are treated as rows. Headings and
        // prose are skipped without a problem.
        if (std::count(line.begin(), line.end(), '|') < 2 || line.find("http") == std::string_view::npos)
            continue;
        const auto cells = table_cells(line);
        std::size_t url_cell = 0;
        for (std::size_t i = 1; i < cells.size(); ++i) {
            if (cells[i].substr(0, 4) == "http") {
                url_cell = i;
                break;
            }
        }
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (url_cell == 0) {
            problems.push_back(
                {file, where + "the address must be in its own cell after the repository name"});
            continue;
        }
        // The name is the cell directly before the address, which need not be the first cell.
        const std::string_view url = cells[url_cell];
        const std::string_view name = cells[url_cell - 1];
        if (name.empty())
            problems.push_back({file, where + "the cell before the address must name the repository"});
        // Of these three address rules, only the first that fails is reported for a row.
        if (url.substr(0, 8) != "https://" && url.substr(0, 7) != "http://") {
            problems.push_back({file, where + "the address must begin with http:// or https://"});
        } else if (url.find_first_of(" \t") != std::string_view::npos) {
            problems.push_back({file, where + "the address cell holds more than one address"});
        } else if (is_numeric_deep_link(url)) {
            problems.push_back(
                {file, where + "numeric collection deep links are not allowed; use the search page"});
        }
        // A row counts toward the minimum even when its address broke a rule. Only rows with no
        // address cell are left out.
        if (first_row_line == 0) first_row_line = line_no;
        ++rows;
    }
    if (rows < MIN_DATABASE_ROWS) {
        problems.push_back({file, "only " + std::to_string(rows) +
                                      " repository rows with an address (at least " +
                                      std::to_string(MIN_DATABASE_ROWS) + " expected)"});
    }
    // A case-sensitive search for the first occurrence of the heading anywhere in the file.
    const std::size_t portals = text.find("GLOBAL SEARCH PORTALS");
    if (portals == std::string_view::npos) {
        problems.push_back(
            {file, "no \"GLOBAL SEARCH PORTALS\" heading; the task rules send the agents there"});
    } else if (first_row_line != 0) {
        // Turns the byte offset into a 1-based line number by counting the newlines before it. A
        // heading in the third line has two newlines before it, giving 3. A heading on the same
        // line as the first row passes.
        const std::size_t portal_line = std::count(text.begin(), text.begin() + portals, '\n') + 1;
        if (portal_line > first_row_line) {
            problems.push_back({file, "the global search portals must come before every other table"});
        }
    }
}

// The whole text is parsed once for the entry count. Each em-dash line is then parsed on its own
// to pick out lines that look like entries but fail.
void check_burned(const std::string& file, std::string_view text, std::vector<FolderProblem>& problems) {
    const auto entries = parse_burned_jurisdictions(text);
    std::size_t line_no = 0;
    for (std::string_view line : lines_of(text)) {
        ++line_no;
        const std::string_view trimmed = core::utf8::trim(line);
        // These skip rules match the parser's own, so separator lines starting with '-' or '=' are
        // never flagged, even if they contain an em dash.
        if (trimmed.empty() || trimmed.front() == '-' || trimmed.front() == '=') continue;
        if (trimmed.find(EM_DASH) == std::string_view::npos) continue;
        // A single line yields at most one entry, so an empty result means this line was rejected.
        if (parse_burned_jurisdictions(trimmed).empty()) {
            problems.push_back(
                {file, "line " + std::to_string(line_no) +
                           " has an em dash but is not a valid entry (Place, Region \u2014 details)"});
        }
    }
    if (entries.size() < MIN_BURNED_ENTRIES) {
        problems.push_back({file, "only " + std::to_string(entries.size()) +
                                      " jurisdictions parse (at least " + std::to_string(MIN_BURNED_ENTRIES) +
                                      " expected)"});
    }
    for (const auto& entry : entries) {
        // year is empty when first_year finds no four-digit number between 1500 and 2099.
        if (!entry.year)
            problems.push_back({file, entry.place + ": no year between 1500 and 2099 in the details"});
        if (entry.substitutes.empty())
            problems.push_back({file, entry.place + ": no \"Substitutes:\" given"});
    }
}

void check_place_codes(const std::string& file, std::string_view text, std::vector<FolderProblem>& problems) {
    const auto codes = parse_place_codes(text);
    // A heading the parser does not know leaves its rows filed under the country above it.
    std::size_t line_no = 0;
    bool in_tables = false;
    for (std::string_view line : lines_of(text)) {
        ++line_no;
        // Only unindented lines can be headings, as in parse_place_codes. Indented rows are never
        // taken for headings.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        const std::size_t dash = line.find(EM_DASH);
        if (dash == std::string_view::npos) continue;
        // Probe the parser with one row under this line: only a recognised heading files it.
        const bool known = !parse_place_codes(std::string(line) + "\n  ZZZZ  Probe\n").empty();
        if (known) {
            in_tables = true;
        } else if (in_tables) {
            problems.push_back(
                {file, "line " + std::to_string(line_no) +
                           ": heading is not one of the six countries; its rows would be filed "
                           "under the country above it"});
        }
    }
    std::map<std::string, std::size_t> per_country;
    // operator[] counts codes per country key. A country with no codes is inserted with zero when
    // it is looked up below.
    for (const auto& [key, name] : codes) ++per_country[key.first];
    // These strings must match the keys that heading_country returns, exactly.
    for (const char* country : {"sweden", "canada", "united states", "germany", "france", "united kingdom"}) {
        if (per_country[country] == 0)
            problems.push_back({file, std::string("no codes parse for ") + country});
    }
    if (codes.size() < MIN_PLACE_CODES) {
        problems.push_back({file, "only " + std::to_string(codes.size()) + " place codes parse (at least " +
                                      std::to_string(MIN_PLACE_CODES) + " expected)"});
    }
}

// The search resumes one byte after each hit, so overlapping occurrences are counted too.
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

void check_era(const std::string& file, std::string_view text, std::vector<FolderProblem>& problems) {
    if (text.find("ERA-ADAPTED RESEARCH METHODOLOGY") == std::string_view::npos) {
        problems.push_back({file, "no \"ERA-ADAPTED RESEARCH METHODOLOGY\" heading"});
    }
    const std::size_t records = count_of(text, "Dominant record types");
    const std::size_t tactics = count_of(text, "Distinctive tactics");
    const std::size_t archives = count_of(text, "Key archives");
    // When no entry is found, only one message is given. Otherwise the three labels must occur
    // equally often; only the totals are compared, not which entry holds each label.
    if (records == 0) {
        problems.push_back({file,
                            "no era entries (each names \"Dominant record types\", \"Distinctive tactics\" "
                            "and \"Key archives\")"});
    } else if (records != tactics || records != archives) {
        problems.push_back(
            {file,
             "every era entry must name \"Dominant record types\", \"Distinctive tactics\" and "
             "\"Key archives\" (counts " +
                 std::to_string(records) + "/" + std::to_string(tactics) + "/" + std::to_string(archives) +
                 ")"});
    }
}

}  // namespace

std::vector<FolderProblem> check_prompts_folder(const fs::path& folder) {
    std::vector<FolderProblem> problems;
    std::error_code ec;
    // A path that is not a directory yields one problem with an empty file name, and nothing else
    // is checked.
    if (!fs::is_directory(folder, ec)) {
        problems.push_back({"", "not a folder: " + folder.string()});
        return problems;
    }
    Reader reader{folder, problems};

    // A missing or unreadable template is reported by the reader, and its placeholder check is
    // skipped.
    for (const auto& contract : template_contracts()) {
        if (auto text = reader.read(contract.file)) check_template(contract.file, *text, contract, problems);
    }

    // Per-category sleuth templates: named after a goal category, or they would never be used.
    const auto& categories = goal_category_values();
    std::vector<fs::path> sleuth_files;
    // With the error_code forms, a missing "sleuth" folder or an iteration error just ends the
    // loop, and no problem is recorded for it.
    for (fs::directory_iterator it(folder / "sleuth", ec), end; !ec && it != end; it.increment(ec)) {
        // Only regular files ending in ".txt" are considered; any other entry in the folder is
        // ignored.
        if (it->is_regular_file(ec) && it->path().extension() == ".txt") sleuth_files.push_back(it->path());
    }
    // Sorting makes the problems come out in filename order, whatever order the directory listing
    // returns.
    std::sort(sleuth_files.begin(), sleuth_files.end());
    for (const auto& path : sleuth_files) {
        const std::string relative = "sleuth/" + path.filename().string();
        // The fallback template is left out of both the category-name test and this loop's
        // placeholder check.
        if (relative == SLEUTH_FALLBACK_TEMPLATE) continue;
        const std::string stem = path.stem().string();
        // The stem must equal a goal-category value exactly, case included.
        if (std::find(categories.begin(), categories.end(), stem) == categories.end()) {
            problems.push_back({relative, "not named after a goal category, so it is never used"});
            continue;
        }
        if (auto text = reader.read(relative)) check_template(relative, *text, sleuth_contract(), problems);
    }

    if (auto text = reader.read(std::string(DATABASE_REFERENCE_FILE))) {
        check_database_reference(std::string(DATABASE_REFERENCE_FILE), *text, problems);
    }
    if (auto text = reader.read(std::string(BURNED_COUNTIES_FILE))) {
        check_burned(std::string(BURNED_COUNTIES_FILE), *text, problems);
        // The heading test runs only when the file was read, and after the entry checks.
        if (text->find("BURNED-RECORD JURISDICTIONS") == std::string::npos) {
            problems.push_back(
                {std::string(BURNED_COUNTIES_FILE), "no \"BURNED-RECORD JURISDICTIONS\" heading"});
        }
    }
    if (auto text = reader.read(std::string(PLACE_CODE_REFERENCE_FILE))) {
        check_place_codes(std::string(PLACE_CODE_REFERENCE_FILE), *text, problems);
    }
    if (auto text = reader.read(std::string(RECORD_AVAILABILITY_FILE))) {
        // This table gets only a heading check; its contents are not parsed.
        if (text->find("RECORD AVAILABILITY TIMELINE BY JURISDICTION") == std::string::npos) {
            problems.push_back({std::string(RECORD_AVAILABILITY_FILE),
                                "no \"RECORD AVAILABILITY TIMELINE BY JURISDICTION\" heading"});
        }
    }
    if (auto text = reader.read(std::string(ERA_METHODOLOGY_FILE))) {
        check_era(std::string(ERA_METHODOLOGY_FILE), *text, problems);
    }
    return problems;
}

}  // namespace prompts
