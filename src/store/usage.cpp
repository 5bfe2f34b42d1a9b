// store/usage.cpp — usage runs, daily counts, statistics and relay metering.
#include "store/usage.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/json_columns.h"
#include "store/settings.h"

namespace user_store {

// Entry modes that record activity rather than an analysis; ANALYSIS_ONLY spells the same two
// values in SQL, so statistics and the analyses-only listing skip these rows.
const std::vector<std::string> NON_ANALYSIS_ENTRY_MODES = {"login", "session_resume"};
// get_global_ai_option_cost_stats keeps only models in this list; runs under any other
// selected_model are read by its query but dropped from the result.
const std::vector<std::string> KNOWN_AI_OPTION_MODELS = {
    "gemini-2.5-flash",       "gemini-3.1-pro-preview",
    "claude-standard",        "claude-enhanced",
    "openai-cheap",           "openai-standard",
    "claude-advanced",        "claude-auto",
    "multi-agents-cheap",     "multi-agents-standard",
    "multi-agents-pro",       "multi-agents",
    "gemini-3-flash-preview", "gemini-3.1-pro-preview-mid",
};
// model_tier tests this list before MIDDLE_TIER_MODELS, so a model named in both would count as
// "advanced".
const std::vector<std::string> ADVANCED_TIER_MODELS = {"gemini-3.1-pro-preview", "claude-advanced"};
// Any model in neither tier list, including an empty or unrecognised name, falls to "standard".
const std::vector<std::string> MIDDLE_TIER_MODELS = {"claude-enhanced", "multi-agents-standard",
                                                     "gemini-3.1-pro-preview-mid"};

namespace {

// The activity modes, spelled once for SQL; must match NON_ANALYSIS_ENTRY_MODES.
constexpr const char* ANALYSIS_ONLY = "entry_mode NOT IN ('login', 'session_resume')";

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Missing keys, non-number values (numeric strings included) and non-object inputs all give 0.0,
// so a malformed summary adds nothing instead of throwing.
double number_or_zero(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return 0.0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

std::int64_t integer_or_zero(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    // Float counts are truncated toward zero, e.g. 12.9 tokens adds 12, so summaries that hold
    // float token counts still sum as integers.
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

// The usage recorded for a phase whose api_usage is null; it has no agent_runs key.
core::Json zero_summary() {
    return core::Json{{"prompt_tokens", 0},
                      {"completion_tokens", 0},
                      {"estimated_cost_usd", 0.0},
                      {"models", core::Json::array()}};
}

// Writes an insertion-ordered value with the canonical separators and ASCII escapes.
std::string ordered_json_text(const nlohmann::ordered_json& v) {
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += nlohmann::ordered_json(it.key()).dump(-1, ' ', true);
            out += ": ";
            out += ordered_json_text(it.value());
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            out += ordered_json_text(item);
        }
        return out + "]";
    }
    return v.dump(-1, ' ', true);
}

// Reads a run's phase map inside the caller's transaction; nullopt when the run is missing.
std::optional<core::Json> read_phase_map(Connection& conn, const std::string& run_id) {
    auto text = conn.query_text("SELECT phase_usage_json FROM usage_runs WHERE run_id = ?", run_id);
    if (!text) {
        // The column is NOT NULL, so a missing value means a missing row.
        return std::nullopt;
    }
    return read_json_object(*text);
}

// Merges every phase entry's api_usage and writes map, merged usage and totals.
void write_phase_map(Connection& conn, const std::string& run_id, const core::Json& phases) {
    // Totals are rebuilt from every phase on each write rather than adding a delta, so rewriting
    // one phase replaces its earlier contribution instead of adding it again.
    std::vector<core::Json> summaries;
    for (const auto& [name, entry] : phases.items()) {
        // Entries that are not objects or have no api_usage contribute nothing to the merged
        // totals.
        if (entry.is_object() && entry.contains("api_usage")) summaries.push_back(entry["api_usage"]);
    }
    core::Json merged = merge_usage_summaries(summaries);
    // merge_usage_summaries always returns the three numeric keys, so the get calls below read
    // values it produced; the statement updates zero rows when run_id does not exist.
    conn.run(
        "UPDATE usage_runs SET phase_usage_json = ?, api_usage_json = ?, total_prompt_tokens = ?, "
        "total_completion_tokens = ?, total_cost_usd = ? WHERE run_id = ?",
        write_json(phases), write_json(merged), merged["prompt_tokens"].get<std::int64_t>(),
        merged["completion_tokens"].get<std::int64_t>(), merged["estimated_cost_usd"].get<double>(), run_id);
}

// Seconds from created_at to completed_at (UTC text), when both parse and the end is later.
std::optional<double> duration_seconds(const std::string& created_at,
                                       const std::optional<std::string>& completed_at) {
    // A run without completed_at, with a timestamp that does not parse, or whose end is not after
    // its start yields no duration; model_cost_stats still counts its cost but leaves it out of
    // the average duration.
    if (!completed_at) return std::nullopt;
    core::SystemTime start, end;
    if (!core::parse_utc_text(created_at, start) || !core::parse_utc_text(*completed_at, end))
        return std::nullopt;
    if (end <= start) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

// Accumulates per-model cost statistics from rows of (selected_model, total_cost_usd,
// created_at, completed_at).
std::map<std::string, ModelCostStats> model_cost_stats(Statement& st) {
    // cost and runs cover every row, while duration and timed cover only rows with a usable
    // duration, so the two averages can have different denominators.
    struct Acc {
        double cost = 0;
        std::int64_t runs = 0;
        double duration = 0;
        std::int64_t timed = 0;
    };
    std::map<std::string, Acc> acc;
    while (st.step()) {
        // operator[] creates the model's accumulator on its first row, so each distinct
        // selected_model text becomes one entry.
        Acc& a = acc[st.text(0)];
        a.cost += st.real(1);
        a.runs += 1;
        if (auto d = duration_seconds(st.text(2), st.opt_text(3))) {
            a.duration += *d;
            a.timed += 1;
        }
    }
    std::map<std::string, ModelCostStats> out;
    for (const auto& [model, a] : acc) {
        ModelCostStats s;
        s.total_cost_usd = a.cost;
        s.run_count = a.runs;
        // Example: three runs costing 0.30 in total, two of them timed at 60 s and 120 s, give
        // avg_cost_usd 0.10 and avg_duration_seconds 90; the zero checks keep an untimed model at
        // 0 instead of dividing by zero.
        s.avg_cost_usd = a.runs ? a.cost / static_cast<double>(a.runs) : 0.0;
        s.avg_duration_seconds = a.timed ? a.duration / static_cast<double>(a.timed) : 0.0;
        out[model] = s;
    }
    return out;
}

std::string insert_usage_run(const std::string& db_path, std::int64_t user_id, const std::string& entry_mode,
                             const std::string& workflow_id, const std::string& workflow_label,
                             const std::string& selected_model, const std::string& output_format,
                             const std::string& prompt_text, bool counts_toward_limit,
                             const std::string& meta_json) {
    // The id is generated before the insert and returned, so callers pass it to the update and
    // usage functions below.
    std::string run_id = core::random_hex(16);
    // A single clock reading feeds both created_at and created_day, so the two cannot fall on
    // different days around midnight.
    auto now = core::clock().now();
    write(db_path, [&](Connection& conn) {
        // New rows start as 'running' with '{}' for both usage maps, which gives read_phase_map an
        // object to read before any phase is recorded.
        conn.run(
            "INSERT INTO usage_runs (run_id, user_id, entry_mode, workflow_id, workflow_label, "
            "selected_model, "
            "output_format, prompt_text, counts_toward_limit, created_at, created_day, status, "
            "api_usage_json, "
            "phase_usage_json, gedcom_meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'running', '{}', "
            "'{}', ?)",
            run_id, user_id, entry_mode, workflow_id, workflow_label, selected_model, output_format,
            prompt_text, counts_toward_limit, core::utc_text(now), core::local_day_key(now), meta_json);
    });
    return run_id;
}

}  // namespace

void set_usage_run_focus_person(const std::string& db_path, const std::string& run_id,
                                const std::string& focus_person_name) {
    // Trimming and cutting to 200 happen before the empty check, so a name of only spaces is
    // ignored rather than stored; an unknown run_id updates no row and reports nothing.
    const std::string name = core::utf8::cut(core::utf8::trim(focus_person_name), 200);
    if (run_id.empty() || name.empty()) return;
    write(db_path, [&](Connection& conn) {
        conn.run("UPDATE usage_runs SET focus_person_name = ? WHERE run_id = ?", name, run_id);
    });
}

std::string model_tier(const std::string& selected_model) {
    if (contains(ADVANCED_TIER_MODELS, selected_model)) return "advanced";
    if (contains(MIDDLE_TIER_MODELS, selected_model)) return "middle";
    return "standard";
}

// Adds the top-level totals of every object summary, sums per-model figures keyed by model name (a
// missing, non-string or empty name becomes "unknown"), and concatenates all object entries of
// agent_runs.
core::Json merge_usage_summaries(const std::vector<core::Json>& summaries) {
    std::int64_t prompt = 0, completion = 0;
    double cost = 0.0;
    struct ModelAcc {
        std::int64_t prompt = 0, completion = 0;
        double cost = 0.0;
    };
    std::map<std::string, ModelAcc> models;
    std::vector<core::Json> runs;

    for (const core::Json& s : summaries) {
        if (!s.is_object()) continue;
        prompt += integer_or_zero(s, "prompt_tokens");
        completion += integer_or_zero(s, "completion_tokens");
        cost += number_or_zero(s, "estimated_cost_usd");
        // Per-model figures come only from each summary's models array and are not reconciled with
        // its top-level totals; a summary with tokens but no models raises only the totals.
        if (auto it = s.find("models"); it != s.end() && it->is_array()) {
            for (const core::Json& m : *it) {
                if (!m.is_object()) continue;
                std::string name = "unknown";
                if (auto n = m.find("model");
                    n != m.end() && n->is_string() && !n->get<std::string>().empty()) {
                    name = n->get<std::string>();
                }
                ModelAcc& acc = models[name];
                acc.prompt += integer_or_zero(m, "prompt_tokens");
                acc.completion += integer_or_zero(m, "completion_tokens");
                acc.cost += number_or_zero(m, "estimated_cost_usd");
            }
        }
        if (auto it = s.find("agent_runs"); it != s.end() && it->is_array()) {
            for (const core::Json& r : *it) {
                if (r.is_object()) runs.push_back(r);
            }
        }
    }

    // Models are listed by cost, highest first, with ties by name: costs {a: 0.5, b: 1.0, c: 0.5}
    // give b, a, c.
    std::vector<std::pair<std::string, ModelAcc>> ordered(models.begin(), models.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second.cost != b.second.cost) return a.second.cost > b.second.cost;
        return a.first < b.first;
    });
    core::Json model_list = core::Json::array();
    for (const auto& [name, acc] : ordered) {
        model_list.push_back({{"model", name},
                              {"prompt_tokens", acc.prompt},
                              {"completion_tokens", acc.completion},
                              {"estimated_cost_usd", acc.cost}});
    }
    // Agent runs are ordered by numeric started_at; a missing or non-numeric value counts as 0 and
    // sorts first, and stable_sort keeps input order among equal times.
    std::stable_sort(runs.begin(), runs.end(), [](const core::Json& a, const core::Json& b) {
        return number_or_zero(a, "started_at") < number_or_zero(b, "started_at");
    });
    core::Json run_list = core::Json::array();
    for (auto& r : runs) run_list.push_back(std::move(r));

    // The result always holds all five keys, with empty arrays when nothing was merged, so readers
    // can index them without checks.
    return core::Json{{"prompt_tokens", prompt},
                      {"completion_tokens", completion},
                      {"estimated_cost_usd", cost},
                      {"models", std::move(model_list)},
                      {"agent_runs", std::move(run_list)}};
}

// ------------------------------------------------------------------ usage runs

bool is_valid_run_id(std::string_view run_id) {
    // Accepts 1 to MAX_RUN_ID_CHARS characters drawn only from ASCII letters, digits, '-' and '_':
    // "ab_12-x" passes, while "" or "ab.12" fails.
    if (run_id.empty() || run_id.size() > MAX_RUN_ID_CHARS) return false;
    for (const char c : run_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string create_usage_run(const std::string& db_path, std::int64_t user_id, const std::string& entry_mode,
                             const std::string& workflow_id, const std::string& workflow_label,
                             const std::string& selected_model, const std::string& output_format,
                             const std::string& prompt_text, bool counts_toward_limit) {
    // Without metadata the run stores "{}" in gedcom_meta_json, the same text the other overload
    // stores for a null value.
    return insert_usage_run(db_path, user_id, entry_mode, workflow_id, workflow_label, selected_model,
                            output_format, prompt_text, counts_toward_limit, "{}");
}

std::string create_usage_run(const std::string& db_path, std::int64_t user_id, const std::string& entry_mode,
                             const std::string& workflow_id, const std::string& workflow_label,
                             const std::string& selected_model, const std::string& output_format,
                             const std::string& prompt_text, bool counts_toward_limit,
                             const nlohmann::ordered_json& gedcom_meta) {
    // Non-null metadata goes through ordered_json_text, so its keys are stored in the caller's
    // insertion order.
    std::string meta = gedcom_meta.is_null() ? "{}" : ordered_json_text(gedcom_meta);
    return insert_usage_run(db_path, user_id, entry_mode, workflow_id, workflow_label, selected_model,
                            output_format, prompt_text, counts_toward_limit, meta);
}

// Works on the caller's connection, so the phase read and both updates share the caller's
// transaction; a missing run makes it return without writing anything.
void update_usage_run(Connection& conn, const std::string& run_id, const std::string& phase_name,
                      const std::string& phase_status, const std::string& overall_status,
                      const core::Json& api_usage, const std::string& error_text) {
    auto phases = read_phase_map(conn, run_id);
    if (!phases) return;
    std::string now = core::utc_text_now();
    (*phases)[phase_name] = core::Json{{"status", phase_status},
                                       {"updated_at", now},
                                       {"error_text", error_text},
                                       {"api_usage", api_usage.is_null() ? zero_summary() : api_usage}};
    write_phase_map(conn, run_id, *phases);
    // Only "failed" and "completed" stamp completed_at; any other status keeps the earlier value,
    // and a later finishing call overwrites it with the newer time.
    bool finished = overall_status == "failed" || overall_status == "completed";
    // status and error_text are replaced on every call, so passing "" clears an earlier error
    // text.
    conn.run(
        "UPDATE usage_runs SET status = ?, error_text = ?, "
        "completed_at = CASE WHEN ? THEN ? ELSE completed_at END WHERE run_id = ?",
        overall_status, error_text, finished, now, run_id);
}

void update_usage_run(const std::string& db_path, const std::string& run_id, const std::string& phase_name,
                      const std::string& phase_status, const std::string& overall_status,
                      const core::Json& api_usage, const std::string& error_text) {
    // Wraps the connection overload in its own write transaction for callers that are not already
    // inside one.
    write(db_path, [&](Connection& conn) {
        update_usage_run(conn, run_id, phase_name, phase_status, overall_status, api_usage, error_text);
    });
}

bool record_batch_agent_usage(const std::string& db_path, const std::string& run_id,
                              const core::Json& agent_run) {
    // Returns false for an empty run_id, a non-object agent_run or a missing run, and true when
    // the run is appended or already present.
    if (run_id.empty() || !agent_run.is_object()) return false;
    return write(db_path, [&](Connection& conn) {
        auto phases = read_phase_map(conn, run_id);
        if (!phases) return false;
        core::Json runs = core::Json::array();
        if (auto it = phases->find("phase2-batch"); it != phases->end() && it->is_object()) {
            const core::Json& entry = *it;
            if (auto u = entry.find("api_usage"); u != entry.end() && u->is_object()) {
                if (auto r = u->find("agent_runs"); r != u->end() && r->is_array()) runs = *r;
            }
        }
        const core::Json* handle = agent_run.contains("batch_handle") ? &agent_run["batch_handle"] : nullptr;
        const core::Json* custom_id = agent_run.contains("custom_id") ? &agent_run["custom_id"] : nullptr;
        // The duplicate check applies only when both batch_handle and custom_id are present; a
        // match on both returns true without writing, while a run lacking either key is appended
        // on every call.
        if (handle && custom_id) {
            for (const core::Json& r : runs) {
                if (r.is_object() && r.value("batch_handle", core::Json()) == *handle &&
                    r.value("custom_id", core::Json()) == *custom_id) {
                    return true;
                }
            }
        }
        runs.push_back(agent_run);

        std::vector<core::Json> as_summaries;
        for (const core::Json& r : runs) {
            if (!r.is_object()) continue;
            // Each stored run is turned into a summary from its own token, cost and models fields,
            // with 0 or an empty array when a field is absent.
            core::Json s = {{"prompt_tokens", r.value("prompt_tokens", core::Json(0))},
                            {"completion_tokens", r.value("completion_tokens", core::Json(0))},
                            {"estimated_cost_usd", r.value("estimated_cost_usd", core::Json(0.0))},
                            {"models", r.value("models", core::Json::array())}};
            as_summaries.push_back(std::move(s));
        }
        core::Json usage = merge_usage_summaries(as_summaries);
        // The converted summaries carry no agent_runs, so the merged list is empty; it is replaced
        // by the stored list, which keeps append order rather than started_at order.
        usage["agent_runs"] = runs;
        (*phases)["phase2-batch"] = core::Json{{"status", "completed"},
                                               {"updated_at", core::utc_text_now()},
                                               {"error_text", ""},
                                               {"api_usage", usage}};
        // The batch phase is always marked completed with an empty error, and the run's totals are
        // recomputed over all phases.
        write_phase_map(conn, run_id, *phases);
        return true;
    });
}

bool add_phase_usage(const std::string& db_path, const std::string& run_id, const std::string& phase_name,
                     const core::Json& api_usage) {
    // Folds api_usage into the phase's existing usage rather than replacing it: 100 prompt tokens
    // already stored plus 50 gives 150. A non-object api_usage only re-merges what is stored, and
    // the phase is marked completed with its error cleared.
    if (run_id.empty() || phase_name.empty()) return false;
    return write(db_path, [&](Connection& conn) {
        auto phases = read_phase_map(conn, run_id);
        if (!phases) return false;
        std::vector<core::Json> parts;
        if (auto it = phases->find(phase_name); it != phases->end() && it->is_object()) {
            if (auto u = it->find("api_usage"); u != it->end() && u->is_object()) parts.push_back(*u);
        }
        if (api_usage.is_object()) parts.push_back(api_usage);
        (*phases)[phase_name] = core::Json{{"status", "completed"},
                                           {"updated_at", core::utc_text_now()},
                                           {"error_text", ""},
                                           {"api_usage", merge_usage_summaries(parts)}};
        write_phase_map(conn, run_id, *phases);
        return true;
    });
}

namespace {

// The fields every reader of a usage run returns, from a row of usage_runs columns.
core::Json usage_run_fields(Statement& st) {
    // A NULL completed_at stays JSON null, so readers can tell an unfinished run from one with a
    // time.
    core::Json completed = nullptr;
    if (auto c = st.opt_text("completed_at")) completed = *c;
    return core::Json{
        {"run_id", st.text("run_id")},
        {"user_id", st.int64("user_id")},
        {"entry_mode", st.text("entry_mode")},
        {"workflow_id", st.text("workflow_id")},
        {"workflow_label", st.text("workflow_label")},
        {"selected_model", st.text("selected_model")},
        {"output_format", st.text("output_format")},
        {"prompt_text", st.text("prompt_text")},
        {"created_at", st.text("created_at")},
        {"completed_at", completed},
        {"status", st.text("status")},
        {"error_text", st.text("error_text")},
        {"prompt_tokens", st.int64("total_prompt_tokens")},
        {"completion_tokens", st.int64("total_completion_tokens")},
        {"total_cost_usd", st.real("total_cost_usd")},
        {"api_usage", read_json_object(st.text("api_usage_json"))},
    };
}

}  // namespace

core::Json get_usage_run_by_run_id(const std::string& db_path, const std::string& run_id) {
    // An empty run_id returns null without querying; an unknown id also returns null.
    if (run_id.empty()) return nullptr;
    return read(db_path, [&](Connection& conn) -> core::Json {
        auto st = conn.prepare(
            "SELECT run_id, user_id, entry_mode, workflow_id, workflow_label, selected_model, output_format, "
            "prompt_text, counts_toward_limit, gedcom_meta_json, created_at, completed_at, status, "
            "error_text, "
            "total_prompt_tokens, total_completion_tokens, total_cost_usd, api_usage_json, focus_person_name "
            "FROM usage_runs WHERE run_id = ?");
        st.bind_all(run_id);
        if (!st.step()) return nullptr;
        core::Json row = usage_run_fields(st);
        row["counts_toward_limit"] = st.int64("counts_toward_limit") != 0;
        // Here gedcom_meta_json is returned as raw text, unlike the list readers that parse it
        // into gedcom_meta.
        row["gedcom_meta_json"] = st.text("gedcom_meta_json");
        row["focus_person_name"] = st.text("focus_person_name");
        return row;
    });
}

namespace {

core::Json select_usage_runs(const std::string& db_path, std::optional<std::int64_t> user_id, int limit,
                             bool analyses_only) {
    return read(db_path, [&](Connection& conn) {
        // The inner JOIN leaves out runs whose user row no longer exists; rows come newest first,
        // with id breaking ties between equal created_at values.
        auto st = conn.prepare(
            std::string("SELECT r.run_id, r.user_id, u.name AS user_name, u.email AS user_email, "
                        "u.account_code AS user_account_code, u.is_admin AS user_is_admin, r.entry_mode, "
                        "r.workflow_id, r.workflow_label, r.selected_model, r.output_format, r.prompt_text, "
                        "r.created_at, r.completed_at, r.status, r.error_text, r.total_prompt_tokens, "
                        "r.total_completion_tokens, r.total_cost_usd, r.api_usage_json, r.phase_usage_json, "
                        "r.gedcom_meta_json FROM usage_runs r JOIN users u ON u.id = r.user_id "
                        "WHERE (? IS NULL OR r.user_id = ?) AND (? = 0 OR r.") +
            ANALYSIS_ONLY + ") ORDER BY r.created_at DESC, r.id DESC LIMIT ?");
        // user_id and the analyses flag each feed an "off or match" test, so one statement serves
        // the filtered and the unfiltered listings.
        st.bind_all(user_id, user_id, analyses_only ? 1 : 0, limit);
        core::Json rows = core::Json::array();
        while (st.step()) {
            core::Json row = usage_run_fields(st);
            row["user_name"] = st.text("user_name");
            row["user_email"] = st.text("user_email");
            row["user_account_code"] = st.text("user_account_code");
            row["user_is_admin"] = st.int64("user_is_admin") != 0;
            row["phase_usage"] = read_json_object(st.text("phase_usage_json"));
            row["gedcom_meta"] = read_json_object(st.text("gedcom_meta_json"));
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

}  // namespace

core::Json list_usage_runs(const std::string& db_path, std::optional<std::int64_t> user_id, int limit) {
    return select_usage_runs(db_path, user_id, limit, false);
}

core::Json list_analysis_usage_runs(const std::string& db_path, std::optional<std::int64_t> user_id,
                                    int limit) {
    return select_usage_runs(db_path, user_id, limit, true);
}

bool delete_usage_run(const std::string& db_path, const std::string& run_id) {
    return write(db_path, [&](Connection& conn) {
        // True only when a row was actually removed, so an unknown run_id gives false.
        return conn.run("DELETE FROM usage_runs WHERE run_id = ?", run_id) > 0;
    });
}

int clear_usage_runs(const std::string& db_path) {
    // Returns the number of deleted rows; general_ai_calls is not touched.
    return write(db_path, [](Connection& conn) { return conn.run("DELETE FROM usage_runs"); });
}

int reset_user_usage_stats(const std::string& db_path, std::int64_t user_id) {
    return write(db_path, [&](Connection& conn) {
        return conn.run("DELETE FROM usage_runs WHERE user_id = ?", user_id);
    });
}

// The same deletion as clear_usage_runs.
int reset_all_usage_stats(const std::string& db_path) {
    return clear_usage_runs(db_path);
}

// ------------------------------------------------------------------ daily counts

core::Json get_daily_prompt_usage_breakdown(const std::string& db_path, std::int64_t user_id) {
    return read(db_path, [&](Connection& conn) { return daily_prompt_usage_breakdown(conn, user_id); });
}

core::Json daily_prompt_usage_breakdown(Connection& conn, std::int64_t user_id) {
    auto user = conn.prepare(
        "SELECT is_admin, daily_prompt_limit, middle_daily_prompt_limit, advanced_daily_prompt_limit "
        "FROM users WHERE id = ?");
    user.bind_all(user_id);
    // An unknown user is an error here rather than an empty breakdown.
    if (!user.step()) throw core::InvalidArgument("User not found.");
    bool admin = user.int64(0) != 0;
    // Administrators get ADMIN_DAILY_PROMPT_LIMIT in every tier regardless of their stored
    // per-tier limits.
    std::map<std::string, std::int64_t> limits = {
        {"standard", admin ? ADMIN_DAILY_PROMPT_LIMIT : user.int64(1)},
        {"middle", admin ? ADMIN_DAILY_PROMPT_LIMIT : user.int64(2)},
        {"advanced", admin ? ADMIN_DAILY_PROMPT_LIMIT : user.int64(3)},
    };
    std::map<std::string, std::int64_t> used = {{"standard", 0}, {"middle", 0}, {"advanced", 0}};
    // Counts today's runs (by local day key) that count toward the limit and did not fail or get
    // cancelled, so a run still marked running already uses quota.
    auto runs = conn.prepare(
        "SELECT selected_model FROM usage_runs WHERE user_id = ? AND counts_toward_limit = 1 "
        "AND created_day = ? AND status NOT IN ('failed', 'cancelled')");
    runs.bind_all(user_id, core::local_day_key_now());
    while (runs.step()) used[model_tier(runs.text(0))] += 1;

    // Example: two standard runs today against a stored limit of 5 give "standard": {"used": 2,
    // "limit": 5}; tiers are decided from the current tier lists each time it runs.
    core::Json out = core::Json::object();
    for (const char* tier : {"standard", "middle", "advanced"}) {
        out[tier] = {{"used", used[tier]}, {"limit", limits[tier]}};
    }
    return out;
}

// ------------------------------------------------------------------ statistics

std::map<std::int64_t, UserUsageStats> get_usage_stats_by_user(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        std::map<std::int64_t, UserUsageStats> out;
        // Only analysis runs are counted, and users with none are absent from the map rather than
        // present with zeros.
        auto st = conn.prepare(
            std::string("SELECT user_id, COUNT(*), COALESCE(SUM(total_prompt_tokens), 0), "
                        "COALESCE(SUM(total_completion_tokens), 0), COALESCE(SUM(total_cost_usd), 0) "
                        "FROM usage_runs WHERE ") +
            ANALYSIS_ONLY + " GROUP BY user_id");
        while (st.step()) {
            out[st.int64(0)] = UserUsageStats{st.int64(1), st.int64(2), st.int64(3), st.real(4)};
        }
        return out;
    });
}

std::map<std::int64_t, std::string> get_last_activity_by_user(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        std::map<std::int64_t, std::string> out;
        // Unlike the statistics, this includes login and session_resume rows, so signing in counts
        // as activity.
        auto st = conn.prepare("SELECT user_id, MAX(created_at) FROM usage_runs GROUP BY user_id");
        while (st.step()) out[st.int64(0)] = st.text(1);
        return out;
    });
}

std::map<std::string, ModelCostStats> get_user_model_cost_stats(const std::string& db_path,
                                                                std::int64_t user_id) {
    return read(db_path, [&](Connection& conn) {
        // Only completed runs with a positive cost and a non-empty model are included, so free or
        // failed runs do not lower the averages.
        auto st = conn.prepare(
            std::string("SELECT selected_model, total_cost_usd, created_at, completed_at FROM usage_runs "
                        "WHERE user_id = ? AND status = 'completed' AND total_cost_usd > 0 "
                        "AND selected_model <> '' AND ") +
            ANALYSIS_ONLY);
        st.bind_all(user_id);
        return model_cost_stats(st);
    });
}

std::map<std::string, ModelCostStats> get_global_ai_option_cost_stats(const std::string& db_path) {
    // An empty cutoff (no reset recorded) includes every run; otherwise only rows whose created_at
    // text compares greater than the cutoff are kept.
    std::string cutoff = get_ai_option_stats_reset_at(db_path);
    auto all = read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            std::string("SELECT selected_model, total_cost_usd, created_at, completed_at FROM usage_runs "
                        "WHERE status = 'completed' AND total_cost_usd > 0 AND (? = '' OR created_at > ?) "
                        "AND ") +
            ANALYSIS_ONLY);
        st.bind_all(cutoff, cutoff);
        return model_cost_stats(st);
    });
    std::map<std::string, ModelCostStats> known;
    for (auto& [model, stats] : all) {
        if (contains(KNOWN_AI_OPTION_MODELS, model)) known[model] = stats;
    }
    return known;
}

std::string reset_ai_option_stats(const std::string& db_path) {
    // Stores the current time as the reset marker and returns it; the global AI option statistics
    // then count only runs created after it.
    return set_app_setting(db_path, "ai_option_stats_reset_at", core::iso8601_micros_now());
}

std::string get_ai_option_stats_reset_at(const std::string& db_path) {
    return get_app_setting(db_path, "ai_option_stats_reset_at", "");
}

core::Json list_judgeable_runs(const std::string& db_path, const std::string& model_prefix, int limit) {
    return read(db_path, [&](Connection& conn) {
        // A prefix test by length, not LIKE, so "_" and "%" in the prefix stay literal.
        auto st = conn.prepare(
            "SELECT f.run_id, f.selected_model, f.focus_person_name, f.created_at, r.total_cost_usd, "
            "r.status "
            "FROM final_reports f LEFT JOIN usage_runs r ON r.run_id = f.run_id "
            "WHERE substr(f.selected_model, 1, length(?)) = ? ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
        // Example: prefix "claude" matches "claude-advanced"; an empty prefix matches every
        // report, because a zero-length substr equals ''.
        st.bind_all(model_prefix, model_prefix, limit);
        core::Json rows = core::Json::array();
        while (st.step()) {
            core::Json row = {
                {"run_id", st.text(0)},     {"selected_model", st.text(1)}, {"focus_person_name", st.text(2)},
                {"created_at", st.real(3)}, {"total_cost_usd", nullptr},    {"status", nullptr}};
            // The LEFT JOIN keeps a report whose usage run was deleted, leaving its total_cost_usd
            // and status as null.
            if (auto c = st.opt_real(4)) row["total_cost_usd"] = *c;
            if (auto s = st.opt_text(5)) row["status"] = *s;
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

// ------------------------------------------------------------------ relay metering

void record_general_ai_call(const std::string& db_path, std::int64_t user_id, const std::string& provider,
                            const std::string& alias, const std::string& model, const std::string& feature,
                            const std::string& status, std::int64_t input_tokens, std::int64_t output_tokens,
                            double cost_usd, const std::string& prompt_preview) {
    // Exceptions from the write are caught and logged to stderr, so a metering failure does not
    // reach the caller.
    try {
        auto now = core::clock().now();
        write(db_path, [&](Connection& conn) {
            conn.run(
                "INSERT INTO general_ai_calls (user_id, created_at, created_day, provider, alias, model, "
                "feature, "
                "status, input_tokens, output_tokens, cost_usd, prompt_preview) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                user_id, core::utc_text(now), core::local_day_key(now), provider, alias, model,
                core::utf8::cut(feature, 64), status, input_tokens, output_tokens, cost_usd,
                core::utf8::cut(prompt_preview, 500));
        });
    } catch (const std::exception& e) {
        std::cerr << "[general_ai] FAILED to record metering row: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[general_ai] FAILED to record metering row: unknown error" << std::endl;
    }
}

double get_general_ai_spend_today(const std::string& db_path, std::int64_t user_id) {
    return read(db_path, [&](Connection& conn) { return general_ai_spend_today(conn, user_id); });
}

// Sums the current local day only; COALESCE gives 0 when the user has no rows, and the step result
// is not checked because the aggregate always yields one row.
double general_ai_spend_today(Connection& conn, std::int64_t user_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(SUM(cost_usd), 0) FROM general_ai_calls WHERE user_id = ? AND created_day = ?");
    st.bind_all(user_id, core::local_day_key_now());
    st.step();
    return st.real(0);
}

double get_general_ai_cost_of_day(const std::string& db_path, const std::string& day_key) {
    return read(db_path, [&](Connection& conn) {
        // day_key is compared as text, so it has to use the same form as local_day_key to match
        // any rows.
        auto st =
            conn.prepare("SELECT COALESCE(SUM(cost_usd), 0) FROM general_ai_calls WHERE created_day = ?");
        st.bind_all(day_key);
        st.step();
        return st.real(0);
    });
}

core::Json list_general_ai_calls(const std::string& db_path, int limit) {
    // Out-of-range limits are pulled in rather than rejected: 0 becomes 1 and 10000 becomes 500.
    limit = std::clamp(limit, 1, 500);
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT c.id, c.user_id, c.created_at, c.created_day, c.provider, c.alias, c.model, c.feature, "
            "c.status, "
            "c.input_tokens, c.output_tokens, c.cost_usd, c.prompt_preview, u.name AS user_name, "
            "u.account_code "
            "FROM general_ai_calls c LEFT JOIN users u ON u.id = c.user_id ORDER BY c.id DESC LIMIT ?");
        st.bind_all(limit);
        core::Json rows = core::Json::array();
        while (st.step()) {
            core::Json row = {
                {"id", st.int64("id")},
                {"user_id", st.int64("user_id")},
                {"created_at", st.text("created_at")},
                {"created_day", st.text("created_day")},
                {"provider", st.text("provider")},
                {"alias", st.text("alias")},
                {"model", st.text("model")},
                {"feature", st.text("feature")},
                {"status", st.text("status")},
                {"input_tokens", st.int64("input_tokens")},
                {"output_tokens", st.int64("output_tokens")},
                {"cost_usd", st.real("cost_usd")},
                {"prompt_preview", st.text("prompt_preview")},
                {"user_name", nullptr},
                {"account_code", nullptr},
            };
            // user_name and account_code stay null when the call's user row no longer exists,
            // because of the LEFT JOIN.
            if (auto n = st.opt_text("user_name")) row["user_name"] = *n;
            if (auto c = st.opt_text("account_code")) row["account_code"] = *c;
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

void set_user_general_ai_budget(const std::string& db_path, std::int64_t user_id, double budget_usd) {
    // NaN becomes 0, negative budgets become 0 and larger ones are capped at
    // GENERAL_AI_MAX_BUDGET_USD; an unknown user_id updates no row.
    double budget = std::isnan(budget_usd) ? 0.0 : std::clamp(budget_usd, 0.0, GENERAL_AI_MAX_BUDGET_USD);
    write(db_path, [&](Connection& conn) {
        conn.run("UPDATE users SET general_ai_daily_budget_usd = ?, updated_at = ? WHERE id = ?", budget,
                 core::utc_text_now(), user_id);
    });
}

}  // namespace user_store
