/*
 * Checks the repository linker from its keyword table to the HTML it rewrites. The built-in rows
 * and the rows mined from a reference text are merged into one table, longest keyword first, and
 * `auto_link_known_repositories` walks only the `repository` and `steps` task fields of a body,
 * replacing whole-word keyword matches with anchors. Expected anchors are built with
 * `repository_anchor` itself, so the cases pin where a link goes and not its markup. The cases
 * cover the table's order and size, mining rules, case folding, word and address boundaries, and
 * escaping.
 */
#include "findings/auto_link.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "findings/known_repositories.h"

namespace {

using link_tester::AutoLink;

// Builds an expected anchor through the same function the linker uses, with an empty first field,
// the address and the label.
std::string anchor(const std::string& url, const std::string& label) {
    return link_tester::repository_anchor({"", url, label});
}

// The built-in table has 51 rows. Labels are either fixed names (such as "BAnQ" or "Library and
// Archives Canada") or the keyword with each word capitalised, including "Et", "Du" and the letter
// after an apostrophe in "D'Études".
TEST(KnownRepositories, LabelsAndTable) {
    EXPECT_EQ(link_tester::KNOWN_REPOSITORIES().size(), 51u);
    struct Case {
        const char* keyword;
        const char* label;
    };
    const Case cases[] = {
        {"familysearch", "FamilySearch"},
        {"banq", "BAnQ"},
        {"bibliothèque et archives nationales du québec", "Bibliothèque Et Archives Nationales Du Québec"},
        {"centre d'études acadiennes", "Centre D'Études Acadiennes"},
        {"lac-bac", "Library and Archives Canada"},
        {"pistard", "Pistard"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_tester::repository_label(c.keyword), c.label) << c.keyword;

    // With an empty reference text the table holds only the built-in rows.
    const auto table = link_tester::build_auto_link_table("");
    // Rows are ordered by length in code points, not bytes, longest first. This order is what lets
    // the longest matching keyword win in a body.
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_GE(core::utf8::length(table[i - 1].match), core::utf8::length(table[i].match))
            << table[i].match;
    }
    bool has_geni = false;
    bool has_gro = false;
    for (const auto& e : table) {
        has_geni = has_geni || e.match == "geni";
        has_gro = has_gro || e.match == "gro";
    }
    EXPECT_TRUE(has_geni);  // " geni " trimmed keeps four characters
    EXPECT_FALSE(has_gro);  // " gro " is too short
    // The BAnQ full name is the longest keyword, so it comes first.
    EXPECT_EQ(table.front().match, "bibliothèque et archives nationales du québec");
}

// The mining rules, going by the expected pairs: quotes and a trailing "(DE)" are stripped and a
// second pair without the leading "Die" is added, and a trailing "." after the URL is dropped. The
// row named "Canada" and the row with no http address give nothing. In prose, the words before "("
// or before the address are taken, "See" and "Try" included.
TEST(KnownRepositories, MiningTheReferenceText) {
    const std::string reference =
        "| Repository | URL | Notes |\n"
        "|---|---|---|\n"
        "| \"Die Stadtarchive\" (DE) | https://stadtarchive.example/. | x |\n"
        "| Canada | https://canada.example/ | blocked name |\n"
        "| NARA | https://nara.example/ | four capitals |\n"
        "| Short | ftp://no.example | no http cell |\n"
        "See Archivo General de la Nación (Mexico City, https://agn.example/) for colonial records.\n"
        "Try Riksarkivet https://riksarkivet.example/; it is free.\n";
    const auto pairs = link_tester::mine_reference_links(reference);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Die Stadtarchive", "https://stadtarchive.example/"},
        {"Stadtarchive", "https://stadtarchive.example/"},
        {"NARA", "https://nara.example/"},
        {"See Archivo General de la Nación", "https://agn.example/"},
        {"Try Riksarkivet", "https://riksarkivet.example/"},
    };
    // The pairs come out in the order they appear in the text.
    EXPECT_EQ(pairs, expected);

    // Mined names come after the built-in rows and never take a claimed keyword.
    const auto table =
        link_tester::build_auto_link_table("| FamilySearch | https://other.example/ | x |\n" + reference);
    for (const auto& e : table) {
        if (e.match == "familysearch") {
            EXPECT_EQ(e.url, "https://www.familysearch.org/");
        }
    }
}

TEST(AutoLink, TaskFieldsGetOneLinkEach) {
    // Built-in rows only.
    const std::vector<AutoLink> table = link_tester::build_auto_link_table("");
    const std::string fs = anchor("https://www.familysearch.org/", "FamilySearch");
    const std::string ao = anchor("https://www.archives.gov.on.ca/", "Archives of Ontario");
    struct Case {
        std::string in;
        std::string out;
    };
    // Each input is rewritten and compared whole. Only `data-task-field` values of `repository` or
    // `steps` are touched, with either kind of quote.
    const std::vector<Case> cases = {
        // The longest matching keyword wins, labelled from the table.
        {"<p data-task-field=\"repository\">Bibliothèque et Archives nationales du Québec (BAnQ)</p>",
         "<p data-task-field=\"repository\">" +
             anchor("https://www.banq.qc.ca/", "Bibliothèque Et Archives Nationales Du Québec") +
             " (BAnQ)</p>"},
        // Case folding on code points.
        {"<p data-task-field='repository'>BIBLIOTHÈQUE ET ARCHIVES NATIONALES DU QUÉBEC</p>",
         "<p data-task-field='repository'>" +
             anchor("https://www.banq.qc.ca/", "Bibliothèque Et Archives Nationales Du Québec") + "</p>"},
        // Already linked, or says there is no link: unchanged.
        {"<p data-task-field=\"repository\"><A href=\"https://x.example/\">FamilySearch</A></p>",
         "<p data-task-field=\"repository\"><A href=\"https://x.example/\">FamilySearch</A></p>"},
        {"<p data-task-field=\"repository\">FamilySearch. No direct web link available.</p>",
         "<p data-task-field=\"repository\">FamilySearch. No direct web link available.</p>"},
        // One link in each step.
        {"<ul data-task-field=\"steps\"><li>Search FamilySearch</li><li>Ask the Archives of "
         "Ontario</li></ul>",
         "<ul data-task-field=\"steps\"><li>Search " + fs + "</li><li>Ask the " + ao + "</li></ul>"},
        // Steps without items: the first repository of the whole body.
        {"<p data-task-field=\"steps\">FamilySearch, then the Archives of Ontario</p>",
         "<p data-task-field=\"steps\">FamilySearch, then the " + ao + "</p>"},
        // Whole words only: "progenitor" holds "geni".
        {"<p data-task-field=\"repository\">The progenitor line</p>",
         "<p data-task-field=\"repository\">The progenitor line</p>"},
        {"<p data-task-field=\"repository\">progenitor tree on Geni</p>",
         "<p data-task-field=\"repository\">progenitor tree on " + anchor("https://www.geni.com/", "Geni") +
             "</p>"},
        // Names inside tags are not text; fields other than the two are left alone.
        {"<p data-task-field=\"repository\"><span title=\"familysearch\">local</span> parish</p>",
         "<p data-task-field=\"repository\"><span title=\"familysearch\">local</span> parish</p>"},
        {"<p data-task-field=\"location\">FamilySearch</p>",
         "<p data-task-field=\"location\">FamilySearch</p>"},
        {"<p>FamilySearch</p>", "<p>FamilySearch</p>"},
    };
    // The input is repeated in any failure message, so a failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(link_tester::auto_link_known_repositories(c.in, table), c.out) << c.in;
}

// A name inside an address or a longer word is not a name: a link there would cut the address in
// two, and the link check would then take the fragment for a broken link.
TEST(AutoLink, NeverInsideAnAddressOrAWord) {
    // Built-in rows only.
    const std::vector<AutoLink> table = link_tester::build_auto_link_table("");
    const std::string fs = anchor("https://www.familysearch.org/", "FamilySearch");
    // An address, a bare domain, a path, a mail address, a hyphenated compound and a query string
    // all contain a keyword, and each must come back unchanged.
    const std::vector<std::string> unchanged = {
        "<li data-task-field=\"steps\">Open https://www.familysearch.org/search/catalog and search</li>",
        "<p data-task-field=\"repository\">www.familysearch.org</p>",
        "<p data-task-field=\"repository\">familysearch.org/search/catalog</p>",
        "<p data-task-field=\"repository\">Write to archives@familysearch.org</p>",
        "<p data-task-field=\"repository\">The FamilySearch-indexed images</p>",
        "<p data-task-field=\"repository\">https://example.org/?q=familysearch&amp;x=1</p>",
    };
    for (const auto& in : unchanged)
        EXPECT_EQ(link_tester::auto_link_known_repositories(in, table), in) << in;

    struct Case {
        std::string in;
        std::string out;
    };
    // A keyword that stands as a word next to punctuation, quotes or `&nbsp;` is still linked, and
    // the surrounding characters are kept.
    const std::vector<Case> linked = {
        // The address stays whole; the name written as a word after it is linked.
        {"<p data-task-field=\"repository\">https://www.familysearch.org/search/catalog (FamilySearch "
         "catalog)</p>",
         "<p data-task-field=\"repository\">https://www.familysearch.org/search/catalog (" + fs +
             " catalog)</p>"},
        // Punctuation, a possessive and character references around a name keep it a word.
        {"<p data-task-field=\"repository\">Search FamilySearch.</p>",
         "<p data-task-field=\"repository\">Search " + fs + ".</p>"},
        {"<p data-task-field=\"repository\">FamilySearch's catalog</p>",
         "<p data-task-field=\"repository\">" + fs + "'s catalog</p>"},
        {"<p data-task-field=\"repository\">\u201cFamilySearch\u201d,</p>",
         "<p data-task-field=\"repository\">\u201c" + fs + "\u201d,</p>"},
        {"<p data-task-field=\"repository\">Search&nbsp;FamilySearch&nbsp;now</p>",
         "<p data-task-field=\"repository\">Search&nbsp;" + fs + "&nbsp;now</p>"},
    };
    for (const auto& c : linked)
        EXPECT_EQ(link_tester::auto_link_known_repositories(c.in, table), c.out) << c.in;
}

TEST(AutoLink, AddressesAndLabelsAreEscaped) {
    // A hand-built single row whose address and label carry quotes, ampersands and tags.
    const std::vector<AutoLink> table = {
        {"county archive", "https://x.example/?a=1&b=\"><script>", "County <b>Archive</b>"}};
    const std::string out = link_tester::auto_link_known_repositories(
        "<div data-task-field=\"repository\">The County Archive</div>", table);
    // The expected anchor is written out in full here. It shows the address escaped inside `href`,
    // the label escaped as text, and the fixed attributes every link gets.
    EXPECT_EQ(out,
              "<div data-task-field=\"repository\">The <a "
              "href=\"https://x.example/?a=1&amp;b=&quot;&gt;&lt;script&gt;\" "
              "target=\"_blank\" rel=\"noopener noreferrer\" class=\"text-indigo-400 hover:text-indigo-300 "
              "underline "
              "font-semibold transition-colors duration-200\">County &lt;b&gt;Archive&lt;/b&gt;</a></div>");
}

}  // namespace
