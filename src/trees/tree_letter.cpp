// trees/tree_letter.cpp — the records-request letter.
#include "trees/tree_letter.h"

#include <cctype>
#include <vector>

#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_db.h"
#include "trees/tree_health.h"
#include "trees/tree_query.h"
#include "trees/tree_views.h"

namespace genealogy_db {

namespace {

// Returns the trimmed string under key. A non-object, a missing key or a non-string value gives an
// empty string, which every caller treats as absent.
std::string text_field(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return core::utf8::trimmed(it->get<std::string>());
}

// The trimmed, non-empty texts of a list field.
std::vector<std::string> text_list(const core::Json& obj, const char* key) {
    std::vector<std::string> out;
    // Non-object input, a missing key or a non-array value all give an empty list; non-string
    // elements are skipped.
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (!v.is_string()) continue;
        std::string t = core::utf8::trimmed(v.get<std::string>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

bool is_upper(char c) {
    // The cast to unsigned char keeps bytes of UTF-8 text, which are negative as char, inside the
    // range std::isupper accepts.
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

// The request continues a sentence, so its first letter is lower-cased — unless its first word is
// written in capitals ("DNA test results", "LDS records"), which would otherwise read "dNA".
std::string sentence_continuation(std::string request) {
    // "Birth certificate" becomes "birth certificate", and "A copy" becomes "a copy" because its
    // second character is a space; a text starting with a lower-case letter or a non-letter is
    // returned unchanged.
    if (request.empty() || !is_upper(request[0])) return request;
    if (request.size() > 1 && is_upper(request[1])) return request;
    request[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(request[0])));
    return request;
}

// Builds the facts section, either from one plain text or from a list of facts. Single-value facts
// are written as "label: value" lines, and item facts as a labelled bullet list set off by blank
// lines.
std::vector<std::string> facts_block(const core::Json& req) {
    std::vector<std::string> blocks;
    // The find is only called on an object, so a non-object request gets no facts at all.
    auto it = req.is_object() ? req.find("facts") : req.end();
    if (!req.is_object() || it == req.end()) return {};
    if (it->is_string()) {
        std::string t = core::utf8::trimmed(it->get<std::string>());
        if (t.empty()) return {};
        // A plain-text facts field becomes one sentence with no heading, e.g. "This request
        // concerns the 1881 census".
        return {"This request concerns " + t};
    }
    if (!it->is_array()) return {};
    // Adds a blank line before a bullet group unless it opens the section or follows a blank line,
    // so groups never get two blank lines between them.
    auto blank_before = [&] {
        if (!blocks.empty() && !blocks.back().empty()) blocks.emplace_back();
    };
    for (const auto& fact : *it) {
        if (!fact.is_object()) continue;
        // A fact with items uses its items and ignores any value. A fact with neither items nor a
        // value is skipped, which drops empty values such as a birth with no date or place.
        std::string label = text_field(fact, "label"), value = text_field(fact, "value");
        std::vector<std::string> items = text_list(fact, "items");
        if (!items.empty()) {
            blank_before();
            if (!label.empty()) blocks.push_back(label + ":");
            for (const auto& item : items) blocks.push_back("  \u2022 " + item);
            // The blank line after each group separates it from the next fact; a trailing one is
            // removed below.
            blocks.emplace_back();
        } else if (!value.empty()) {
            blocks.push_back(label.empty() ? value : label + ": " + value);
        }
    }
    while (!blocks.empty() && blocks.back().empty()) blocks.pop_back();
    if (blocks.empty()) return {};
    // For example, [{label "Name", value "Ann Lee"}, {label "Parents", items ["John Lee"]}] gives
    // the heading, a blank line, "Name: Ann Lee", a blank line, "Parents:" and "  • John Lee".
    std::vector<std::string> out = {"This request concerns:", ""};
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

}  // namespace

// Assembles the letter in a fixed order: greeting, the request sentence, facts, caveats, note, the
// fixed closing paragraphs and the signature lines. Each optional section is preceded by one blank
// line and left out entirely when empty.
std::string records_request_letter(const core::Json& req) {
    std::vector<std::string> lines = {"Dear Sir or Madam,", ""};
    std::string request = text_field(req, "request");
    // A missing or blank request falls back to this text, so the sentence is always complete.
    if (request.empty()) request = "a copy of a record";
    lines.push_back("I am researching my family history, and I am writing to request " +
                    sentence_continuation(request) + ".");
    auto facts = facts_block(req);
    if (!facts.empty()) {
        lines.emplace_back();
        lines.insert(lines.end(), facts.begin(), facts.end());
    }
    auto caveats = text_list(req, "assumptions");
    if (!caveats.empty()) {
        lines.emplace_back();
        lines.emplace_back("A few details I am still working out, in case they help your search:");
        lines.emplace_back();
        for (const auto& c : caveats) lines.push_back("- " + c);
    }
    std::string note = text_field(req, "note");
    if (!note.empty()) {
        lines.emplace_back();
        lines.push_back(note);
    }
    // The closing text is the same for every letter and ends with "Sincerely," directly above the
    // signature.
    for (const char* l :
         {"",
          "If these records are held by another office, I would be very grateful for any suggestion "
          "of where I might look next.",
          "",
          "I would be very grateful for any records or information you can provide, and I am happy "
          "to pay any copying or search fees. Thank you very much for your time and help.",
          "", "Sincerely,"}) {
        lines.emplace_back(l);
    }
    auto sender = text_list(req, "sender");
    // Without sender lines a placeholder signature is written for the user to replace.
    if (sender.empty()) sender.emplace_back("[Your name]");
    lines.insert(lines.end(), sender.begin(), sender.end());
    return core::utf8::join(lines, "\n");
}

// Reads the person through PersonViews and builds a request object in the shape
// records_request_letter reads: a facts list, plus a request and assumptions only when they are
// non-empty.
core::Json person_letter_request(const std::string& db_path, std::int64_t person_id,
                                 const std::string& request) {
    return read_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        if (!views.exists(person_id)) {
            throw PersonNotFound("There is no person " + std::to_string(person_id) + " in " + db_path + ".");
        }
        core::Json facts = core::Json::array();
        core::Json caveats = core::Json::array();
        facts.push_back({{"label", "Name"}, {"value", views.display_name(person_id)}});
        // Adds "Born" or "Died" from the person's detail for the tag. For example, date "1850" and
        // place "Leeds" give "1850, Leeds", and a place with no date gives just the place. A
        // missing event adds nothing.
        auto life = [&](std::string_view tag, const char* label, const char* word) {
            auto d = views.detail(person_id, tag);
            if (!d) return;
            std::string value = d->date;
            if (!d->place.empty()) value += value.empty() ? d->place : ", " + d->place;
            facts.push_back({{"label", label}, {"value", value}});
            // Only a non-empty date that date_is_approximate accepts adds a caveat, e.g. "The
            // birth date is approximate (abt 1850)."
            if (!d->date.empty() && date_is_approximate(d->date)) {
                caveats.push_back(std::string("The ") + word + " date is approximate (" + d->date + ").");
            }
        };
        life("BIRT", "Born", "birth");
        life("DEAT", "Died", "death");
        // Runs a query whose first column is a person id bound to the person, and lists each
        // result as the display name followed by the lifespan in parentheses when the lifespan is
        // not empty. A group with no rows adds no fact.
        auto group = [&](const char* label, const char* sql) {
            core::Json items = core::Json::array();
            auto st = conn.prepare(sql);
            st.bind_all(person_id);
            while (st.step()) {
                std::int64_t id = st.int64(0);
                std::string item = views.display_name(id);
                std::string span = views.lifespan(id);
                if (!span.empty()) item += " (" + span + ")";
                items.push_back(item);
            }
            if (!items.empty()) facts.push_back({{"label", label}, {"items", items}});
        };
        // Takes the husband then the wife of each family the person is a child in, ordered by
        // family id, and skips missing partners.
        group("Parents",
              "SELECT p FROM (SELECT f.husb_id AS p, 0 AS k, f.id AS fid FROM family f JOIN family_child c "
              "ON c.fam_id = f.id WHERE c.ind_id = ?1 UNION ALL SELECT f.wife_id, 1, f.id FROM family f "
              "JOIN family_child c ON c.fam_id = f.id WHERE c.ind_id = ?1) WHERE p IS NOT NULL ORDER BY fid, "
              "k");
        // Takes the other partner of each family the person is in, ordered by family id. Rows
        // where the partner is missing or is the person again are excluded.
        group("Spouses",
              "SELECT CASE WHEN husb_id = ?1 THEN wife_id ELSE husb_id END AS s FROM family "
              "WHERE (husb_id = ?1 OR wife_id = ?1) AND s IS NOT NULL AND s <> ?1 ORDER BY id");
        core::Json out = {{"facts", facts}};
        // An empty request is left out, so the letter falls back to its default request text.
        if (!request.empty()) out["request"] = request;
        if (!caveats.empty()) out["assumptions"] = caveats;
        return out;
    });
}

}  // namespace genealogy_db
