// Refreshing a tree from its edited source: the program's work is carried to the same people and
// media with the same ids, strangers behind reused pointers get nothing, and a failed refresh
// leaves the tree exactly as it was.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "sqlite/db.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

// Version 1: Ann, Bob, Cid and Dan; two photos.
constexpr std::string_view V1 = R"(0 HEAD
0 @M1@ OBJE
1 FILE a.jpg
0 @M2@ OBJE
1 FILE b.jpg
0 @I1@ INDI
1 NAME Ann /Lee/
1 BIRT
2 DATE 1850
0 @I2@ INDI
1 NAME Bob /Lee/
0 @I3@ INDI
1 NAME Cid /Lee/
1 BIRT
2 DATE 1860
0 @I4@ INDI
1 NAME Dan /Lee/
0 TRLR
)";

// Version 2, as an exporter that renumbers writes it: a newcomer first (so every internal id
// moves), Bob deleted, Cid now @I30@ while @I3@ names a stranger, Dan's birth year added, the
// first photo gone and the second one renumbered.
constexpr std::string_view V2 = R"(0 HEAD
0 @M1@ OBJE
1 FILE b.jpg
0 @I0@ INDI
1 NAME Zed /Newcomer/
0 @I1@ INDI
1 NAME Ann  /LEE/
1 BIRT
2 DATE 12 MAR 1850
0 @I3@ INDI
1 NAME Eve /Stranger/
1 BIRT
2 DATE 1860
0 @I30@ INDI
1 NAME Cid /Lee/
0 @I4@ INDI
1 NAME Dan /Lee/
1 BIRT
2 DATE 1870
0 TRLR
)";

class Refresh : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(ged) << V1;
        import_gedcom(ged, db);
        ann = id_of("@I1@");
        bob = id_of("@I2@");
        cid = id_of("@I3@");
        dan = id_of("@I4@");
    }
    std::int64_t id_of(const std::string& xref) {
        sqlite::Connection c(db);
        return c.query_int64("SELECT id FROM individual WHERE xref_id = ?", xref).value_or(-1);
    }
    std::optional<std::string> general(const std::string& key) {
        sqlite::Connection c(db);
        return c.query_text("SELECT value FROM general WHERE key = ?", key);
    }
    void set(const std::string& key, const std::string& value) {
        sqlite::Connection c(db);
        c.run("INSERT INTO general (key, value) VALUES (?, ?)", key, value);
    }
    std::string list(std::initializer_list<std::int64_t> ids) { return nlohmann::json(ids).dump(); }

    core::TempDir dir{"tree-refresh-test"};
    std::string db = dir.file("tree.sqlite3");
    fs::path ged = dir.path() / "tree.ged";
    std::int64_t ann = 0, bob = 0, cid = 0, dan = 0;
};

TEST_F(Refresh, WorkFollowsTheSamePeopleWithTheSameIds) {
    const auto a_ann = create_analysis(db, "brick_wall", ann, {});
    const auto a_bob = create_analysis(db, "brick_wall", bob, {});
    const auto a_cid = create_analysis(db, "brick_wall", cid, {});
    const auto a_tree = create_analysis(db, "spell_check", std::nullopt, {});
    update_analysis(db, a_ann, {.status = "running", .run_id = "run-7"});
    set_analysis_work_status(db, a_ann, "on_hold");
    const auto h_ann = save_helper_run(db, {.tool_id = "read-record", .ind_id = ann, .media_id = 2}).id;
    const auto h_cid = save_helper_run(db, {.tool_id = "translate", .ind_id = cid}).id;
    {
        sqlite::Connection c(db);
        for (auto [person, check] : {std::pair{ann, "future"}, std::pair{bob, "x"}, std::pair{cid, "y"}})
            c.run("INSERT INTO health_dismissal (individual_id, check_id, created_at) VALUES (?, ?, 'now')",
                  person, check);
    }
    set("home_person", std::to_string(ann));
    set("bookmarked_people", list({ann, bob, cid}));
    set("excluded_targets", list({bob, dan}));
    set("excluded_record_media", list({1, 2}));
    set_lds_enabled(db, true);

    std::ofstream(ged) << V2;
    RefreshStats s = refresh_tree_file(db, ged);
    const std::int64_t ann2 = id_of("@I1@"), dan2 = id_of("@I4@");
    ASSERT_NE(ann2, ann);  // internal ids moved; the work must follow the person, not the number

    EXPECT_EQ(s.individuals, 5);
    EXPECT_EQ(s.analyses, 4);
    EXPECT_EQ(s.analyses_kept, 4);
    EXPECT_EQ(s.analyses_unlinked, 2);  // Bob is gone; @I3@ is someone else now
    EXPECT_EQ(s.people_unconfirmed, 1);
    EXPECT_EQ(s.helpers_kept, 2);
    EXPECT_EQ(s.helpers_unlinked, 1);
    EXPECT_EQ(s.dismissals_kept, 1);
    EXPECT_EQ(s.dismissals_dropped, 2);
    EXPECT_EQ(s.bookmarks_kept, 1);
    EXPECT_EQ(s.bookmarks_dropped, 2);
    EXPECT_EQ(s.excluded_targets_dropped, 1);
    EXPECT_EQ(s.hidden_media_kept, 1);
    EXPECT_EQ(s.hidden_media_dropped, 1);
    EXPECT_TRUE(s.home_person_kept);
    EXPECT_TRUE(s.lds_setting_kept);

    // Same ids: a run in flight that writes by (tree, analysis id) finds its own analysis.
    auto a = get_analysis(db, a_ann);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ind_id, ann2);
    EXPECT_EQ(a->run_id, "run-7");
    EXPECT_EQ(a->work_status, "on_hold");
    EXPECT_FALSE(get_analysis(db, a_bob)->ind_id.has_value());
    EXPECT_FALSE(get_analysis(db, a_cid)->ind_id.has_value());  // not moved onto the stranger
    EXPECT_EQ(get_analysis(db, a_tree)->analysis_type, "spell_check");
    EXPECT_TRUE(update_analysis(db, a_ann, {.status = "completed"}));

    auto h = get_helper_run(db, h_ann);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->ind_id, ann2);
    ASSERT_TRUE(h->media_id.has_value());
    EXPECT_EQ(get_media_file(db, *h->media_id)->file, "b.jpg");  // the photo, not the number
    EXPECT_FALSE(get_helper_run(db, h_cid)->ind_id.has_value());

    EXPECT_EQ(general("home_person"), std::to_string(ann2));
    EXPECT_EQ(general("bookmarked_people"), list({ann2}));
    EXPECT_EQ(general("excluded_targets"), list({dan2}));
    EXPECT_EQ(general("excluded_record_media"), list({*h->media_id}));
    EXPECT_TRUE(lds_setting(db).enabled);
    sqlite::Connection c(db);
    EXPECT_EQ(c.query_int64("SELECT individual_id FROM health_dismissal"), ann2);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM health_dismissal"), 1);
    EXPECT_FALSE(fs::exists(staging_path(db)));
    EXPECT_FALSE(source_file_status(db).changed);
    EXPECT_EQ(c.query_text("SELECT name FROM session"), "tree");
}

TEST_F(Refresh, AFailedRefreshLeavesTheTreeAsItWas) {
    create_analysis(db, "brick_wall", ann, {});
    const std::string before = core::read_file(db);
    ASSERT_FALSE(before.empty());
    struct Case {
        const char* what;
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {
        {"not a tree", "broken.ged", "Hello, world!\n"},
        {"no people", "empty.ged", "0 HEAD\n0 TRLR\n"},
        {"unreadable native file", "tree.rmtree", "not a database"},
        {"unsupported type", "tree.ftm", "x"},
    };
    for (const auto& cs : cases) {
        const fs::path file = dir.path() / cs.file;
        std::ofstream(file) << cs.bytes;
        EXPECT_ANY_THROW(refresh_tree_file(db, file)) << cs.what;
        EXPECT_EQ(core::read_file(db), before) << cs.what;
        EXPECT_FALSE(fs::exists(staging_path(db))) << cs.what;
    }
    EXPECT_ANY_THROW(refresh_tree_file(db, dir.path() / "missing.ged"));
    EXPECT_THROW(refresh_tree_file(dir.file("none.sqlite3"), ged), TreeDbError);
    EXPECT_FALSE(fs::exists(dir.file("none.sqlite3")));
    EXPECT_EQ(core::read_file(db), before);
}

TEST_F(Refresh, OlderFilesAndForeignColumnsCarryOnlyKnownColumns) {
    // An analysis table of an older build, plus a column nobody here knows whose name is SQL.
    {
        sqlite::Connection c(db);
        c.exec(R"SQL(
DROP TABLE analysis;
CREATE TABLE analysis (id INTEGER PRIMARY KEY, ind_id INTEGER, analysis_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending', run_id TEXT DEFAULT '', params_json TEXT DEFAULT '{}',
    result_json TEXT DEFAULT '', summary TEXT DEFAULT '', created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT, "x); DROP TABLE individual; --" TEXT);
)SQL");
        c.run("INSERT INTO analysis (id, ind_id, analysis_type, summary) VALUES (41, ?, 'brick_wall', 'old')",
              ann);
    }
    RefreshStats s = refresh_tree_file(db, ged);
    EXPECT_EQ(s.analyses_kept, 1);
    auto a = get_analysis(db, 41);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->summary, "old");
    EXPECT_EQ(a->work_status, "not_started");
    EXPECT_EQ(a->ind_id, id_of("@I1@"));
    EXPECT_EQ(get_stats(db).individuals, 4);
}

}  // namespace
