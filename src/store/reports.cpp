// store/reports.cpp — saved reports, run context, task rows, triage and the "My Analyses" list.
#include "store/reports.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/html.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/json_columns.h"

namespace user_store {
namespace {

// The report keys whose string values save_final_report strips of markdown code fences before
// storing; any other key is stored untouched.
constexpr std::array<const char*, 6> HTML_REPORT_FIELDS{"synthesis_summary",      "auditor_timeline",
                                                        "contextualist_report",   "skeptic_review",
                                                        "interrogator_questions", "sleuth_hypotheses"};

// The six ASCII whitespace characters; used only by the code fence stripping below.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns an owned copy, so the result outlives the text it was trimmed from.
std::string trimmed(std::string_view s) {
    return std::string(core::utf8::trim(s));
}

// Missing keys, null values and non-object inputs give ""; strings come back unquoted; any other
// value comes back as its JSON dump, e.g. 3 gives "3" and true gives "true".
std::string json_text(const core::Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// An empty UserId binds SQL NULL, so rows without an owner store NULL rather than 0.
void bind_user(Statement& st, int idx, UserId user_id) {
    if (user_id) {
        st.bind_int64(idx, *user_id);
    } else {
        st.bind_null(idx);
    }
}

// A NULL column becomes JSON null, otherwise the integer value.
core::Json user_json(const Statement& st, const char* column) {
    if (st.is_null(column)) return nullptr;
    return st.int64(column);
}

// "High" first, then "Medium", then everything else.
constexpr const char* PRIORITY_ORDER = "CASE priority WHEN 'High' THEN 0 WHEN 'Medium' THEN 1 ELSE 2 END";

// Ends with a space so a WHERE clause can be appended; inflate_task reads these columns by name,
// so every column it reads must stay in this list.
const std::string TASK_SELECT =
    "SELECT id, run_id, user_id, hypothesis_id, position, task_kind, classification_confidence, priority, "
    "task_text, location, url, expected_outcome, steps_json, payload_json, status, evidence_json, "
    "user_notes, "
    "executor_error, created_at, updated_at, started_at, completed_at FROM research_tasks ";

// Keeps NULL and empty text apart: NULL gives JSON null, while "" stays an empty string.
core::Json optional_text(const Statement& st, const char* column) {
    auto v = st.opt_text(column);
    if (!v) return nullptr;
    return *v;
}

// Stored JSON columns are decoded with fallbacks (steps to an empty array, payload and evidence to
// an empty object), so a bad stored text never fails a read.
core::Json inflate_task(const Statement& st) {
    return core::Json{
        {"id", st.int64("id")},
        {"run_id", st.text("run_id")},
        {"user_id", user_json(st, "user_id")},
        {"hypothesis_id", st.text("hypothesis_id")},
        {"position", st.int64("position")},
        {"task_kind", st.text("task_kind")},
        {"classification_confidence", st.real("classification_confidence")},
        {"priority", st.text("priority")},
        {"task_text", st.text("task_text")},
        {"location", st.text("location")},
        {"url", st.text("url")},
        {"expected_outcome", st.text("expected_outcome")},
        {"steps", read_json_array(st.text("steps_json"))},
        {"payload", read_json_object(st.text("payload_json"))},
        {"status", st.text("status")},
        {"evidence", read_json_object(st.text("evidence_json"))},
        {"user_notes", st.text("user_notes")},
        {"executor_error", st.text("executor_error")},
        {"created_at", st.text("created_at")},
        {"updated_at", st.text("updated_at")},
        {"started_at", optional_text(st, "started_at")},
        {"completed_at", optional_text(st, "completed_at")},
    };
}

// Consumes every remaining row of an already bound statement, giving an empty array when none
// match.
core::Json collect_tasks(Statement& st) {
    core::Json out = core::Json::array();
    while (st.step()) out.push_back(inflate_task(st));
    return out;
}

// ---- task normalisation -------------------------------------------------------------------------

// "low" -> "Low", "HIGH" -> "High": each word's first letter upper, the rest lower.
std::string title_case(std::string_view s) {
    // The whole string is lowercased first, so only the first letter of each word needs raising,
    // e.g. "hIGH" gives "High".
    std::string lower = core::utf8::lower(s);
    std::string out;
    bool word_start = true;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t begin = pos;
        // Advances pos past one UTF-8 code point, so piece is that code point's bytes.
        const char32_t cp = core::utf8::next(lower, pos);
        std::string_view piece(lower.data() + begin, pos - begin);
        // Any non-ASCII code point counts as a letter; digits and punctuation end a word, so
        // "mid-high" gives "Mid-High".
        const bool letter = cp >= 0x80 || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        if (letter && word_start) {
            out += core::utf8::upper(piece);
        } else {
            out += piece;
        }
        // Only a letter keeps the current word going; the next letter after any non-letter starts
        // a new word.
        word_start = !letter;
    }
    return out;
}

// A JSON column from a value or its stored text. `keep_text` says which parsed texts are kept as
// they are; other texts go through `wrap_text`.
template <class Keep, class Wrap>
std::string json_column(const core::Json& task, const char* key, const char* json_key, const char* empty,
                        Keep&& keep_text, Wrap&& wrap_text) {
    // key is looked up before json_key, so when both are present and non-null the first one wins,
    // e.g. an array under "steps" beats a string under "steps_json".
    const core::Json* value = nullptr;
    for (const char* k : {key, json_key}) {
        auto it = task.find(k);
        if (it != task.end() && !it->is_null()) {
            value = &*it;
            break;
        }
    }
    // Missing or null under both keys gives the column's empty default.
    if (!value) return empty;
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        // Whitespace-only text is treated as absent.
        if (trimmed(text).empty()) return empty;
        core::Json parsed = core::parse_json_or_discarded(text);
        // Text that parses and passes keep_text is stored verbatim, not re-encoded, so its
        // original formatting is kept.
        if (!parsed.is_discarded() && keep_text(parsed)) return text;
        // Text that fails to parse, or parses to the wrong kind, is handed to wrap_text.
        return wrap_text(text);
    }
    // Non-string values are encoded canonically when they are the right kind; the wrong kind, e.g.
    // a number where an array is wanted, gives the empty default.
    if (keep_text(*value)) return write_json(*value);
    return empty;
}

// Plain text becomes a one-element array, e.g. "Visit the archive" is stored as ["Visit the
// archive"].
std::string steps_column(const core::Json& task) {
    return json_column(
        task, "steps", "steps_json", "[]", [](const core::Json& v) { return v.is_array(); },
        [](const std::string& text) { return write_json(core::Json::array({text})); });
}

// A payload that is not an object is dropped to "{}" rather than wrapped.
std::string payload_column(const core::Json& task) {
    return json_column(
        task, "payload", "payload_json", "{}", [](const core::Json& v) { return v.is_object(); },
        [](const std::string&) { return std::string("{}"); });
}

// Missing or non-numeric values give 0; a float is truncated by the cast, e.g. 2.9 gives 2.
std::int64_t integer_field(const core::Json& task, const char* key) {
    auto it = task.find(key);
    if (it == task.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        try {
            // stoll reads leading digits only, so " 3abc" gives 3; text with no digits, or out of
            // range, throws and gives 0.
            return std::stoll(trimmed(it->get<std::string>()));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Same rules as integer_field but keeps the fraction; a string like "0.75" parses to 0.75 and
// unparseable text gives 0.0.
double number_field(const core::Json& task, const char* key) {
    auto it = task.find(key);
    if (it == task.end()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        try {
            return std::stod(trimmed(it->get<std::string>()));
        } catch (const std::exception&) {
            return 0.0;
        }
    }
    return 0.0;
}

// One task already normalised and cut to its column limits, ready to bind into a research_tasks
// insert.
struct TaskRow {
    std::string hypothesis_id;
    std::int64_t position = 0;
    std::string task_kind;
    double confidence = 0.0;
    std::string priority;
    std::string task_text, location, url, expected_outcome;
    std::string steps_json, payload_json;
    std::string status;
};

// index is the task's place in the caller's array and is used as the position fallback.
TaskRow normalise_task(const core::Json& task, std::size_t index) {
    TaskRow row;
    row.task_kind = trimmed(json_text(task, "task_kind"));
    // Kinds are compared after trimming and case-sensitively; anything not in RESEARCH_TASK_KINDS
    // becomes "unclassified".
    if (!contains(RESEARCH_TASK_KINDS, row.task_kind)) row.task_kind = "unclassified";
    row.status = trimmed(json_text(task, "status"));
    // Unknown or empty statuses become "pending".
    if (!contains(RESEARCH_TASK_STATUSES, row.status)) row.status = "pending";
    row.priority = title_case(core::utf8::trim(json_text(task, "priority")));
    // Priority is matched case-insensitively through title_case, e.g. " high " gives "High";
    // "urgent" or empty gives "Medium".
    if (row.priority != "High" && row.priority != "Medium" && row.priority != "Low") row.priority = "Medium";
    row.steps_json = steps_column(task);
    row.payload_json = payload_column(task);
    // hypothesis_id is trimmed and cut to 64.
    row.hypothesis_id = core::utf8::cut(trimmed(json_text(task, "hypothesis_id")), 64);
    row.position = integer_field(task, "position");
    // A missing or zero position takes the array index, so an explicit 0 at index 3 is stored as 3
    // while index 0 stays 0.
    if (row.position == 0) row.position = static_cast<std::int64_t>(index);
    row.confidence = number_field(task, "classification_confidence");
    // The task text, location, url and expected outcome are cut but not trimmed, to 8000, 1024,
    // 2048 and 4000 respectively.
    row.task_text = core::utf8::cut(json_text(task, "task_text"), 8000);
    row.location = core::utf8::cut(json_text(task, "location"), 1024);
    row.url = core::utf8::cut(json_text(task, "url"), 2048);
    row.expected_outcome = core::utf8::cut(json_text(task, "expected_outcome"), 4000);
    return row;
}

// ---- focus person ---------------------------------------------------------------------------------

std::string focus_from_timeline_script(const core::html::Document& doc) {
    // Walks every node in document order and uses the first data-timeline script that yields a
    // focus name; later scripts are tried only if earlier ones give none.
    for (core::html::NodeId id = 0; id < doc.size(); ++id) {
        const auto& n = doc.node(id);
        if (!n.is_element("script") || !n.attribute("data-timeline")) continue;
        std::string content;
        // Gathers every text node from the node after the script up to subtree_end, so the
        // script's content is read even if it is split over several text nodes.
        for (core::html::NodeId c = id + 1; c < n.subtree_end; ++c) {
            if (doc.node(c).type == core::html::NodeType::TEXT) content += doc.node(c).text;
        }
        core::Json data = core::parse_json_or_discarded(content);
        // A script whose text is not a JSON object is skipped, not fatal.
        if (data.is_discarded() || !data.is_object()) continue;
        auto people = data.find("people");
        if (people == data.end() || !people->is_array()) continue;
        for (const auto& p : *people) {
            // The first person whose role is "focus" and whose trimmed name is non-empty wins.
            if (json_text(p, "role") != "focus") continue;
            std::string name = trimmed(json_text(p, "name"));
            if (!name.empty()) return name;
        }
    }
    return "";
}

// Fallback used only when no timeline script names a focus: an element carrying both
// data-person-group and data-role="focus" gives the group value as the name.
std::string focus_from_person_group(const core::html::Document& doc) {
    for (const auto& n : doc.nodes()) {
        if (n.type != core::html::NodeType::ELEMENT) continue;
        const auto* group = n.attribute("data-person-group");
        const auto* role = n.attribute("data-role");
        if (!group || !role || role->value != "focus") continue;
        // Compares where the two attributes start in the source text, so only tags written with
        // the group attribute first count.
        if (role->source.begin < group->source.begin) continue;  // the role must follow the group
        std::string name = trimmed(group->value);
        if (!name.empty()) return name;
    }
    return "";
}

// ---- analyses ---------------------------------------------------------------------------------------

double utc_text_to_epoch(const std::string& text) {
    // Unparseable text gives 0.0, which sorts that entry after all others in newest-first order.
    core::SystemTime t;
    if (!core::parse_utc_text(text, t)) return 0.0;
    return core::epoch_seconds(t);
}

// Stable, so entries with equal created_at keep the order they were gathered in; every entry must
// hold created_at as a number.
void sort_newest_first(std::vector<core::Json>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const core::Json& a, const core::Json& b) {
        return a["created_at"].get<double>() > b["created_at"].get<double>();
    });
}

// b's text is preferred and a's is used only when b's is empty.
std::string first_non_empty(const core::Json& b, const core::Json& a, const char* key) {
    std::string v = json_text(b, key);
    return v.empty() ? json_text(a, key) : v;
}

// Starts from a copy of b, so the merged entry keeps b's run_id, created_at and verified_pair_id.
core::Json pair_entry(const core::Json& a, const core::Json& b) {
    core::Json e = b;
    e["focus_person_name"] = first_non_empty(b, a, "focus_person_name");
    e["prompt_text"] = first_non_empty(b, a, "prompt_text");
    e["workflow_id"] = first_non_empty(b, a, "workflow_id");
    e["selected_model"] = "verified-mode";
    // Task counts are summed, e.g. 3 total and 1 done plus 4 total and 2 done gives 7 and 3.
    e["task_count_total"] =
        a["task_count_total"].get<std::int64_t>() + b["task_count_total"].get<std::int64_t>();
    e["task_count_done"] =
        a["task_count_done"].get<std::int64_t>() + b["task_count_done"].get<std::int64_t>();
    e["status"] = "completed";
    e["error_text"] = "";
    e["verified_mode_pair"] = true;
    // Lists a's run first, then b's; the tier labels keep each child's own selected_model in the
    // same order.
    e["pair_run_ids"] = core::Json::array({a["run_id"], b["run_id"]});
    e["pair_tier_labels"] = core::Json::array({a["selected_model"], b["selected_model"]});
    return e;
}

}  // namespace

// These three statuses must match the IN list in list_open_research_tasks_for_user.
bool is_open_task_status(std::string_view status) {
    return status == "pending" || status == "running" || status == "blocked";
}

// These four statuses must match the completed_at CASE in update_research_task_status and the
// markers in aggregate_evidence_for_run.
bool is_terminal_task_status(std::string_view status) {
    return status == "done" || status == "dead_end" || status == "skipped" || status == "failed";
}

// ---- reports --------------------------------------------------------------------------------------

std::string strip_markdown_code_fences(std::string_view text) {
    // Empty text is returned as is; anything else comes back trimmed.
    if (text.empty()) return std::string(text);
    std::string_view s = core::utf8::trim(text);
    // An opening fence may carry a word of letters, digits, '_' or '-', e.g. "```html\n<p>x</p>"
    // loses "```html" and the newline.
    if (s.substr(0, 3) == "```") {
        std::size_t i = 3;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-'))
            ++i;
        while (i < s.size() && is_space(s[i])) ++i;
        s.remove_prefix(i);
    }
    // A closing fence is stripped on its own, so text that only ends with ``` loses it too.
    if (s.size() >= 3 && s.substr(s.size() - 3) == "```") {
        s.remove_suffix(3);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    }
    // "```html\n<p>x</p>\n```" comes out as "<p>x</p>".
    return std::string(core::utf8::trim(s));
}

// Looks only at auditor_timeline; an empty timeline or any exception while parsing or reading it
// gives "".
std::string extract_focus_person_name_from_report(const core::Json& report) {
    const std::string timeline = json_text(report, "auditor_timeline");
    if (timeline.empty()) return "";
    try {
        const auto doc = core::html::Document::parse(timeline);
        std::string name = focus_from_timeline_script(doc);
        if (name.empty()) name = focus_from_person_group(doc);
        return name;
    } catch (const std::exception&) {
        return "";
    }
}

void save_final_report(const std::string& db_path, const std::string& run_id, UserId user_id,
                       const std::string& job_id, core::Json& report, const std::string& prompt_text,
                       const std::string& selected_model, const std::string& workflow_id,
                       const std::string& focus_person_name, const std::string& verified_pair_id) {
    // With an empty run_id nothing is written; otherwise it opens a write and hands over to the
    // Connection overload.
    if (run_id.empty()) return;
    write(db_path, [&](Connection& conn) {
        save_final_report(conn, run_id, user_id, job_id, report, prompt_text, selected_model, workflow_id,
                          focus_person_name, verified_pair_id);
    });
}

void save_final_report(Connection& conn, const std::string& run_id, UserId user_id, const std::string& job_id,
                       core::Json& report, const std::string& prompt_text, const std::string& selected_model,
                       const std::string& workflow_id, const std::string& focus_person_name,
                       const std::string& verified_pair_id) {
    // Runs on the caller's connection so it can share a write with other statements.
    if (run_id.empty()) return;
    // report is changed in place, so the caller sees the stripped fields after the call.
    if (report.is_object()) {
        for (const char* field : HTML_REPORT_FIELDS) {
            auto it = report.find(field);
            if (it == report.end() || !it->is_string()) continue;
            const std::string text = it->get<std::string>();
            // Only strings that contain a fence are rewritten; other fields keep their exact text.
            if (text.find("```") != std::string::npos) *it = strip_markdown_code_fences(text);
        }
    }
    std::string focus = focus_person_name;
    // An explicit name wins; otherwise one is taken from the report's auditor timeline.
    if (focus.empty()) focus = extract_focus_person_name_from_report(report);
    const std::string report_json = write_json(report);
    const double now = core::epoch_seconds_now();

    // Upsert keyed on run_id: saving again replaces every column, created_at included, so a
    // re-saved report moves to the top of newest-first lists.
    auto st = conn.prepare(
        "INSERT INTO final_reports (run_id, user_id, job_id, report_json, prompt_text, selected_model, "
        "workflow_id, created_at, focus_person_name, verified_pair_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?) "
        "ON CONFLICT(run_id) DO UPDATE SET user_id = excluded.user_id, job_id = excluded.job_id, "
        "report_json = excluded.report_json, prompt_text = excluded.prompt_text, "
        "selected_model = excluded.selected_model, workflow_id = excluded.workflow_id, "
        "created_at = excluded.created_at, focus_person_name = excluded.focus_person_name, "
        "verified_pair_id = excluded.verified_pair_id");
    st.bind_text(1, run_id);
    bind_user(st, 2, user_id);
    st.bind_text(3, job_id);
    st.bind_text(4, report_json);
    st.bind_text(5, prompt_text);
    st.bind_text(6, selected_model);
    st.bind_text(7, workflow_id);
    st.bind_double(8, now);
    st.bind_text(9, focus);
    st.bind_text(10, verified_pair_id);
    st.run();
}

core::Json get_final_report(const std::string& db_path, const std::string& run_id) {
    if (run_id.empty()) return nullptr;
    return read(db_path, [&](Connection& conn) -> core::Json {
        // LEFT JOIN so a report whose user is NULL or missing still comes back, with the user
        // fields null.
        auto st = conn.prepare(
            "SELECT f.run_id, f.user_id, u.name AS user_name, u.email AS user_email, "
            "u.account_code AS user_account_code, f.job_id, f.report_json, f.prompt_text, f.selected_model, "
            "f.workflow_id, f.focus_person_name, f.created_at FROM final_reports f "
            "LEFT JOIN users u ON u.id = f.user_id WHERE f.run_id = ?");
        st.bind_text(1, run_id);
        if (!st.step()) return nullptr;
        core::Json report = core::parse_json_or_discarded(st.text("report_json"));
        // A stored report_json that does not parse is returned as null rather than failing the
        // read.
        if (report.is_discarded()) report = nullptr;
        return core::Json{{"run_id", st.text("run_id")},
                          {"user_id", user_json(st, "user_id")},
                          {"user_name", optional_text(st, "user_name")},
                          {"user_email", optional_text(st, "user_email")},
                          {"user_account_code", optional_text(st, "user_account_code")},
                          {"job_id", st.text("job_id")},
                          {"report", std::move(report)},
                          {"prompt_text", st.text("prompt_text")},
                          {"selected_model", st.text("selected_model")},
                          {"workflow_id", st.text("workflow_id")},
                          {"focus_person_name", st.text("focus_person_name")},
                          {"created_at", st.real("created_at")}};
    });
}

// Returns an object keyed by run_id; empty ids and repeats are skipped, and ids without a saved
// report are simply absent.
core::Json get_analysis_headers(const std::string& db_path, const std::vector<std::string>& run_ids) {
    core::Json out = core::Json::object();
    if (run_ids.empty()) return out;
    read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT run_id, focus_person_name, prompt_text, selected_model, workflow_id, created_at "
            "FROM final_reports WHERE run_id = ?");
        for (const std::string& run_id : run_ids) {
            if (run_id.empty() || out.contains(run_id)) continue;
            // One prepared statement is reset and rebound for each id.
            st.reset();
            st.bind_text(1, run_id);
            if (!st.step()) continue;
            out[run_id] = core::Json{{"focus_person_name", st.text("focus_person_name")},
                                     {"prompt_text", st.text("prompt_text")},
                                     {"selected_model", st.text("selected_model")},
                                     {"workflow_id", st.text("workflow_id")},
                                     {"created_at", st.real("created_at")}};
        }
        // The value only gives the read callback something to return; results go into out.
        return 0;
    });
    return out;
}

core::Json list_user_analyses(const std::string& db_path, UserId user_id) {
    // An empty UserId gives an empty list without opening the database.
    if (!user_id) return core::Json::array();
    std::vector<core::Json> entries = read(db_path, [&](Connection& conn) {
        std::vector<core::Json> out;
        // One entry per saved report of the user, with the task totals counted per run and done
        // meaning status 'done' only.
        auto reports = conn.prepare(
            "SELECT f.run_id, f.focus_person_name, f.prompt_text, f.selected_model, f.workflow_id, "
            "f.created_at, "
            "f.verified_pair_id, (SELECT COUNT(*) FROM research_tasks t WHERE t.run_id = f.run_id) AS total, "
            "(SELECT COUNT(*) FROM research_tasks t WHERE t.run_id = f.run_id AND t.status = 'done') AS done "
            "FROM final_reports f WHERE f.user_id = ?");
        reports.bind_int64(1, *user_id);
        while (reports.step()) {
            out.push_back(core::Json{{"run_id", reports.text("run_id")},
                                     {"focus_person_name", reports.text("focus_person_name")},
                                     {"prompt_text", reports.text("prompt_text")},
                                     {"selected_model", reports.text("selected_model")},
                                     {"workflow_id", reports.text("workflow_id")},
                                     {"created_at", reports.real("created_at")},
                                     {"verified_pair_id", reports.text("verified_pair_id")},
                                     {"task_count_total", reports.int64("total")},
                                     {"task_count_done", reports.int64("done")},
                                     {"status", "completed"},
                                     {"error_text", ""}});
        }
        // A failed run keeps the person it was about and points at its latest job, so that the
        // list can name it and open the job (and its resume) until the job is purged.
        auto failed = conn.prepare(
            "SELECT r.run_id, r.focus_person_name, r.prompt_text, r.selected_model, r.workflow_id, "
            "r.created_at, r.status, r.error_text, "
            "COALESCE((SELECT j.id FROM background_jobs j WHERE j.run_id = r.run_id "
            "ORDER BY j.created_at DESC, j.rowid DESC LIMIT 1), '') AS job_id "
            "FROM usage_runs r WHERE r.user_id = ? AND r.status = 'failed' "
            "AND r.entry_mode = 'research' AND NOT EXISTS (SELECT 1 FROM final_reports f "
            "WHERE f.run_id = r.run_id AND f.user_id = ?)");
        failed.bind_int64(1, *user_id);
        failed.bind_int64(2, *user_id);
        while (failed.step()) {
            out.push_back(core::Json{{"run_id", failed.text("run_id")},
                                     {"job_id", failed.text("job_id")},
                                     {"focus_person_name", failed.text("focus_person_name")},
                                     {"prompt_text", failed.text("prompt_text")},
                                     {"selected_model", failed.text("selected_model")},
                                     {"workflow_id", failed.text("workflow_id")},
                                     {"created_at", utc_text_to_epoch(failed.text("created_at"))},
                                     {"verified_pair_id", ""},
                                     {"task_count_total", 0},
                                     {"task_count_done", 0},
                                     {"status", failed.text("status")},
                                     {"error_text", failed.text("error_text")}});
        }
        return out;
    });
    sort_newest_first(entries);

    // Verified Mode: the two earliest children of a pair become one entry.
    std::map<std::string, std::vector<std::size_t>> groups;
    // Failed runs carry an empty verified_pair_id, so only saved reports can be grouped.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string pair = json_text(entries[i], "verified_pair_id");
        if (!pair.empty()) groups[pair].push_back(i);
    }
    std::vector<bool> removed(entries.size(), false);
    std::vector<core::Json> pairs;
    for (const auto& [pair, members] : groups) {
        // A pair id seen once keeps its child as an ordinary entry.
        if (members.size() < 2) continue;
        // Members are in newest-first order; the two earliest are the last two.
        const std::size_t b = members[members.size() - 2];
        const std::size_t a = members[members.size() - 1];
        pairs.push_back(pair_entry(entries[a], entries[b]));
        // Both children are hidden and replaced by the single merged entry.
        removed[a] = removed[b] = true;
    }
    std::vector<core::Json> result;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!removed[i]) result.push_back(std::move(entries[i]));
    }
    for (auto& p : pairs) result.push_back(std::move(p));
    // Sorted again so the merged entry sits at b's created_at among the rest.
    sort_newest_first(result);
    return core::Json(std::move(result));
}

// Counts rows removed from each table; an empty run_id returns all zeros without touching the
// database.
core::Json delete_final_report_and_tasks(const std::string& db_path, const std::string& run_id) {
    core::Json counts{{"final_reports", 0}, {"research_tasks", 0}, {"research_run_context", 0}};
    if (run_id.empty()) return counts;
    write(db_path, [&](Connection& conn) {
        // Tasks and context go first and the report last, all inside one write.
        counts["research_tasks"] = conn.run("DELETE FROM research_tasks WHERE run_id = ?", run_id);
        counts["research_run_context"] =
            conn.run("DELETE FROM research_run_context WHERE run_id = ?", run_id);
        counts["final_reports"] = conn.run("DELETE FROM final_reports WHERE run_id = ?", run_id);
    });
    return counts;
}

// ---- tasks ----------------------------------------------------------------------------------------

int create_research_tasks(const std::string& db_path, const std::string& run_id, UserId user_id,
                          const core::Json& tasks) {
    // A non-array or empty list inserts nothing and returns 0.
    if (!tasks.is_array() || tasks.empty()) return 0;
    std::vector<TaskRow> rows;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Non-object elements are skipped but still advance i, so fallback positions follow the
        // caller's original indexes.
        if (tasks[i].is_object()) rows.push_back(normalise_task(tasks[i], i));
    }
    if (rows.empty()) return 0;
    // One timestamp is used for created_at and updated_at of every row in the batch.
    const std::string now = core::utc_text_now();
    return write(db_path, [&](Connection& conn) {
        // A report saved again must not double its tasks.
        if (conn.query_int64("SELECT 1 FROM research_tasks WHERE run_id = ? LIMIT 1", run_id)) return 0;
        auto st = conn.prepare(
            "INSERT INTO research_tasks (run_id, user_id, hypothesis_id, position, task_kind, "
            "classification_confidence, priority, task_text, location, url, expected_outcome, steps_json, "
            "payload_json, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)");
        int inserted = 0;
        for (const auto& r : rows) {
            st.reset();
            st.bind_text(1, run_id);
            bind_user(st, 2, user_id);
            st.bind_text(3, r.hypothesis_id);
            st.bind_int64(4, r.position);
            st.bind_text(5, r.task_kind);
            st.bind_double(6, r.confidence);
            st.bind_text(7, r.priority);
            st.bind_text(8, r.task_text);
            st.bind_text(9, r.location);
            st.bind_text(10, r.url);
            st.bind_text(11, r.expected_outcome);
            st.bind_text(12, r.steps_json);
            st.bind_text(13, r.payload_json);
            st.bind_text(14, r.status);
            st.bind_text(15, now);
            st.bind_text(16, now);
            // Counts the rows each insert reports as changed.
            inserted += st.run();
        }
        return inserted;
    });
}

// Syncs a run's tasks to a new list, matching rows by trimmed text, location and url; a non-array
// or empty list leaves no input rows, so every existing task of the run is deleted.
int replace_research_tasks(Connection& conn, const std::string& run_id, UserId user_id,
                           const core::Json& tasks) {
    std::vector<TaskRow> rows;
    if (tasks.is_array()) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i].is_object()) rows.push_back(normalise_task(tasks[i], i));
        }
    }
    const auto identity = [](const std::string& text, const std::string& location, const std::string& url) {
        // A JSON array dump as key keeps fields apart, so text containing separators cannot make
        // two different tasks collide.
        return core::Json::array({trimmed(text), trimmed(location), trimmed(url)}).dump();
    };
    // The run's rows by identity, oldest first (a card repeated in a report pairs with one row each).
    std::map<std::string, std::vector<std::int64_t>> existing;
    {
        auto st = conn.prepare(
            "SELECT id, task_text, location, url FROM research_tasks WHERE run_id = ? ORDER BY id");
        st.bind_text(1, run_id);
        while (st.step()) existing[identity(st.text(1), st.text(2), st.text(3))].push_back(st.int64(0));
    }
    const std::string now = core::utc_text_now();
    auto update = conn.prepare(
        "UPDATE research_tasks SET hypothesis_id = ?, position = ?, task_kind = ?, classification_confidence "
        "= ?, "
        "priority = ?, expected_outcome = ?, steps_json = ?, payload_json = ?, updated_at = ? WHERE id = ?");
    auto insert = conn.prepare(
        "INSERT INTO research_tasks (run_id, user_id, hypothesis_id, position, task_kind, "
        "classification_confidence, priority, task_text, location, url, expected_outcome, steps_json, "
        "payload_json, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)");
    for (const TaskRow& r : rows) {
        auto same = existing.find(identity(r.task_text, r.location, r.url));
        // A matched row keeps its status, evidence, notes and timestamps; only the planning
        // columns and updated_at are rewritten.
        if (same != existing.end() && !same->second.empty()) {
            update.reset();
            update.bind_all(r.hypothesis_id, r.position, r.task_kind, r.confidence, r.priority,
                            r.expected_outcome, r.steps_json, r.payload_json, now, same->second.front());
            update.run();
            // Each existing id is used once, so two identical cards against three identical rows
            // update two and delete the third.
            same->second.erase(same->second.begin());
            continue;
        }
        insert.reset();
        insert.bind_text(1, run_id);
        bind_user(insert, 2, user_id);
        insert.bind_text(3, r.hypothesis_id);
        insert.bind_int64(4, r.position);
        insert.bind_text(5, r.task_kind);
        insert.bind_double(6, r.confidence);
        insert.bind_text(7, r.priority);
        insert.bind_text(8, r.task_text);
        insert.bind_text(9, r.location);
        insert.bind_text(10, r.url);
        insert.bind_text(11, r.expected_outcome);
        insert.bind_text(12, r.steps_json);
        insert.bind_text(13, r.payload_json);
        // New tasks take the status normalise_task chose, "pending" unless a known status was
        // given.
        insert.bind_text(14, r.status);
        insert.bind_text(15, now);
        insert.bind_text(16, now);
        insert.run();
    }
    // Ids left unmatched are no longer in the report and are deleted.
    for (const auto& [key, ids] : existing) {
        for (std::int64_t id : ids) {
            conn.run("DELETE FROM research_tasks WHERE id = ?", id);
            // Task triage stores item_id as the task id in decimal text, so it is deleted with the
            // task.
            conn.run("DELETE FROM research_triage WHERE run_id = ? AND item_type = 'task' AND item_id = ?",
                     run_id, std::to_string(id));
        }
    }
    // Returns the number of normalised input tasks, not the number of rows changed.
    return static_cast<int>(rows.size());
}

// True as soon as one task row exists for the run.
bool run_has_research_tasks(const std::string& db_path, const std::string& run_id) {
    return read(db_path, [&](Connection& conn) {
        return conn.query_int64("SELECT 1 FROM research_tasks WHERE run_id = ? LIMIT 1", run_id).has_value();
    });
}

core::Json list_research_tasks_for_run(const std::string& db_path, const std::string& run_id) {
    return read(db_path, [&](Connection& conn) {
        // Position first, then id, so tasks with equal positions keep their insert order.
        auto st = conn.prepare(TASK_SELECT + "WHERE run_id = ? ORDER BY position ASC, id ASC");
        st.bind_text(1, run_id);
        return collect_tasks(st);
    });
}

core::Json get_research_task(const std::string& db_path, std::int64_t task_id) {
    return read(db_path, [&](Connection& conn) -> core::Json {
        auto st = conn.prepare(TASK_SELECT + "WHERE id = ?");
        st.bind_int64(1, task_id);
        if (!st.step()) return nullptr;
        return inflate_task(st);
    });
}

core::Json list_open_research_tasks_for_user(const std::string& db_path, UserId user_id, int limit) {
    return read(db_path, [&](Connection& conn) {
        // "IS ?" rather than "= ?" lets an empty UserId, bound as NULL, match tasks with no owner.
        auto st = conn.prepare(
            TASK_SELECT + "WHERE user_id IS ? AND status IN ('pending', 'running', 'blocked') ORDER BY " +
            PRIORITY_ORDER + ", created_at DESC, id DESC LIMIT ?");
        bind_user(st, 1, user_id);
        // A negative limit is bound as 0, which returns no rows.
        st.bind_int64(2, std::max(limit, 0));
        return collect_tasks(st);
    });
}

// Only pending tasks are read; the kind filter runs in C++, so an empty kinds list always gives an
// empty array while the sort order is kept.
core::Json list_executable_tasks_for_run(const std::string& db_path, const std::string& run_id,
                                         const std::vector<std::string>& kinds) {
    core::Json all = read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(TASK_SELECT + "WHERE run_id = ? AND status = 'pending' ORDER BY " +
                               PRIORITY_ORDER + ", position ASC, id ASC");
        st.bind_text(1, run_id);
        return collect_tasks(st);
    });
    core::Json out = core::Json::array();
    for (auto& t : all) {
        if (contains(kinds, t["task_kind"].get<std::string>())) out.push_back(std::move(t));
    }
    return out;
}

bool update_research_task_status(const std::string& db_path, std::int64_t task_id, const std::string& status,
                                 const std::optional<core::Json>& evidence,
                                 const std::optional<std::string>& user_notes,
                                 const std::optional<std::string>& executor_error) {
    // The status is checked before the database is opened, so an unknown value throws and writes
    // nothing.
    if (!contains(RESEARCH_TASK_STATUSES, status)) {
        throw core::InvalidArgument("unknown task status: " + core::utf8::quoted(status));
    }
    const std::string now = core::utc_text_now();
    return write(db_path, [&](Connection& conn) {
        // Numbered placeholders let ?1 and ?2 be reused; started_at is set only the first time a
        // task runs, while completed_at is rewritten on every terminal status.
        auto st = conn.prepare(
            "UPDATE research_tasks SET status = ?1, updated_at = ?2, "
            "started_at = CASE WHEN ?1 = 'running' AND (started_at IS NULL OR started_at = '') THEN ?2 "
            "ELSE started_at END, "
            "completed_at = CASE WHEN ?1 IN ('done', 'dead_end', 'skipped', 'failed') THEN ?2 ELSE "
            "completed_at END, "
            "evidence_json = CASE WHEN ?3 IS NULL THEN evidence_json ELSE ?3 END, "
            "user_notes = CASE WHEN ?4 IS NULL THEN user_notes ELSE ?4 END, "
            "executor_error = CASE WHEN ?5 IS NULL THEN executor_error ELSE ?5 END WHERE id = ?6");
        st.bind_text(1, status);
        st.bind_text(2, now);
        // Evidence that is given replaces the stored JSON; absent evidence binds NULL and the CASE
        // keeps the old value.
        if (evidence) {
            st.bind_text(3, write_json(*evidence));
        } else {
            st.bind_null(3);
        }
        // ?4 and ?5 keep the stored text when bound as NULL; a given empty string replaces it.
        st.bind(4, user_notes);
        st.bind(5, executor_error);
        st.bind_int64(6, task_id);
        // False when no task has the id.
        return st.run() > 0;
    });
}

// ---- run context ------------------------------------------------------------------------------------

void save_research_run_context(const std::string& db_path, const std::string& run_id, UserId user_id,
                               const std::string& user_input, const std::string& family_data,
                               const std::string& auditor_timeline, const std::string& contextualist_report,
                               const std::string& workflow_id, const std::string& selected_model,
                               const std::string& output_format) {
    // With an empty run_id nothing is written; otherwise it opens a write and hands over to the
    // Connection overload.
    if (run_id.empty()) return;
    write(db_path, [&](Connection& conn) {
        save_research_run_context(conn, run_id, user_id, user_input, family_data, auditor_timeline,
                                  contextualist_report, workflow_id, selected_model, output_format);
    });
}

void save_research_run_context(Connection& conn, const std::string& run_id, UserId user_id,
                               const std::string& user_input, const std::string& family_data,
                               const std::string& auditor_timeline, const std::string& contextualist_report,
                               const std::string& workflow_id, const std::string& selected_model,
                               const std::string& output_format) {
    if (run_id.empty()) return;
    const std::string now = core::utc_text_now();
    // Upsert on run_id: a repeat save replaces every field except created_at, which keeps the
    // first save's time.
    auto st = conn.prepare(
        "INSERT INTO research_run_context (run_id, user_id, user_input, family_data, auditor_timeline, "
        "contextualist_report, workflow_id, selected_model, output_format, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id) DO UPDATE SET user_id = "
        "excluded.user_id, "
        "user_input = excluded.user_input, family_data = excluded.family_data, "
        "auditor_timeline = excluded.auditor_timeline, contextualist_report = "
        "excluded.contextualist_report, "
        "workflow_id = excluded.workflow_id, selected_model = excluded.selected_model, "
        "output_format = excluded.output_format");
    st.bind_text(1, run_id);
    bind_user(st, 2, user_id);
    st.bind_text(3, user_input);
    st.bind_text(4, family_data);
    st.bind_text(5, auditor_timeline);
    st.bind_text(6, contextualist_report);
    st.bind_text(7, workflow_id);
    st.bind_text(8, selected_model);
    st.bind_text(9, output_format);
    st.bind_text(10, now);
    st.run();
}

// Returns null for an empty or unknown run_id; every column but user_id comes back as text.
core::Json get_research_run_context(const std::string& db_path, const std::string& run_id) {
    if (run_id.empty()) return nullptr;
    return read(db_path, [&](Connection& conn) -> core::Json {
        auto st = conn.prepare(
            "SELECT run_id, user_id, user_input, family_data, auditor_timeline, contextualist_report, "
            "workflow_id, "
            "selected_model, output_format, created_at FROM research_run_context WHERE run_id = ?");
        st.bind_text(1, run_id);
        if (!st.step()) return nullptr;
        core::Json row{{"run_id", st.text("run_id")}, {"user_id", user_json(st, "user_id")}};
        for (const char* c : {"user_input", "family_data", "auditor_timeline", "contextualist_report",
                              "workflow_id", "selected_model", "output_format", "created_at"}) {
            row[c] = st.text(c);
        }
        return row;
    });
}

// Builds one bullet per task with a terminal status, in the run's task order; pending, running and
// blocked tasks are left out, and no tasks gives "".
std::string aggregate_evidence_for_run(const std::string& db_path, const std::string& run_id) {
    static const std::map<std::string, std::string> MARKERS{{"done", "RESOLVED"},
                                                            {"dead_end", "DEAD-END"},
                                                            {"skipped", "SKIPPED"},
                                                            {"failed", "EXECUTOR-FAILED"}};
    std::vector<std::string> entries;
    for (const auto& task : list_research_tasks_for_run(db_path, run_id)) {
        auto marker = MARKERS.find(task["status"].get<std::string>());
        if (marker == MARKERS.end()) continue;
        const core::Json& evidence = task["evidence"];
        // An executor that could not search or fetch found nothing about the ancestor.
        const bool executor_failed = !trimmed(json_text(evidence, "error")).empty();
        const std::string notes = trimmed(task["user_notes"].get<std::string>());
        // A dead end caused only by an executor error and without notes is omitted entirely.
        if (executor_failed && marker->first == "dead_end" && notes.empty()) continue;
        // Gives lines like "- [DEAD-END] text", with optional indented Evidence and Notes lines
        // below.
        std::string entry = "- [" + marker->second + "] " + trimmed(task["task_text"].get<std::string>());
        const std::string summary = trimmed(json_text(evidence, "summary"));
        // An executor failure drops the evidence summary but keeps the task and its notes.
        if (!summary.empty() && !executor_failed) entry += "\n    Evidence: " + summary;
        if (!notes.empty()) entry += "\n    Notes: " + notes;
        entries.push_back(std::move(entry));
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are joined by single newlines, with none at the end.
        if (i > 0) out += "\n";
        out += entries[i];
    }
    return out;
}

// ---- triage -----------------------------------------------------------------------------------------

core::Json set_triage_decision(const std::string& db_path, std::int64_t user_id, const std::string& run_id,
                               const std::string& item_type, const std::string& item_id,
                               const std::string& decision) {
    // Type and decision are trimmed and lowercased, while item_id and run_id are only trimmed, so
    // ids stay case-sensitive.
    const std::string type = core::utf8::lower(core::utf8::trim(item_type));
    const std::string value = core::utf8::lower(core::utf8::trim(decision));
    const std::string id = trimmed(item_id);
    const std::string run = trimmed(run_id);
    if (type != "hypothesis" && type != "task") {
        throw core::InvalidArgument("Unknown triage item_type: " + core::utf8::quoted(type));
    }
    // An empty decision is valid and means clear the triage.
    if (!value.empty() && value != "promising" && value != "rejected" && value != "later") {
        throw core::InvalidArgument("Unknown triage decision: " + core::utf8::quoted(value));
    }
    if (id.empty()) throw core::InvalidArgument("triage item_id must be non-empty");
    if (run.empty()) throw core::InvalidArgument("triage run_id must be non-empty");

    // Every check runs before the database is opened, so invalid input writes nothing.
    const double now = core::epoch_seconds_now();
    write(db_path, [&](Connection& conn) {
        // Clearing deletes the row instead of storing an empty decision.
        if (value.empty()) {
            conn.run(
                "DELETE FROM research_triage WHERE user_id = ? AND run_id = ? AND item_type = ? AND item_id "
                "= ?",
                user_id, run, type, id);
            return;
        }
        // Upsert on the (user, run, type, item) key, so each item keeps one decision per user and
        // run.
        conn.run(
            "INSERT INTO research_triage (user_id, run_id, item_type, item_id, decision, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, run_id, item_type, item_id) "
            "DO UPDATE SET decision = excluded.decision, updated_at = excluded.updated_at",
            user_id, run, type, id, value, now);
    });
    // Echoes the normalised values, with decision "" after a clear.
    return core::Json{{"item_type", type}, {"item_id", id}, {"decision", value}};
}

core::Json list_triage_decisions(const std::string& db_path, std::int64_t user_id,
                                 const std::string& run_id) {
    // Both keys are always present, even for an empty run_id or no rows.
    core::Json out{{"hypothesis", core::Json::object()}, {"task", core::Json::object()}};
    if (run_id.empty()) return out;
    read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT item_type, item_id, decision FROM research_triage WHERE user_id = ? AND run_id = ? "
            "ORDER BY id ASC");
        st.bind_all(user_id, run_id);
        while (st.step()) {
            const std::string type = st.text(0);
            // Rows of any other type are ignored; with id ascending, a later row for the same item
            // would overwrite an earlier one.
            if (type == "hypothesis" || type == "task") out[type][st.text(1)] = st.text(2);
        }
    });
    return out;
}

}  // namespace user_store
