// trees/tree_analyses.cpp — analyses and saved helper answers in a tree database.
#include "trees/tree_analyses.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/clock.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "trees/tree_views.h"

namespace genealogy_db {

// Keeps analyses and saved helper answers in a tree database, and each public call runs one
// closure through read_tree or write_tree. Parameters from outside pass through
// normalize_analysis_params, which coerces and clamps them, and to_json stores them as compact
// JSON. Stored JSON is read back through parsed_or, so empty or unreadable text gives a fixed
// fallback instead of an error. Writes check their input before opening the database, and
// save_helper_run returns the row as get_helper_run reads it back. AI_OPTIONS lists the four
// offered options, and only the first, which matches DEFAULT_AI_OPTION, is marked default.
const AiOption AI_OPTIONS[4] = {
    {"openai-cheap", "Quick Look", true, "Fast, low-cost analysis \u2014 a solid first pass."},
    {"multi-agents-standard", "Careful Search", false,
     "Higher-quality \u2014 several AIs cross-check the places, hypotheses, and sources. Recommended for "
     "tough "
     "cases."},
    {"multi-agents-pro", "Unhurried Deep Dive", false,
     "Waits its turn at the AI service (usually under an hour, sometimes longer) and then does exactly the "
     "same "
     "research as Deep Dive. It keeps its place in the queue when you close the program."},
    {"multi-agents", "Deep Dive", false,
     "The most thorough \u2014 several top-tier AIs cross-check everything. Best for the hardest brick "
     "walls."},
};

namespace {

// A whole number from a JSON number or a text holding one; none otherwise.
std::optional<long long> as_integer(const core::Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    // Floats are clamped to ±1e15 so the cast can't overflow, and the cast truncates toward zero:
    // 3.7 gives 3 and -2.9 gives -2.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::clamp(d, -1e15, 1e15));
    }
    if (v.is_string()) {
        const std::string t = core::utf8::trimmed(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* end = nullptr;
        // The whole trimmed text must parse as a number: "2" gives 2 and "2.5" gives 2, while "2x"
        // gives none.
        double d = std::strtod(t.c_str(), &end);
        if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::clamp(d, -1e15, 1e15));
    }
    return std::nullopt;
}

std::optional<bool> as_bool(const core::Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Any non-zero number counts as true.
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string t = core::utf8::ascii_lower(core::utf8::trim(v.get<std::string>()));
        if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
        // Empty text counts as false, but unrecognised text such as "maybe" gives none, so the
        // caller keeps its default.
        if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) return false;
    }
    return std::nullopt;
}

// Empty or unparsable text gives the fallback. When the fallback is an object, a valid non-object
// such as "[1]" is rejected too, while a null fallback accepts any valid JSON.
core::Json parsed_or(const std::string& text, core::Json fallback) {
    if (text.empty()) return fallback;
    core::Json j = core::parse_json_or_discarded(text);
    if (j.is_discarded()) return fallback;
    if (fallback.is_object() && !j.is_object()) return fallback;
    return j;
}

// A missing key or a value that isn't a string gives empty text.
std::string param_text(const core::Json& params, const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only these three statuses make update_analysis stamp completed_at.
bool terminal(std::string_view status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

// Zero and negative ids become none, so save_helper_run stores NULL for them.
std::optional<std::int64_t> positive(std::optional<std::int64_t> v) {
    if (v && *v > 0) return v;
    return std::nullopt;
}

// The person's first name row (primary first, then by id), or "".
std::string first_name_row(sqlite::Connection& c, std::optional<std::int64_t> person) {
    // Without a person no query runs. Otherwise is_primary DESC puts a primary name first, the
    // lowest id breaks ties, and a person with no names gives "".
    if (!person) return {};
    return c
        .query_text(
            "SELECT name_display FROM individual_name WHERE ind_id = ? ORDER BY is_primary DESC, id LIMIT 1",
            *person)
        .value_or("");
}

}  // namespace

AnalysisParams normalize_analysis_params(const core::Json& raw) {
    AnalysisParams p;
    // Input that isn't an object keeps every default, and so does each key that is missing or
    // can't be read.
    if (!raw.is_object()) return p;
    auto field = [&](const char* key) -> const core::Json* {
        auto it = raw.find(key);
        return it == raw.end() ? nullptr : &*it;
    };
    // Values are clamped after coercion: 9 gives 6, -1 gives 0 and "2.5" gives 2; descendant
    // generations stop at 4.
    if (const auto* v = field("ancestor_generations"))
        if (auto n = as_integer(*v)) p.ancestor_generations = static_cast<int>(std::clamp(*n, 0LL, 6LL));
    if (const auto* v = field("descendant_generations"))
        if (auto n = as_integer(*v)) p.descendant_generations = static_cast<int>(std::clamp(*n, 0LL, 4LL));
    if (const auto* v = field("include_notes"))
        if (auto b = as_bool(*v)) p.include_notes = *b;
    if (const auto* v = field("include_sources"))
        if (auto b = as_bool(*v)) p.include_sources = *b;
    // The trimmed id must appear in ACCEPTED_AI_OPTIONS, which also holds ids no longer offered;
    // an unknown id keeps DEFAULT_AI_OPTION.
    if (const auto* v = field("ai_option"); v && v->is_string()) {
        const std::string id = core::utf8::trimmed(v->get<std::string>());
        if (std::find(std::begin(ACCEPTED_AI_OPTIONS), std::end(ACCEPTED_AI_OPTIONS), id) !=
            std::end(ACCEPTED_AI_OPTIONS))
            p.ai_option = id;
    }
    // The text is trimmed before the cut, so surrounding spaces don't count toward
    // MAX_USER_INPUT_CHARS.
    if (const auto* v = field("user_input"); v && v->is_string())
        p.user_input = core::utf8::cut(core::utf8::trimmed(v->get<std::string>()), MAX_USER_INPUT_CHARS);
    return p;
}

core::Json to_json(const AnalysisParams& p) {
    // All six fields are written, so passing the stored object back through
    // normalize_analysis_params gives the same parameters.
    return {{"ancestor_generations", p.ancestor_generations},
            {"descendant_generations", p.descendant_generations},
            {"include_notes", p.include_notes},
            {"include_sources", p.include_sources},
            {"ai_option", p.ai_option},
            {"user_input", p.user_input}};
}

// ---------------------------------------------------------------- analyses

std::int64_t create_analysis(const std::string& db_path, std::string_view analysis_type,
                             std::optional<std::int64_t> person_id, const AnalysisParams& params) {
    // The type is checked before write_tree, so an unknown type never opens the database for
    // writing.
    if (!find_analysis_type(analysis_type))
        throw core::InvalidArgument("Unknown analysis type: " + std::string(analysis_type));
    return write_tree(db_path, [&](sqlite::Connection& c) {
        c.run("INSERT INTO analysis (ind_id, analysis_type, params_json) VALUES (?, ?, ?)", person_id,
              analysis_type, core::compact_json(to_json(params)));
        // This is read in the same closure as the insert, so it is the new analysis's id.
        return c.last_insert_rowid();
    });
}

bool update_analysis(const std::string& db_path, std::int64_t analysis_id, const AnalysisUpdate& u) {
    // With nothing to write, the database isn't touched.
    if (!u.status && !u.run_id && !u.summary && !u.result_json) return false;
    // The status is checked before any write, so a bad status throws and leaves every field
    // unchanged.
    if (u.status &&
        std::find(std::begin(RUN_STATUSES), std::end(RUN_STATUSES), *u.status) == std::end(RUN_STATUSES))
        throw core::InvalidArgument("unknown status '" + *u.status +
                                    "'; expected one of pending, running, completed, failed, cancelled");
    return write_tree(db_path, [&](sqlite::Connection& c) {
        // Each given field is its own UPDATE, and changed adds up their row counts; for an unknown
        // id every count is 0, so the result is false.
        int changed = 0;
        if (u.status) {
            // A non-terminal status leaves any earlier completed_at in place.
            if (terminal(*u.status))
                changed += c.run("UPDATE analysis SET status = ?, completed_at = ? WHERE id = ?", *u.status,
                                 core::utc_text_now(), analysis_id);
            else
                changed += c.run("UPDATE analysis SET status = ? WHERE id = ?", *u.status, analysis_id);
        }
        if (u.run_id) changed += c.run("UPDATE analysis SET run_id = ? WHERE id = ?", *u.run_id, analysis_id);
        // The summary is cut to MAX_SUMMARY_CHARS before it is stored.
        if (u.summary)
            changed += c.run("UPDATE analysis SET summary = ? WHERE id = ?",
                             core::utf8::cut(*u.summary, MAX_SUMMARY_CHARS), analysis_id);
        if (u.result_json)
            changed += c.run("UPDATE analysis SET result_json = ? WHERE id = ?", *u.result_json, analysis_id);
        return changed > 0;
    });
}

bool set_analysis_work_status(const std::string& db_path, std::int64_t analysis_id, std::string_view value) {
    // " On_Hold " becomes "on_hold" before it is matched against the WORK_STATUSES ids, and the
    // error message shows this normalised value.
    const std::string v = core::utf8::lower(core::utf8::trim(value));
    const bool known = std::any_of(std::begin(WORK_STATUSES), std::end(WORK_STATUSES),
                                   [&](const WorkStatus& s) { return s.id == v; });
    if (!known)
        throw core::InvalidArgument("unknown work_status '" + v +
                                    "'; expected one of not_started, started, on_hold, completed");
    return write_tree(db_path, [&](sqlite::Connection& c) {
        return c.run("UPDATE analysis SET work_status = ? WHERE id = ?", v, analysis_id) > 0;
    });
}

bool delete_analysis(const std::string& db_path, std::int64_t analysis_id) {
    return write_tree(db_path, [&](sqlite::Connection& c) {
        // True only when a row was removed; an unknown id gives false.
        return c.run("DELETE FROM analysis WHERE id = ?", analysis_id) > 0;
    });
}

std::optional<AnalysisRecord> get_analysis(const std::string& db_path, std::int64_t analysis_id) {
    return read_tree(db_path, [&](sqlite::Connection& c) -> std::optional<AnalysisRecord> {
        sqlite::Statement st = c.prepare(
            "SELECT id, ind_id, analysis_type, status, run_id, summary, created_at, completed_at, "
            "last_viewed_at, "
            "work_status, result_json, params_json, plan_progress_json FROM analysis WHERE id = ?");
        st.bind_all(analysis_id);
        // An unknown id gives none rather than an error.
        if (!st.step()) return std::nullopt;
        AnalysisRecord a;
        a.id = st.int64(0);
        a.ind_id = st.opt_int64(1);
        a.analysis_type = st.text(2);
        a.status = st.text(3);
        a.run_id = st.text(4);
        a.summary = st.text(5);
        a.created_at = st.text(6);
        a.completed_at = st.opt_text(7);
        a.last_viewed_at = st.opt_text(8);
        // An empty work_status reads as "not_started", the first WORK_STATUSES entry.
        a.work_status = st.text(9).empty() ? "not_started" : st.text(9);
        // result falls back to null, so any valid JSON report is kept; params and plan_progress
        // fall back to empty objects.
        a.result = parsed_or(st.text(10), nullptr);
        a.params = parsed_or(st.text(11), core::Json::object());
        a.plan_progress = parsed_or(st.text(12), core::Json::object());
        return a;
    });
}

std::optional<std::string> touch_analysis_viewed(const std::string& db_path, std::int64_t analysis_id) {
    // The stamp is taken before the write, so the returned text is exactly what was stored.
    const std::string stamp = core::utc_text_now();
    bool changed = write_tree(db_path, [&](sqlite::Connection& c) {
        return c.run("UPDATE analysis SET last_viewed_at = ? WHERE id = ?", stamp, analysis_id) > 0;
    });
    if (!changed) return std::nullopt;
    return stamp;
}

bool set_analysis_plan_progress(const std::string& db_path, std::int64_t analysis_id,
                                const core::Json& progress) {
    const std::string text = core::compact_json(progress);
    // The length is counted in characters of the serialised text; text that is too long returns
    // false before the database is opened, so the old progress stays.
    if (core::utf8::length(text) > MAX_PLAN_PROGRESS_CHARS) return false;
    return write_tree(db_path, [&](sqlite::Connection& c) {
        return c.run("UPDATE analysis SET plan_progress_json = ? WHERE id = ?", text, analysis_id) > 0;
    });
}

std::vector<RecentAnalysis> list_recent_analyses(const std::string& db_path, std::size_t limit) {
    return read_tree(db_path, [&](sqlite::Connection& c) {
        // The views are built once per listing and reused for every row.
        detail::PersonViews views(c);
        sqlite::Statement st = c.prepare(
            "SELECT id, ind_id, analysis_type, status, created_at, summary, last_viewed_at, params_json, "
            "plan_progress_json FROM analysis ORDER BY created_at DESC, id DESC LIMIT ?");
        // A limit of 0 is raised to 1.
        st.bind_all(static_cast<std::int64_t>(std::max<std::size_t>(limit, 1)));
        std::vector<RecentAnalysis> out;
        while (st.step()) {
            RecentAnalysis a;
            a.id = st.int64(0);
            a.ind_id = st.opt_int64(1);
            // Name and lifespan are filled only while the person still exists; otherwise both stay
            // empty.
            if (a.ind_id && views.exists(*a.ind_id)) {
                a.person = views.display_name(*a.ind_id);
                a.lifespan = views.lifespan(*a.ind_id);
            }
            a.analysis_type = st.text(2);
            a.status = st.text(3);
            a.created_at = st.text(4);
            a.summary = st.text(5);
            a.last_viewed_at = st.text(6);
            // params_json is not normalised here, so ai_option and user_input are taken as stored.
            core::Json params = parsed_or(st.text(7), core::Json::object());
            a.ai_option = param_text(params, "ai_option");
            a.user_input = param_text(params, "user_input");
            a.plan_progress = parsed_or(st.text(8), core::Json::object());
            out.push_back(std::move(a));
        }
        return out;
    });
}

// ---------------------------------------------------------------- helper answers

std::optional<HelperRun> get_helper_run(const std::string& db_path, std::int64_t helper_run_id) {
    return read_tree(db_path, [&](sqlite::Connection& c) -> std::optional<HelperRun> {
        sqlite::Statement st = c.prepare(
            "SELECT id, tool_id, title, created_at, ind_id, media_id, library_id, inputs_json, result_text, "
            "render_html "
            "FROM helper_runs WHERE id = ?");
        st.bind_all(helper_run_id);
        // An unknown id gives none.
        if (!st.step()) return std::nullopt;
        HelperRun h;
        h.id = st.int64(0);
        h.tool_id = st.text(1);
        h.title = st.text(2);
        h.created_at = st.text(3);
        h.ind_id = st.opt_int64(4);
        h.media_id = st.opt_int64(5);
        h.library_id = st.opt_int64(6);
        h.inputs = parsed_or(st.text(7), core::Json::object());
        h.result_text = st.text(8);
        // A NULL or 0 render_html reads as false.
        h.render_html = !st.is_null(9) && st.int64(9) != 0;
        // Each run costs one extra query for the person's name.
        h.person_name = first_name_row(c, h.ind_id);
        return h;
    });
}

HelperRun save_helper_run(const std::string& db_path, const HelperRunInput& in) {
    // The title is cut to MAX_HELPER_TITLE_CHARS, and non-positive links are stored as NULL.
    const std::int64_t id = write_tree(db_path, [&](sqlite::Connection& c) {
        c.run(
            "INSERT INTO helper_runs (tool_id, title, inputs_json, result_text, render_html, ind_id, "
            "media_id, "
            "library_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            in.tool_id, core::utf8::cut(in.title, MAX_HELPER_TITLE_CHARS), core::compact_json(in.inputs),
            in.result_text, in.render_html, positive(in.ind_id), positive(in.media_id),
            positive(in.library_id));
        return c.last_insert_rowid();
    });
    // Reading the row back also returns columns the insert left to the table, such as created_at.
    return *get_helper_run(db_path, id);
}

std::vector<HelperRun> list_helper_runs(const std::string& db_path, const HelperRunFilter& f) {
    return read_tree(db_path, [&](sqlite::Connection& c) {
        // When ?1 (the person) is given, only that person's runs match and ?2 is ignored.
        // Otherwise a true ?2 keeps runs with no person, and false keeps all runs. An empty ?3
        // matches every tool. For example, person 5 with unlinked_only set returns only person 5's
        // runs.
        sqlite::Statement st = c.prepare(
            "SELECT id, tool_id, title, created_at, ind_id, media_id, library_id FROM helper_runs WHERE "
            "(CASE WHEN ?1 IS NOT NULL THEN ind_id = ?1 WHEN ?2 THEN ind_id IS NULL ELSE 1 END) AND (?3 = '' "
            "OR "
            "tool_id = ?3) ORDER BY id DESC LIMIT ?4");
        st.bind_all(f.person, f.unlinked_only, f.tool_id,
                    static_cast<std::int64_t>(std::max<std::size_t>(f.limit, 1)));
        std::vector<HelperRun> out;
        while (st.step()) {
            HelperRun h;
            h.id = st.int64(0);
            h.tool_id = st.text(1);
            h.title = st.text(2);
            h.created_at = st.text(3);
            h.ind_id = st.opt_int64(4);
            h.media_id = st.opt_int64(5);
            h.library_id = st.opt_int64(6);
            // Each listed row costs one name query.
            h.person_name = first_name_row(c, h.ind_id);
            out.push_back(std::move(h));
        }
        return out;
    });
}

bool delete_helper_run(const std::string& db_path, std::int64_t helper_run_id) {
    return write_tree(db_path, [&](sqlite::Connection& c) {
        // True only when a row was deleted.
        return c.run("DELETE FROM helper_runs WHERE id = ?", helper_run_id) > 0;
    });
}

}  // namespace genealogy_db
