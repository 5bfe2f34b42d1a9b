// store/feedback.h — what users tell the operators: the survey after an analysis
// (`feedback_responses`), reports that an item of a report is wrong (`research_feedback`) and free-text
// opinions about a feature (`feature_feedback`), which an administrator may promote to a tracked
// problem report.
//
// Coded answers outside their value sets are replaced, never refused; records come back as JSON
// objects in the shape the endpoints answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace user_store {

inline const std::vector<std::string> SURVEY_BRICK_WALL_VALUES{"fully", "partial", "leads", "no"};
inline const std::vector<std::string> SURVEY_TASKS_ACTIONABLE_VALUES{"very", "somewhat", "vague", "no"};
inline const std::vector<std::string> SURVEY_FALLBACK_VALUES{"yes", "sometimes", "rarely", "na"};
inline const std::vector<std::string> SURVEY_EXPERIENCE_VALUES{"beginner", "intermediate", "advanced",
                                                               "professional"};
inline const std::vector<std::string> RESEARCH_FEEDBACK_ITEM_TYPES{"task", "hypothesis", "claim", "general"};
inline const std::vector<std::string> RESEARCH_FEEDBACK_CATEGORIES{
    "wrong_repository", "wrong_place", "wrong_date", "wrong_relationship", "fabricated", "other"};
inline const std::vector<std::string> RESEARCH_FEEDBACK_STATUSES{"new", "acknowledged", "resolved",
                                                                 "wontfix"};
inline const std::vector<std::string> FEATURE_FEEDBACK_STATUSES{"new", "read", "promoted", "archived"};
inline const std::vector<std::string> FEATURE_FEEDBACK_SENTIMENTS{"like", "improve"};

inline constexpr std::size_t SURVEY_TEXT_MAX_CHARS = 4000;
inline constexpr std::size_t SURVEY_FEATURE_MAX_CHARS = 64;
inline constexpr std::size_t RESEARCH_FEEDBACK_TEXT_MAX_CHARS = 2000;
inline constexpr std::size_t RESEARCH_FEEDBACK_ITEM_ID_MAX_CHARS = 200;
inline constexpr std::size_t ADMIN_NOTES_MAX_CHARS = 2000;

// ---- the survey

struct SurveyAnswers {
    std::string brick_wall_resolved;
    core::Json recommend_score;  // a whole number 0..10 is kept; anything else stores -1
    std::string most_valuable_feature;
    std::string tasks_actionable;
    std::string fallback_effectiveness;
    std::string success_story;
    std::string confusion_or_missing;
    std::string additional_comments;
    std::string experience_level;
};

// Stores the survey of one run; a second submission for the same user and run replaces the first
// (same row id, new answers and time). Returns the row id.
std::int64_t record_feedback_response(const std::string& db_path, std::optional<std::int64_t> user_id,
                                      const std::string& run_id, const SurveyAnswers& answers);
bool has_user_submitted_feedback_for_run(const std::string& db_path, std::optional<std::int64_t> user_id,
                                         const std::string& run_id);
// The user's saved reports without a survey, newest first: run_id, created_at, focus_person_name,
// prompt_text (first 200 characters).
core::Json list_pending_feedback_runs_for_user(const std::string& db_path,
                                               std::optional<std::int64_t> user_id, int limit = 10);
// Newest first, with the user's name, e-mail and code, the report's person and the run's AI option;
// recommend_score null when not answered.
core::Json list_feedback_responses(const std::string& db_path, int limit = 200);

// ---- research feedback

struct ResearchFeedback {
    std::string run_id;
    std::string item_type;
    std::string item_id;
    std::string issue_category;
    std::string description;
    std::string correction;
    bool verified = false;
};

std::int64_t submit_research_feedback(const std::string& db_path, std::optional<std::int64_t> user_id,
                                      const ResearchFeedback& feedback);
// Newest first (time, then id); a status filter outside the set lists every row.
core::Json list_research_feedback(const std::string& db_path, int limit = 250,
                                  const std::string& status_filter = "");
// False for a status outside the set or a missing row.
bool update_research_feedback_status(const std::string& db_path, std::int64_t feedback_id,
                                     const std::string& admin_status, const std::string& admin_notes = "");

// ---- feature feedback

// Throws core::InvalidArgument("Feedback message is empty.") for an empty message.
core::Json record_feature_feedback(const std::string& db_path, std::optional<std::int64_t> user_id,
                                   const std::string& message, const std::string& sentiment = "improve",
                                   const std::string& page = "", const std::string& app_version = "");
core::Json list_feature_feedback(const std::string& db_path, int limit = 250,
                                 const std::string& status_filter = "",
                                 const std::string& sentiment_filter = "");
int count_new_feature_feedback(const std::string& db_path);
// False for a status outside the set, for 'promoted' (only a promotion sets it) and for a missing row.
bool set_feature_feedback_status(const std::string& db_path, std::int64_t feedback_id,
                                 const std::string& status,
                                 const std::optional<std::string>& admin_notes = std::nullopt);
// {issue, already}: the problem report the comment became. One locked transaction, so concurrent
// promotions of one comment create one report. Null when the comment is missing.
core::Json promote_feature_feedback(const std::string& db_path, std::int64_t feedback_id,
                                    const std::string& priority = "medium");

}  // namespace user_store
