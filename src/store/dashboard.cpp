// store/dashboard.cpp — assembling the administrators' dashboard.
#include "store/dashboard.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "store/db.h"
#include "store/error_log.h"
#include "store/feedback.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"

namespace user_store {

namespace {

// The dashboard's window filter below sees only the runs that list_usage_runs returns when called
// with this number.
constexpr int DASHBOARD_RUN_LIMIT = 2000;

// Returns 0.0 for a non-object, a missing key or a non-numeric value, so malformed usage entries
// add nothing instead of throwing.
double number(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return 0.0;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The cast truncates toward zero, so 12.9 tokens counts as 12.
std::int64_t integer(const core::Json& obj, const char* key) {
    return static_cast<std::int64_t>(number(obj, key));
}

// One group's running sums. order is used only for agents, where it holds the earliest position
// the agent took in any run's agent list.
struct Totals {
    std::int64_t runs = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    double cost = 0.0;
    std::size_t order = 0;

    // Each call counts as one run, so for models and agents runs counts usage entries rather than
    // top-level runs.
    void add(std::int64_t prompt, std::int64_t completion, double c) {
        ++runs;
        prompt_tokens += prompt;
        completion_tokens += completion;
        cost += c;
    }
    // key names the group's label field, such as "model" or "mode".
    core::Json json(const char* key, const std::string& name) const {
        return {{key, name},
                {"runs", runs},
                {"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_cost_usd", cost}};
    }
};

// Entries by cost, most expensive first, then by name.
core::Json by_cost(const std::map<std::string, Totals>& groups, const char* key) {
    // The map already yields entries by name, and the stable sort keeps that for equal costs. For
    // example, a 0.5, b 0.5 and c 1.0 come out as c, a, b.
    std::vector<std::pair<std::string, Totals>> list(groups.begin(), groups.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.second.cost != b.second.cost) return a.second.cost > b.second.cost;
        return a.first < b.first;
    });
    core::Json out = core::Json::array();
    for (const auto& [name, t] : list) out.push_back(t.json(key, name));
    return out;
}

struct JobFigures {
    std::int64_t running = 0;
    std::int64_t queued = 0;
    std::int64_t batch_waiting = 0;
    std::int64_t batch_pending_submissions = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    // Stays null until some completed job falls in the window.
    core::Json avg_seconds = nullptr;
};

JobFigures job_figures(const std::string& db_path, std::optional<double> window_seconds) {
    // With no window, the bound -1e300 lets every completed job through.
    const double since = window_seconds ? core::epoch_seconds_now() - *window_seconds : -1e300;
    return read(db_path, [&](Connection& conn) {
        JobFigures f;
        // Live jobs; those waiting on a provider batch are counted apart from the status they hold.
        auto live = conn.prepare(
            "SELECT j.status, (SELECT COUNT(*) FROM batch_submissions b WHERE b.job_id = j.id AND b.status = "
            "'pending') AS pending FROM background_jobs j WHERE j.status IN ('running', 'queued')");
        // A running or queued job with pending batch submissions counts only as batch-waiting. For
        // example, a running job with 2 pending adds 1 to batch_waiting, 2 to
        // batch_pending_submissions and nothing to running.
        while (live.step()) {
            const bool running = live.text(0) == "running";
            const std::int64_t pending = live.int64(1);
            if (pending > 0) {
                ++f.batch_waiting;
                f.batch_pending_submissions += pending;
            } else if (running) {
                ++f.running;
            } else {
                ++f.queued;
            }
        }
        // SUM over a comparison counts matching rows. It yields NULL when no row qualifies, hence
        // value_or(0); AVG is likewise NULL without completed jobs.
        auto done = conn.prepare(
            "SELECT SUM(status = 'completed'), SUM(status = 'failed'), "
            "AVG(CASE WHEN status = 'completed' THEN completed_at - created_at END) FROM background_jobs "
            "WHERE completed_at IS NOT NULL AND completed_at >= ?");
        done.bind_all(since);
        if (done.step()) {
            f.completed = done.opt_int64(0).value_or(0);
            f.failed = done.opt_int64(1).value_or(0);
            // Rounds to one decimal: 12.34 s becomes round(123.4) / 10 = 12.3.
            if (auto avg = done.opt_real(2)) f.avg_seconds = std::round(*avg * 10.0) / 10.0;
        }
        return f;
    });
}

}  // namespace

core::Json get_admin_dashboard_data(const std::string& db_path, std::optional<double> window_seconds) {
    const std::vector<User> users = list_users(db_path);
    core::Json all_runs = list_usage_runs(db_path, std::nullopt, DASHBOARD_RUN_LIMIT);
    core::Json runs = core::Json::array();
    // Runs are kept when their created_at text is at or after now minus the window. A run without
    // created_at reads as "", which sorts first, so it drops out of any window.
    if (window_seconds) {
        // UTC text times of one form compare in time order.
        const std::string since =
            core::utc_text(core::clock().now() - std::chrono::duration_cast<core::SystemTime::duration>(
                                                     std::chrono::duration<double>(*window_seconds)));
        for (auto& run : all_runs) {
            if (run.value("created_at", std::string()) >= since) runs.push_back(std::move(run));
        }
    } else {
        runs = std::move(all_runs);
    }

    // The summary sums cover only the runs kept by the window.
    std::int64_t prompt_tokens = 0, completion_tokens = 0;
    double cost = 0.0;
    std::map<std::string, Totals> modes, models, agents;
    std::map<std::int64_t, Totals> per_user;
    for (const auto& run : runs) {
        const std::int64_t p = run.value("prompt_tokens", std::int64_t{0});
        const std::int64_t c = run.value("completion_tokens", std::int64_t{0});
        const double usd = run.value("total_cost_usd", 0.0);
        prompt_tokens += p;
        completion_tokens += c;
        cost += usd;
        // A run with no entry_mode is grouped under "", and one with no user_id under user 0.
        modes[run.value("entry_mode", std::string())].add(p, c, usd);
        per_user[run.value("user_id", std::int64_t{0})].add(p, c, usd);

        // Model and agent figures come from each run's api_usage. Entries that are not objects are
        // skipped, and a model entry without a name is grouped as "unknown".
        const core::Json& usage = run.contains("api_usage") ? run["api_usage"] : core::Json::object();
        if (usage.is_object() && usage.contains("models") && usage["models"].is_array()) {
            for (const auto& m : usage["models"]) {
                if (!m.is_object()) continue;
                const std::string name = m.value("model", std::string("unknown"));
                models[name].add(integer(m, "prompt_tokens"), integer(m, "completion_tokens"),
                                 number(m, "estimated_cost_usd"));
            }
        }
        if (usage.is_object() && usage.contains("agent_runs") && usage["agent_runs"].is_array()) {
            std::size_t position = 0;
            for (const auto& a : usage["agent_runs"]) {
                if (!a.is_object()) continue;
                const std::string name = a.value("agent", std::string());
                const bool first_seen = !agents.count(name);
                Totals& t = agents[name];
                t.add(integer(a, "prompt_tokens"), integer(a, "completion_tokens"),
                      number(a, "estimated_cost_usd"));
                // position counts only object entries within one run. The agent keeps the smallest
                // position seen across runs: if one run lists planner then writer and another
                // lists writer alone, both get order 0.
                t.order = first_seen ? position : std::min(t.order, position);
                ++position;
            }
        }
    }

    std::vector<std::pair<std::string, Totals>> agent_list(agents.begin(), agents.end());
    // Agents sort by that earliest position and then by name, so in the example above planner
    // precedes writer.
    std::stable_sort(agent_list.begin(), agent_list.end(), [](const auto& a, const auto& b) {
        if (a.second.order != b.second.order) return a.second.order < b.second.order;
        return a.first < b.first;
    });
    core::Json agent_json = core::Json::array();
    for (const auto& [name, t] : agent_list) {
        core::Json entry = t.json("agent", name);
        entry["order"] = t.order;
        agent_json.push_back(std::move(entry));
    }

    core::Json user_rows = core::Json::array();
    std::int64_t active_users = 0;
    // Every user appears, including inactive ones. Today's prompt counts are read per user, while
    // the run and cost totals are 0 when the user has no run in the window.
    for (const User& u : users) {
        if (u.is_active) ++active_users;
        core::Json row = user_to_json(u);
        const core::Json today = get_daily_prompt_usage_breakdown(db_path, u.id);
        row["prompts_used_today"] = today["standard"]["used"];
        row["middle_prompts_used_today"] = today["middle"]["used"];
        row["advanced_prompts_used_today"] = today["advanced"]["used"];
        const auto it = per_user.find(u.id);
        row["total_runs"] = it == per_user.end() ? 0 : it->second.runs;
        row["total_cost_usd"] = it == per_user.end() ? 0.0 : it->second.cost;
        user_rows.push_back(std::move(row));
    }

    core::Json ai_options = core::Json::object();
    // Keyed by model, copying the stored cost statistics for each AI option.
    for (const auto& [model, st] : get_global_ai_option_cost_stats(db_path)) {
        ai_options[model] = {{"avg_cost_usd", st.avg_cost_usd},
                             {"total_cost_usd", st.total_cost_usd},
                             {"run_count", st.run_count},
                             {"avg_duration_seconds", st.avg_duration_seconds}};
    }

    // Job counts use the same window as the runs, but measured in epoch seconds against
    // completed_at.
    const JobFigures jobs = job_figures(db_path, window_seconds);
    const std::int64_t run_count = static_cast<std::int64_t>(runs.size());
    // usage_history is the windowed run list itself, while errors and feedback are capped at 100
    // and 200 entries regardless of the window.
    return {
        {"summary",
         {{"total_users", static_cast<std::int64_t>(users.size())},
          {"active_users", active_users},
          {"recent_runs", run_count},
          {"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_cost_usd", cost},
          {"active_jobs", jobs.running},
          {"queued_jobs", jobs.queued},
          {"batch_waiting_jobs", jobs.batch_waiting},
          {"batch_pending_submissions", jobs.batch_pending_submissions},
          {"jobs_completed_window", jobs.completed},
          {"jobs_failed_window", jobs.failed},
          {"jobs_avg_seconds", jobs.avg_seconds}}},
        {"settings",
         {{"disabled_user_message", get_disabled_user_message(db_path)},
          {"step1_banner_message", get_step1_banner_message(db_path)},
          {"maintenance_banner_enabled", get_maintenance_banner_enabled(db_path)},
          {"maintenance_banner_message", get_maintenance_banner_message(db_path)},
          {"lockout_non_admins_enabled", get_lockout_non_admins_enabled(db_path)},
          {"announcement_banner_enabled", get_announcement_banner_enabled(db_path)},
          {"announcement_banner_message", get_announcement_banner_message(db_path)}}},
        {"models", by_cost(models, "model")},
        {"modes", by_cost(modes, "mode")},
        {"agents", agent_json},
        {"ai_options", ai_options},
        {"ai_options_reset_at", get_ai_option_stats_reset_at(db_path)},
        {"users", user_rows},
        {"usage_history", runs},
        {"errors", list_recent_errors(db_path, 100)},
        {"feedback", list_feedback_responses(db_path, 200)},
    };
}

}  // namespace user_store
