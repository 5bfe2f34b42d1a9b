// findings/research_tasks.h — the task cards of a research report.
//
// The hypothesis agents write every concrete research action as a task card in their HTML (or,
// for runs asked for JSON, as JSON task arrays in the text). This unit turns them into task
// records, tags each with a task kind saying whether the system can carry it out by itself, and
// stamps each card wrapper in the HTML with its position (data-research-task-position="N"), so
// the interface can attach per-task results to the right card without parsing the HTML again.
//
// Card shapes read: the canonical section card (class "rounded-xl ... border..."); when a text has
// no canonical card at all, any div or section with a "border..." and a "rounded-..." class, or
// with the compact "task-card" class, that holds field labels. Fields come from h4 headings,
// data-task-field attributes, bold labels and the compact task-card-* classes.
//
// Nothing here throws on malformed input: text that cannot be read gives no tasks.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core::html {
class Document;
}

namespace research_tasks {

// Task kinds (the full set the store accepts). The classifier never produces OCR_IMAGE,
// API_SEARCH (reserved) or UNCLASSIFIED (the store's default).
inline constexpr std::string_view GEDCOM_INTERNAL_SEARCH = "gedcom_internal_search";
inline constexpr std::string_view WEB_FETCH = "web_fetch";
inline constexpr std::string_view OCR_IMAGE = "ocr_image";
inline constexpr std::string_view API_SEARCH = "api_search";
inline constexpr std::string_view MANUAL_USER_ACTION = "manual_user_action";
inline constexpr std::string_view UNCLASSIFIED = "unclassified";
inline constexpr std::array<std::string_view, 6> TASK_KINDS = {
    GEDCOM_INTERNAL_SEARCH, WEB_FETCH, OCR_IMAGE, API_SEARCH, MANUAL_USER_ACTION, UNCLASSIFIED};

// Host lists: a host matches a listed domain when it equals it or is a subdomain of it.
// Subscription sites.
extern const std::array<std::string_view, 12> PAYWALLED_HOSTS;
// Sites where automatic fetches always meet a login or robot check.
extern const std::array<std::string_view, 6> BOT_BLOCKED_HOSTS;
// Open sites a fetch can read without a login.
extern const std::array<std::string_view, 24> OPEN_HOSTS;
// FamilySearch hosts the executors treat specially (none at present).
extern const std::span<const std::string_view> FAMILYSEARCH_HOSTS;

// Cue phrases, matched as plain substrings of the lower-cased task text.
extern const std::array<std::string_view, 11> GEDCOM_INTERNAL_CUES;
extern const std::array<std::string_view, 17> PHYSICAL_CUES;

// True when host (lower-case) is one of the domains or a subdomain of one.
bool host_in(std::string_view host, std::span<const std::string_view> domains);

struct TaskRecord {
    std::string hypothesis_id;  // e.g. "HYP-003"; empty when no hypothesis heading precedes the card
    int position = 0;           // index of the card among all detected cards (gaps where cards were skipped)
    std::string priority = "Medium";
    std::string task_text;
    std::string location;
    std::string url;
    std::string expected_outcome;
    std::vector<std::string> steps;
    std::string task_kind;  // empty until classified
    double classification_confidence = 0.0;

    bool operator==(const TaskRecord&) const = default;
};

// {hypothesis_id, position, priority, task_text, location, url, expected_outcome, steps,
//  task_kind, classification_confidence}
core::Json to_json(const TaskRecord& task);

// Unclassified task records from the HTML cards.
std::vector<TaskRecord> extract_tasks_from_html(std::string_view html);
// The same from a text already parsed (for callers that read the document for other reasons too).
std::vector<TaskRecord> extract_tasks_from_html(const core::html::Document& doc);

// Unclassified task records from the JSON task arrays anywhere in the text.
std::vector<TaskRecord> extract_tasks_from_json(std::string_view text);

// Where those JSON task arrays lie in the text, as [begin, end) byte ranges in order: text inside
// them is JSON, not HTML, and is written as JSON.
std::vector<std::pair<std::size_t, std::size_t>> json_task_array_spans(std::string_view text);

struct Classification {
    std::string_view kind;
    double confidence = 0.0;
};

// The first rule that holds: a tree-search cue, a physical cue, no URL, a paywalled host, a
// bot-blocked host, an open host, any other URL.
Classification classify_task(const TaskRecord& task);

// The records with task_kind and classification_confidence filled in.
std::vector<TaskRecord> classify_all(std::vector<TaskRecord> tasks);

// With output format "JSON" (any case) the JSON arrays are read first and the HTML only when they
// give nothing; otherwise HTML first and JSON as the fallback. Every record is classified.
std::vector<TaskRecord> extract_and_classify(std::string_view review_text,
                                             std::string_view output_format = "HTML");

struct Annotated {
    std::vector<TaskRecord> tasks;  // classified
    std::string text;               // the review with position markers (unchanged for JSON)
    // Why the text could not be read (too large, nested too deeply); empty otherwise. The tasks
    // are then empty and the text unchanged.
    std::string error;
};

// extract_and_classify, and the text with every card wrapper stamped with its position, from one
// parse of the text.
Annotated extract_and_annotate(std::string_view review_text, std::string_view output_format = "HTML");

// Inserts data-research-task-position="N" into the opening tag of every card wrapper (N counting
// from 0 in document order; a marker already there gets the new number). Returns the html
// unchanged when there are no tasks, no wrappers, or fewer wrappers than the highest task
// position plus one: a marker on the wrong card is worse than none. Every byte outside the
// inserted attributes is kept.
std::string annotate_skeptic_html_with_task_positions(std::string_view html,
                                                      const std::vector<TaskRecord>& tasks);

// While alive, marking task positions fails on this thread with `message`. No input reaches that
// failure today (it would take running out of memory); tests use this to show that a run keeps
// its reviewed tasks when it happens.
class ScopedMarkingFailure {
  public:
    explicit ScopedMarkingFailure(std::string message);
    ~ScopedMarkingFailure();
    ScopedMarkingFailure(const ScopedMarkingFailure&) = delete;
    ScopedMarkingFailure& operator=(const ScopedMarkingFailure&) = delete;

  private:
    std::string message_;
    const std::string* previous_;
};

// Plain text of an HTML fragment (see core::html::to_plain_text). When the HTML cannot be parsed
// (too large or too deep), script/style/noscript/template elements are cut out with their content,
// every other tag becomes a blank, and the result is trimmed.
std::string html_to_text(std::string_view html);

}  // namespace research_tasks
