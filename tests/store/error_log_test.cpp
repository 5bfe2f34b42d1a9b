// The error log: field limits, defaults, listing, and never failing its caller.
#include "store/error_log.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "store/db.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

class ErrorLogTest : public storetest::StoreTest {};

TEST_F(ErrorLogTest, MessagesAndFieldsAreCutToTheirLimits) {
    // A message of only whitespace trims to nothing, so record_error writes no row and the listing
    // stays empty.
    record_error(db_, {.source = "job", .message = "   \n\t "});  // blank: no row
    EXPECT_TRUE(list_recent_errors(db_).empty());

    // 10000 two-byte characters: cut by characters, not bytes.
    std::string long_message;
    // Each "é" is two UTF-8 bytes, so this message is 10000 characters but 20000 bytes; the cut
    // below is checked in characters.
    for (int i = 0; i < 10000; ++i) long_message += "é";
    // Every field is over its limit in one call, and the message carries two spaces on each side
    // so trimming happens before the cut.
    record_error(db_, {.source = std::string(40, 's'),
                       .message = "  " + long_message + "  ",
                       .severity = std::string(20, 'v'),
                       .component = std::string(70, 'c'),
                       .model = std::string(130, 'm'),
                       .job_id = std::string(70, 'j'),
                       .run_id = std::string(70, 'r')});
    // Empty source and severity fall back to "backend" and "error"; the first listed row checks
    // this.
    record_error(db_, {.source = "", .message = "defaults", .severity = ""});

    Json rows = list_recent_errors(db_);
    ASSERT_EQ(rows.size(), 2u);
    // The listing is newest first, so the defaults row recorded second is rows[0] and the
    // over-long row is rows[1].
    const Json& cut = rows[1];
    std::string stored = cut["message"];
    // Worked limit: 8189 characters of the trimmed message plus "..." gives 8192 characters.
    // Because the leading spaces were trimmed first, the kept part starts at the first "é".
    EXPECT_EQ(core::utf8::length(stored), 8192u);
    EXPECT_EQ(stored.substr(stored.size() - 3), "...");
    EXPECT_EQ(stored.substr(0, stored.size() - 3), core::utf8::cut(long_message, 8189));
    struct Limit {
        const char* field;
        std::size_t chars;
    };
    // These values are ASCII, so byte size equals character count and each field comes back at
    // exactly its limit.
    for (Limit l : {Limit{"source", 32}, Limit{"severity", 16}, Limit{"component", 64}, Limit{"model", 128},
                    Limit{"job_id", 64}, Limit{"run_id", 64}}) {
        EXPECT_EQ(cut[l.field].get<std::string>().size(), l.chars) << l.field;
    }
    EXPECT_EQ(rows[0]["source"], "backend");
    EXPECT_EQ(rows[0]["severity"], "error");
    // A row recorded without details lists them as an empty object, not null.
    EXPECT_EQ(rows[0]["details"], Json::object());

    // Exactly at the limit: kept whole.
    record_error(db_, {.source = "job", .message = std::string(8192, 'x')});
    // The second argument caps the number of rows. A message of exactly 8192 characters is kept
    // without an ellipsis, so only longer messages are cut.
    EXPECT_EQ(list_recent_errors(db_, 1)[0]["message"], std::string(8192, 'x'));
}

TEST_F(ErrorLogTest, ListingIsNewestFirstWithAccountsAndAWindow) {
    User ada = create_user(db_, "Ada", "ada@example.org");
    User bob = create_user(db_, "Bob", "bob@example.org");
    record_error(db_, {.source = "frontend",
                       .message = "old",
                       .severity = "warning",
                       .component = "ui",
                       .user_id = ada.id,
                       .details = Json{{"b", 2}, {"a", "ü"}}});
    // The first row ends up two hours and one minute older than the newest, which the time-window
    // checks at the end rely on.
    clock_->advance(std::chrono::hours(2));
    record_error(db_, {.source = "job",
                       .message = "from bob",
                       .component = "pipeline",
                       .model = "claude-x",
                       .user_id = bob.id,
                       .job_id = "job-1",
                       .run_id = "run-1"});
    clock_->advance(std::chrono::minutes(1));
    record_error(db_, {.source = "backend", .message = "anonymous"});
    // Bob is removed after his row is written; his error row must not disappear with him.
    remove_user(db_, bob.id);

    Json rows = list_recent_errors(db_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["message"], "anonymous");
    // A row with no account lists a null user_id and empty strings for the account fields.
    EXPECT_TRUE(rows[0]["user_id"].is_null());
    EXPECT_EQ(rows[0]["user_name"], "");
    // The removed account's row still lists, with empty account fields.
    EXPECT_EQ(rows[1]["message"], "from bob");
    EXPECT_EQ(rows[1]["user_name"], "");
    EXPECT_EQ(rows[1]["user_email"], "");
    EXPECT_EQ(rows[1]["user_account_code"], "");
    EXPECT_EQ(rows[1]["job_id"], "job-1");
    EXPECT_EQ(rows[2]["user_name"], "Ada");
    EXPECT_EQ(rows[2]["user_account_code"], ada.account_code);
    EXPECT_EQ(rows[2]["details"], (Json{{"a", "ü"}, {"b", 2}}));
    {
        Connection c(db_);
        EXPECT_EQ(c.query_text("SELECT details_json FROM error_log WHERE message = 'old'"),
                  "{\"a\": \"\\u00fc\", \"b\": 2}");
    }

    EXPECT_EQ(list_recent_errors(db_, 2).size(), 2u);
    // The third argument is a window in seconds. An hour keeps "from bob" (1 minute old) and
    // "anonymous", and drops "old".
    EXPECT_EQ(list_recent_errors(db_, 100, 3600.0).size(), 2u);
    // A 30-second window keeps only "anonymous", which was recorded at the current clock time.
    EXPECT_EQ(list_recent_errors(db_, 100, 30.0).size(), 1u);
}

TEST_F(ErrorLogTest, UnwritableDatabasePrintsAndReturnsNormally) {
    // A folder where the store file should be: nothing can open it.
    std::string bad = dir_.file("a-folder.sqlite3");
    // Opening a directory as a database fails, so the write cannot happen at all.
    std::filesystem::create_directories(bad);
    testing::internal::CaptureStderr();
    // This overload takes a path; whatever fails inside must be printed to stderr rather than
    // thrown to the caller.
    EXPECT_NO_THROW(record_error(bad, {.source = "job", .message = "the original failure"}));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("[record_error] FAILED to write error_log row: "), std::string::npos) << printed;

    // A store without the table (an unmigrated file) is handled the same way.
    std::string empty = dir_.file("empty.sqlite3");
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(record_error(empty, {.source = "job", .message = "again", .details = Json{{"k", 1}}}));
    // The printed text carries the database's own error, here the missing table.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no such table: error_log"), std::string::npos);
}

TEST_F(ErrorLogTest, CappedSourceDropsItsOldestRowsOnly) {
    // This row is under another source and must survive the frontend cap.
    record_error(db_, {.source = "job", .message = "job failure"});
    for (int i = 1; i <= 5; ++i) {
        clock_->advance(std::chrono::seconds(1));
        // Capped at 3 rows per source. After five inserts one second apart, "ui 1" and "ui 2" are
        // dropped as the oldest.
        record_error_capped(db_, {.source = "frontend", .message = "ui " + std::to_string(i)}, 3);
    }
    record_error_capped(db_, {.source = "frontend", .message = "  "}, 3);  // blank: nothing, nothing dropped

    Json rows = list_recent_errors(db_);
    std::vector<std::string> messages;
    for (const auto& r : rows) messages.push_back(r["message"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"ui 5", "ui 4", "ui 3", "job failure"}));

    // A cap of 0 means no cap: the row is added and nothing is dropped, 4 + 1 = 5.
    record_error_capped(db_, {.source = "frontend", .message = "uncapped"}, 0);
    EXPECT_EQ(list_recent_errors(db_).size(), 5u);
}

}  // namespace
