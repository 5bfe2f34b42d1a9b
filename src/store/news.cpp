// store/news.cpp — news articles.
#include "store/news.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/utf8.h"
#include "store/db.h"

namespace user_store {

namespace {

// Trims surrounding whitespace before cutting to max_chars, so leading or trailing spaces never
// use up the limit.
std::string clean(const std::string& text, std::size_t max_chars) {
    return core::utf8::cut(core::utf8::trim(text), max_chars);
}

// Ends with a space so a WHERE clause can be appended directly; the column order here is the index
// order news_row reads.
constexpr const char* NEWS_SELECT =
    "SELECT id, created_at, updated_at, title, body, published FROM news_articles ";

// The published column is stored as an integer and any nonzero value reads as true.
core::Json news_row(Statement& st) {
    return {{"id", st.int64(0)},   {"created_at", st.real(1)}, {"updated_at", st.real(2)},
            {"title", st.text(3)}, {"body", st.text(4)},       {"published", st.int64(5) != 0}};
}

// Returns JSON null when no row has the id; write paths call it on their own connection so the row
// they return is the one just written.
core::Json read_article(Connection& conn, std::int64_t news_id) {
    auto st = conn.prepare(std::string(NEWS_SELECT) + "WHERE id = ?");
    st.bind_all(news_id);
    if (!st.step()) return nullptr;
    return news_row(st);
}

}  // namespace

core::Json list_news(const std::string& db_path, bool include_unpublished, int limit) {
    return read(db_path, [&](Connection& conn) {
        // Binding 1 to the first placeholder turns off the published filter; id DESC breaks ties
        // between articles with the same created_at.
        auto st = conn.prepare(std::string(NEWS_SELECT) +
                               "WHERE (? = 1 OR published = 1) ORDER BY created_at DESC, id DESC LIMIT ?");
        // The limit is clamped before binding, e.g. 0 becomes 1 and 500 becomes 200, so a caller
        // can never ask for an unbounded list.
        st.bind_all(include_unpublished ? 1 : 0, std::clamp(limit, 1, 200));
        core::Json rows = core::Json::array();
        while (st.step()) rows.push_back(news_row(st));
        return rows;
    });
}

core::Json create_news(const std::string& db_path, const std::string& title, const std::string& body,
                       bool published) {
    return write(db_path, [&](Connection& conn) {
        const double now = core::epoch_seconds_now();
        conn.run(
            "INSERT INTO news_articles (created_at, updated_at, title, body, published) VALUES (?, ?, ?, ?, "
            "?)",
            now, now, clean(title, NEWS_TITLE_MAX_CHARS), clean(body, NEWS_BODY_MAX_CHARS), published);
        // last_insert_rowid is read on the same connection inside the same write, so it names the
        // row just inserted.
        return read_article(conn, conn.last_insert_rowid());
    });
}

core::Json update_news(const std::string& db_path, std::int64_t news_id,
                       const std::optional<std::string>& title, const std::optional<std::string>& body,
                       std::optional<bool> published) {
    return write(db_path, [&](Connection& conn) -> core::Json {
        // A missing id returns null at once, before any update runs.
        if (!conn.query_int64("SELECT 1 FROM news_articles WHERE id = ?", news_id)) return nullptr;
        if (title)
            conn.run("UPDATE news_articles SET title = ? WHERE id = ?", clean(*title, NEWS_TITLE_MAX_CHARS),
                     news_id);
        if (body)
            conn.run("UPDATE news_articles SET body = ? WHERE id = ?", clean(*body, NEWS_BODY_MAX_CHARS),
                     news_id);
        // Only the optionals that hold a value are written, one statement per field.
        if (published) conn.run("UPDATE news_articles SET published = ? WHERE id = ?", *published, news_id);
        // updated_at is bumped even when no field was given, so an empty update still marks the
        // article as touched.
        conn.run("UPDATE news_articles SET updated_at = ? WHERE id = ?", core::epoch_seconds_now(), news_id);
        return read_article(conn, news_id);
    });
}

bool delete_news(const std::string& db_path, std::int64_t news_id) {
    return write(db_path, [&](Connection& conn) {
        // True only when a row was removed; an unknown id gives false.
        return conn.run("DELETE FROM news_articles WHERE id = ?", news_id) > 0;
    });
}

}  // namespace user_store
