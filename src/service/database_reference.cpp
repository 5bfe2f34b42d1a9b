// service/database_reference.cpp — Markdown-table parsing of the repository reference.
#include "service/database_reference.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "core/crypto.h"
#include "core/utf8.h"

namespace service {

namespace {

using core::utf8::trim;

// Turns the reference file's Markdown tables into name/address pairs and serves them through a
// cache keyed on the file's modification time. parse_database_reference walks the text line by
// line. A line framed by pipes is split into cells, and separator rows are skipped. The rightmost
// cell holding a web address gives the address, and the cell to its left gives the name, with
// parenthesised asides removed and case-insensitive duplicates dropped.
// DatabaseReferenceCache::get reuses the last parse while the modification time matches; otherwise
// it rereads the file, parses it again and stamps a weak tag, taking the mutex only to read or
// swap the cached entry.
bool is_separator_row(std::string_view line) {
    for (char c : line) {
        if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}

// Empty pieces are kept, so "|a||b|" gives three cells: "a", "" and "b".
std::vector<std::string> split_cells(std::string_view line) {
    // "| a | b |" -> ["a", "b"]: the outer pipes delimit, they do not start empty cells.
    std::string_view inner = line.substr(1, line.size() >= 2 ? line.size() - 2 : 0);
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        std::size_t bar = inner.find('|', start);
        cells.emplace_back(
            trim(inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

// The first "http://" or "https://" address in the cell, up to white space, without trailing
// sentence punctuation; empty when there is none.
std::string find_address(const std::string& cell) {
    std::size_t pos = std::string::npos;
    for (const char* scheme : {"http://", "https://"}) {
        std::size_t p = cell.find(scheme);
        if (p != std::string::npos && (pos == std::string::npos || p < pos)) pos = p;
    }
    if (pos == std::string::npos) return "";
    std::size_t end = pos;
    while (end < cell.size() && !std::isspace(static_cast<unsigned char>(cell[end]))) ++end;
    std::string url = cell.substr(pos, end - pos);
    while (!url.empty() && std::string_view(".,);:").find(url.back()) != std::string_view::npos)
        url.pop_back();
    return url;
}

// Removes every "(...)" together with the white space around it (replaced by one space).
std::string drop_parenthesised(const std::string& name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] == '(') {
            std::size_t close = name.find(')', i);
            if (close == std::string::npos) {
                out += name.substr(i);
                break;
            }
            while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
            out += ' ';
            i = close + 1;
            while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
            continue;
        }
        out += name[i++];
    }
    return std::string(trim(out));
}

}  // namespace

ReferencePairs parse_database_reference(const std::string& text) {
    ReferencePairs pairs;
    std::set<std::pair<std::string, std::string>> seen;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = trim(raw);
        if (line.size() < 2 || line.front() != '|' || line.back() != '|') continue;
        if (is_separator_row(line)) continue;
        std::vector<std::string> cells = split_cells(line);
        if (cells.size() < 2) continue;
        std::string url;
        std::size_t url_cell = 0;
        // Scanning from the last cell backwards picks the rightmost cell that holds an address.
        for (std::size_t i = cells.size(); i-- > 0;) {
            url = find_address(cells[i]);
            if (!url.empty()) {
                url_cell = i;
                break;
            }
        }
        // An address in the first cell has no cell on its left for a name, so that row is skipped.
        if (url.empty() || url_cell == 0) continue;
        if (core::utf8::ascii_lower(cells[url_cell]) == "url") continue;
        const std::string& raw_name = cells[url_cell - 1];
        const std::string lowered = core::utf8::ascii_lower(raw_name);
        // Header-like names "url" and "resource" (in any case) are skipped along with empty ones.
        if (raw_name.empty() || lowered == "url" || lowered == "resource") continue;
        std::string name = drop_parenthesised(raw_name);
        if (name.empty()) continue;
        // Both parts are lower-cased for the duplicate test, so the first spelling in file order
        // is the one kept.
        auto key = std::make_pair(core::utf8::lower(name), core::utf8::lower(url));
        if (!seen.insert(key).second) continue;
        pairs.emplace_back(std::move(name), std::move(url));
    }
    return pairs;
}

std::shared_ptr<const DatabaseReference> DatabaseReferenceCache::get() {
    std::error_code ec;
    // A file that cannot be stat'ed gives an empty reference and leaves the cache as it was, so
    // the pairs come back as soon as the file does.
    const auto mtime = std::filesystem::last_write_time(file_, ec);
    if (ec) return std::make_shared<const DatabaseReference>();

    std::shared_ptr<const Entry> current;
    {
        std::lock_guard<std::mutex> lock(mu_);
        current = cached_;
    }
    // The value is shared and immutable, so a caller's copy stays valid even after a later parse
    // replaces the entry.
    if (current && current->mtime == mtime) return current->value;

    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::make_shared<const DatabaseReference>();
    std::stringstream buf;
    buf << in.rdbuf();
    // A read failure partway through gives an empty reference and leaves the cache untouched.
    if (in.bad()) return std::make_shared<const DatabaseReference>();

    auto ref = std::make_shared<DatabaseReference>();
    ref->pairs = parse_database_reference(buf.str());
    // The tag hashes the tick count and the number of pairs joined with a colon, for example
    // "1234:10", so it changes whenever the file's modification time does.
    const auto ticks = mtime.time_since_epoch().count();
    ref->etag =
        "W/\"" + core::md5_hex(std::to_string(ticks) + ":" + std::to_string(ref->pairs.size())) + "\"";

    // The entry records the modification time read before the file was opened, which is the time
    // the next call compares against.
    auto entry = std::make_shared<const Entry>(Entry{mtime, ref});
    {
        std::lock_guard<std::mutex> lock(mu_);
        cached_ = entry;
    }
    return ref;
}

}  // namespace service
