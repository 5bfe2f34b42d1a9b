// store/news.h — news articles for the welcome page (`news_articles`), written by administrators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace user_store {

inline constexpr std::size_t NEWS_TITLE_MAX_CHARS = 200;
inline constexpr std::size_t NEWS_BODY_MAX_CHARS = 4000;

// Newest first, limit clamped to 1..200, published ones only unless asked; each {id, created_at,
// updated_at, title, body, published}.
core::Json list_news(const std::string& db_path, bool include_unpublished = false, int limit = 50);
// Title and body trimmed and cut.
core::Json create_news(const std::string& db_path, const std::string& title, const std::string& body,
                       bool published = true);
// Changes only the given fields (and always updated_at); null when the article is missing.
core::Json update_news(const std::string& db_path, std::int64_t news_id,
                       const std::optional<std::string>& title = std::nullopt,
                       const std::optional<std::string>& body = std::nullopt,
                       std::optional<bool> published = std::nullopt);
bool delete_news(const std::string& db_path, std::int64_t news_id);

}  // namespace user_store
