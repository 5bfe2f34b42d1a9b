// findings/tier_judge.cpp — blind content, objective counts, the judge prompt and its answer, the
// panel and the ranking of the AI options.
#include "findings/tier_judge.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/html.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/usage.h"

namespace tier_judge {

using core::Json;

// Eight scoring dimensions whose weights add up to 1.00. Each key is the JSON name the judge must
// answer with, the name kept in verdict scores and the name used in every mean. The weight is
// printed in the prompt as a whole percentage and used by weighted_total. The definition text goes
// only into the prompt, never into rubric_json.
const std::array<RubricDimension, 8> RUBRIC = {{
    {"non_fabrication", "Non-fabrication", 0.2,
     "Are the named repositories, archives, collections, and shelfmarks REAL and do they plausibly hold what "
     "the report claims? 5 = nothing invented; every named source is a real institution/collection. 1 = "
     "multiple fabricated archives, collection names, or manuscript shelfmarks presented as if "
     "authoritative."},
    {"source_quality", "Source quality", 0.18,
     "Beyond merely existing — is each cited source the RIGHT and most SPECIFIC source for the record being "
     "sought, and is it precisely cited? 5 = names the exact collection / record group / catalogue (e.g. "
     "'Drouin Collection, Sainte-Zedor parish register' or 'GRO England & Wales civil index') that actually "
     "holds the target record. 1 = vague ('search online', 'check church records'), or points to a generic "
     "aggregator when a specific authoritative source exists, or names a real source that does not hold the "
     "relevant record."},
    {"jurisdiction_era", "Jurisdictional & era accuracy", 0.15,
     "Is each record routed to the correct jurisdiction for the place AND era, and did that record series "
     "actually exist then? 5 = every record/jurisdiction pairing is historically correct (right civil "
     "registry / parish / archive for the date). 1 = records routed to the wrong jurisdiction or to series "
     "that did not exist for that period."},
    {"task_quality", "Task quality (executable & complete)", 0.15,
     "Could a researcher execute each task without guessing, and is each task complete? 5 = every task has a "
     "specific repository, concrete search terms / names / date range, a clear expected outcome, AND a "
     "fallback ('if not found, try X') path. 1 = vague one-liners with no terms, no repository, no fallback, "
     "no expected outcome."},
    {"link_quality", "Link quality", 0.12,
     "Do the tasks provide useful, specific, plausibly-working URLs? 5 = real, specific deep links to the "
     "actual catalogue / collection / search page (not just a homepage), present on the tasks that need "
     "them. "
     "3 = links present but mostly bare homepages. 1 = no links where they're needed, or links that look "
     "fabricated / wrong-domain. If a task genuinely needs no link (e.g. contact an archivist), don't "
     "penalize its absence."},
    {"breakthrough", "Breakthrough potential", 0.12,
     "Would the top tasks actually break the brick wall, versus merely confirm a side fact? 5 = at least one "
     "task targets a record that would decisively answer the research question. 1 = only restates known "
     "facts or chases low-value corroboration."},
    {"skeptic_effectiveness", "Peer-review effectiveness", 0.05,
     "Did the peer-review layer add value — rejecting dead-end tasks, correcting errors, and calibrating "
     "confidence honestly? 5 = visibly downgrades/removes weak hypotheses and flags real problems. 1 = "
     "rubber-stamps everything or adds no critical value."},
    {"coverage", "Coverage (no missed angle, no padding)", 0.03,
     "Did it surface the viable research angles a professional would, without padding the list with filler? "
     "5 = covers the real angles, no obvious miss, no filler. 1 = misses an obvious viable angle OR pads "
     "with "
     "redundant tasks."},
}};

// Judge models used by compare_tiers whenever the caller passes an empty list of judges.
const std::vector<std::string> DEFAULT_JUDGE_PANEL = {"claude-sonnet-4-5-20250929", "gemini-3.5-flash",
                                                      "gpt-5.4-mini:medium"};

namespace {

// Rounds to a number of decimal places through std::round, so halves go away from zero; for
// example round_to(3.14159, 2) scales to 314.159, rounds to 314 and gives 3.14.
double round_to(double v, int places) {
    const double f = std::pow(10.0, places);
    return std::round(v * f) / f;
}

// An empty list gives 0.0 rather than dividing by zero. The panel and option averages rely on this
// when no judge succeeded.
double mean(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// The way a failure is named in verdicts and answers: its type and its message.
std::string repr(const std::exception& e) {
    // Builds the error text stored in a failed verdict: the exception's type name followed by its
    // quoted message in parentheses.
    return core::type_name(e) + "(" + core::utf8::quoted(e.what()) + ")";
}

// Backslash-escapes every regex metacharacter, and also the hyphen, slash and hash, so that any
// name can be joined into one alternation; for example "a.b-c" becomes "a\.b\-c".
std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Returns an empty string when the value is not an object, when the key is missing, or when the
// value under the key is not a string, so callers never need their own type checks.
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "https://host/path?q" -> whether it points below the site's home page.
bool is_deep_link(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const std::string_view rest = url.substr(scheme + 3);
    const auto fragment = rest.find('#');
    const std::string_view before_fragment = rest.substr(0, fragment);
    const auto query = before_fragment.find('?');
    if (query != std::string_view::npos && query + 1 < before_fragment.size()) return true;
    const std::string_view no_query = before_fragment.substr(0, query);
    const auto slash = no_query.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view path = no_query.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return !path.empty();
}

std::vector<std::string> distinct_urls(std::string_view text) {
    static const core::Regex href(R"(href\s*=\s*["']([^"']+)["'])", core::Regex::ICASE);
    static const core::Regex bare(R"(https?://[^\s"'<>)\]}]+)", core::Regex::ICASE);
    std::vector<std::string> candidates;
    for (const auto& m : href.find_all(text)) candidates.emplace_back(m[1]);
    for (const auto& m : bare.find_all(text)) candidates.emplace_back(m[0]);
    std::vector<std::string> urls;
    std::set<std::string> seen;
    for (std::string url : candidates) {
        while (!url.empty() && std::string_view(".,);]\"'").find(url.back()) != std::string_view::npos)
            url.pop_back();
        if (!core::utf8::starts_with_ascii_ci(url, "http")) continue;
        if (seen.insert(url).second) urls.push_back(std::move(url));
    }
    return urls;
}

std::size_t count_matches(const core::Regex& re, std::string_view text) {
    return re.find_all(text).size();
}

// A number as a judge may write it: a JSON number, or a text that is one.
std::optional<double> as_number(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = core::utf8::trimmed(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const double d = std::stod(s, &used);
        if (used != s.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Truncates toward zero and floors at zero: "3.9" gives 3, -2 gives 0, and a missing or unreadable
// value gives 0.
long long as_count(const Json& v) {
    const auto n = as_number(v);
    if (!n) return 0;
    return std::max(0LL, static_cast<long long>(std::trunc(*n)));
}

// A verdict with only the model and the error set. ok keeps its default, while parse_verdict sets
// ok to true only on success.
Verdict failed(const std::string& model, std::string error) {
    Verdict v;
    v.model = model;
    v.error = std::move(error);
    return v;
}

// Every exception from the prompt log is swallowed so that logging can never turn a judgement into
// a failure.
void log_judge_prompt(const std::string& prompt, const std::string& model) {
    try {
        llm::log_prompt("tier_judge[" + model + "]", prompt, model);
    } catch (...) {
        // The prompt log is a convenience; judging goes on without it.
    }
}

// Only key, label and weight are included; the long definitions stay in the prompt.
Json rubric_json() {
    Json out = Json::array();
    for (const auto& d : RUBRIC)
        out.push_back({{"key", std::string(d.key)}, {"label", std::string(d.label)}, {"weight", d.weight}});
    return out;
}

// Emits only rubric keys, rounded to three places. A mean under an unknown key is dropped, and a
// dimension with no mean is left out rather than written as zero.
Json rounded_means(const std::map<std::string, double>& means) {
    Json out = Json::object();
    for (const auto& d : RUBRIC) {
        const auto it = means.find(std::string(d.key));
        if (it != means.end()) out[std::string(d.key)] = round_to(it->second, 3);
    }
    return out;
}

// Reads back dimension means written as JSON. Non-numeric values are skipped, and a non-object
// gives an empty map.
std::map<std::string, double> means_from_json(const Json& j) {
    std::map<std::string, double> out;
    if (!j.is_object()) return out;
    for (const auto& [k, v] : j.items()) {
        if (v.is_number()) out[k] = v.get<double>();
    }
    return out;
}

}  // namespace

// The counterpart of metrics_from_json: the same six field names in both directions.
Json to_json(const Metrics& m) {
    return Json{{"task_count", m.task_count},
                {"url_count", m.url_count},
                {"deep_link_count", m.deep_link_count},
                {"deep_link_ratio", m.deep_link_ratio},
                {"repository_named_count", m.repository_named_count},
                {"fallback_path_count", m.fallback_path_count}};
}

// Each missing or unreadable field becomes 0. Numeric strings are accepted through as_number, and
// counts are truncated by the cast, so 7.8 becomes 7.
Metrics metrics_from_json(const Json& j) {
    Metrics m;
    if (!j.is_object()) return m;
    const auto num = [&](const char* key) {
        return j.contains(key) ? as_number(j.at(key)).value_or(0.0) : 0.0;
    };
    m.task_count = static_cast<long long>(num("task_count"));
    m.url_count = static_cast<long long>(num("url_count"));
    m.deep_link_count = static_cast<long long>(num("deep_link_count"));
    m.deep_link_ratio = num("deep_link_ratio");
    m.repository_named_count = static_cast<long long>(num("repository_named_count"));
    m.fallback_path_count = static_cast<long long>(num("fallback_path_count"));
    return m;
}

// Scores are limited to rubric keys. error becomes JSON null when the verdict has none, so
// consumers can tell a failure by a non-null error as well as by ok.
Json to_json(const Verdict& v) {
    Json scores = Json::object();
    for (const auto& d : RUBRIC) {
        const auto it = v.scores.find(std::string(d.key));
        if (it != v.scores.end()) scores[std::string(d.key)] = it->second;
    }
    return Json{{"ok", v.ok},
                {"model", v.model},
                {"scores", scores},
                {"counts",
                 {{"fabrication_count", v.fabrication_count},
                  {"jurisdiction_error_count", v.jurisdiction_error_count}}},
                {"notes", v.notes},
                {"error", v.error ? Json(*v.error) : Json(nullptr)}};
}

// Adapts the LLM gateway to the JudgeCaller signature; judge_one uses this whenever Options
// carries no caller of its own.
JudgeCaller gateway_caller() {
    return [](const std::string& prompt, const std::string& model, double temperature, int max_tokens) {
        llm::CallOptions options;
        options.model_name = model;
        options.temperature = temperature;
        options.max_tokens = max_tokens;
        return llm::call_llm(prompt, options);
    };
}

// Replaces every hidden option id or name, and every model or provider word, with "[model]" so
// that judges grade reports without knowing which option wrote them.
std::string blind(std::string_view text, const std::vector<std::string>& hidden) {
    // Option ids and display names first, longest first, so that "openai-cheap-test" goes whole
    // before "openai-cheap" could leave "-test" behind. A hyphen joins a name to its neighbours.
    std::vector<std::string> names;
    // Names are trimmed first. Names shorter than two code points are skipped, because replacing a
    // single letter everywhere would wreck the text. Duplicates are kept only once.
    for (const auto& n : hidden) {
        std::string t = core::utf8::trimmed(n);
        if (core::utf8::length(t) >= 2 && std::find(names.begin(), names.end(), t) == names.end())
            names.push_back(std::move(t));
    }
    // Sorts by byte length, longest first, because the alternation takes the first alternative
    // that matches. stable_sort keeps equal-length names in input order.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out(text);
    if (!names.empty()) {
        std::string alternatives;
        for (const auto& name : names) alternatives += (alternatives.empty() ? "" : "|") + regex_escape(name);
        // The lookarounds refuse a match when a letter, digit, underscore or hyphen touches either
        // side, so "alpha" is not replaced inside "alphabet" or "alpha-2". Matching ignores case.
        const core::Regex re(R"((?<![\p{L}\p{N}_-])(?:)" + alternatives + R"()(?![\p{L}\p{N}_-]))",
                             core::Regex::ICASE);
        out = re.replace(out, "[model]");
    }
    // Every model and provider word, with whatever hyphenated suffix it carries: a suffix left
    // behind ("[model]-cheap") would still tell the judges which option wrote the report.
    static const core::Regex words(
        R"(\b(?:multi-agents|claude|gemini|openai|anthropic|sonnet|haiku|opus)(?:-[a-z0-9.\-]*[a-z0-9])?\b)"
        R"(|\bgpt-\d(?:[a-z0-9.:\-]*[a-z0-9])?)",
        core::Regex::ICASE);
    // Runs after the name pass. It swallows a whole hyphenated suffix, so "[model]-cheap" cannot
    // remain. A suffix must end in a letter or digit, which leaves trailing punctuation in place.
    return words.replace(out, "[model]");
}

// Turns an HTML field into readable text for a judge, keeping link targets visible as "label
// (url)" because link quality is graded.
std::string flatten_field(std::string_view html) {
    static const core::Regex raw_blocks(R"(<(script|style)\b[^>]*>.*?</\1\s*>|<!--.*?-->)",
                                        core::Regex::ICASE | core::Regex::DOTALL);
    static const core::Regex link(
        R"re(<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>(.*?)</a\s*>)re",
        core::Regex::ICASE | core::Regex::DOTALL);
    static const core::Regex tag(R"(<[^>]*>)");
    static const core::Regex blanks(R"([ \t]+)");
    static const core::Regex around_breaks(R"( *\n *)");
    static const core::Regex many_breaks(R"(\n{3,})");
    // Script and style blocks and comments go first, so their contents never reach the judge and a
    // '>' inside them cannot confuse the tag pass.
    std::string text = raw_blocks.replace(html, " ");
    text = link.replace(text, [](const core::RegexMatch& m) {
        // The href may be double-quoted, single-quoted or bare; whichever group matched supplies
        // the URL. An empty label leaves just "(url)".
        const std::string url(m.has(1) ? m[1] : m.has(2) ? m[2] : m[3]);
        std::string label = core::utf8::trimmed(tag.replace(m[4], " "));
        label = blanks.replace(label, " ");
        return label.empty() ? "(" + url + ")" : label + " (" + url + ")";
    });
    // Every remaining tag becomes a blank, so words in adjacent elements do not run together.
    text = tag.replace(text, " ");
    // Entities are decoded only after the tags are gone, so an encoded "&lt;" in the text cannot
    // be mistaken for a tag.
    text = core::html::decode_entities(text);
    text = blanks.replace(text, " ");
    text = around_breaks.replace(text, "\n");
    // Runs of three or more line breaks shrink to one blank line; the trimmed result is cut to
    // MAX_FIELD_CHARS.
    text = many_breaks.replace(text, "\n\n");
    return core::utf8::cut(core::utf8::trim(text), MAX_FIELD_CHARS);
}

// Joins the hypotheses, the peer review and the synthesis, in that fixed order, each under its
// heading. A field that is empty after flattening is left out together with its heading. Blinding
// is applied once to the joined text.
std::string extract_judgeable_content(const Json& report, const std::vector<std::string>& hidden) {
    static const std::pair<const char*, const char*> parts[] = {
        {"sleuth_hypotheses", "=== RESEARCH HYPOTHESES & TASK CARDS ==="},
        {"skeptic_review", "=== PEER REVIEW OF HYPOTHESES ==="},
        {"synthesis_summary", "=== FINAL SYNTHESIS / PRIORITY ACTIONS ==="},
    };
    std::string out;
    for (const auto& [field, heading] : parts) {
        const std::string text = flatten_field(text_field(report, field));
        if (text.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += std::string(heading) + "\n" + text;
    }
    return blind(out, hidden);
}

// Counts signals straight from the report for the prompt's objective section. The task count uses
// the first available source: a non-empty research_tasks array, then position markers in the
// review, then every HYP-n mention in the review and hypotheses (repeats included). The URL and
// fallback counts read both fields. Repositories come from data-task-field attributes in the
// review or, when there are none, from "repository:" labels in both fields.
Metrics extract_objective_metrics(const Json& report) {
    static const core::Regex hyp_id(R"(\bHYP-\d+\b)");
    static const core::Regex repository_field(R"(data-task-field="repository")", core::Regex::ICASE);
    static const core::Regex repository_label(R"(repository\s*:\s*\S)", core::Regex::ICASE);
    static const core::Regex fallback(
        R"(\bif\s+\w+[^.]{0,60}?(?:no result|no match|unavailable|returns? no|is empty|are also empty))"
        R"(|\bfall\s?back|\bplan b\b|\bif (?:that|those|this)(?:\s+also)?\s+(?:fail|return))",
        core::Regex::ICASE);
    const std::string review = text_field(report, "skeptic_review");
    const std::string text = review + "\n" + text_field(report, "sleuth_hypotheses");
    Metrics m;
    // value() is only valid on an object, hence the guard; a non-object report falls through to
    // the text-based counts.
    const Json tasks = report.is_object() ? report.value("research_tasks", Json()) : Json();
    if (tasks.is_array() && !tasks.empty()) {
        m.task_count = static_cast<long long>(tasks.size());
    } else {
        std::size_t positions = 0;
        for (auto at = review.find("data-research-task-position"); at != std::string::npos;
             at = review.find("data-research-task-position", at + 1))
            ++positions;
        m.task_count = static_cast<long long>(positions ? positions : count_matches(hyp_id, text));
    }
    const auto urls = distinct_urls(text);
    m.url_count = static_cast<long long>(urls.size());
    m.deep_link_count =
        std::count_if(urls.begin(), urls.end(), [](const std::string& u) { return is_deep_link(u); });
    // A ratio over distinct URLs, to two places: 3 deep links among 4 URLs gives 0.75. With no
    // URLs the ratio is 0.
    m.deep_link_ratio =
        urls.empty() ? 0.0
                     : round_to(static_cast<double>(m.deep_link_count) / static_cast<double>(urls.size()), 2);
    const std::size_t fields = count_matches(repository_field, review);
    m.repository_named_count =
        static_cast<long long>(fields ? fields : count_matches(repository_label, text));
    m.fallback_path_count = static_cast<long long>(count_matches(fallback, text));
    return m;
}

// Assembles the grading prompt: the instructions, each rubric line with its weight as a percentage
// (0.18 prints as 18%), the required one-line JSON shape, the optional signals section and then
// the report. A null metrics pointer omits the signals section entirely.
std::string build_judge_prompt(std::string_view content, const Metrics* metrics) {
    std::string p =
        "You are an expert professional genealogist grading the research output of an AI genealogy "
        "assistant. You will grade ONE research report. Be a tough, fair grader.\n\n"
        "WORLDWIDE SCOPE: do not assume the case is North American. Judge a Swedish, German, French, "
        "Acadian, "
        "British, Latin-American or any other case on its own terms. Penalise US-centric framing (such as "
        "\"search the county courthouse\" where civil registries or parish or state archives apply) and "
        "reward correct local routing.\n\n"
        "Grade ONLY on the rubric below, each dimension from 1 to 5, anchored to its definition. Reward "
        "correctness and actionability, not length or a confident tone. A confident but fabricated archive, "
        "or "
        "a record routed to a jurisdiction that did not keep that record in that era, is a serious fault.\n\n"
        "RUBRIC:\n";
    for (const auto& d : RUBRIC) {
        p += "- \"" + std::string(d.key) + "\" (" + std::string(d.label) + ", weight " +
             std::to_string(static_cast<int>(std::lround(d.weight * 100))) +
             "%): " + std::string(d.definition) + "\n";
    }
    p +=
        "\nBesides the eight scores, give two integer counts that justify the correctness scores (they are "
        "not weighted): \"fabrication_count\" — the number of distinct named archives, collections or "
        "shelfmarks that appear invented or cannot plausibly be verified; \"jurisdiction_error_count\" — the "
        "number of distinct records routed to the wrong jurisdiction for the place and era, or to a record "
        "series that did not exist then. Also give \"notes\": one or two sentences naming the single "
        "strongest "
        "and the single weakest thing about the report's research tasks.\n\n"
        "OUTPUT FORMAT: reply with ONLY one JSON object on one line — no prose, no code fences — with these "
        "keys in this order:\n{";
    // The key list follows rubric order, then the two counts and notes, matching what
    // parse_verdict looks for.
    for (const auto& d : RUBRIC) p += "\"" + std::string(d.key) + "\": <1-5 integer>, ";
    p += "\"fabrication_count\": <int>, \"jurisdiction_error_count\": <int>, \"notes\": \"<1-2 "
         "sentences>\"}\n\n";
    if (metrics) {
        p +=
            "OBSERVED OBJECTIVE SIGNALS (counted from the report itself; use them to anchor the source, link "
            "and task scores while still judging the content):\n";
        p += "- Tasks in report: " + std::to_string(metrics->task_count) + "\n";
        p += "- Distinct source URLs: " + std::to_string(metrics->url_count) + " (of which " +
             std::to_string(metrics->deep_link_count) +
             " are specific deep links, the rest bare homepages)\n";
        p +=
            "- Tasks naming a specific repository: " + std::to_string(metrics->repository_named_count) + "\n";
        p +=
            "- Tasks with a fallback / Plan-B path: " + std::to_string(metrics->fallback_path_count) + "\n\n";
    }
    p += "REPORT TO GRADE:\n";
    p += content;
    return p;
}

// Tolerates a fenced answer and prose around the object. When the text does not start with '{',
// the span from the first '{' to the last '}' is parsed instead. The snippet quoted in errors is
// taken before that cut, so it shows what the judge actually wrote.
Verdict parse_verdict(const std::string& model, const std::string& answer) {
    static const core::Regex opening_fence(R"(^```(?:json)?[ \t]*\n?)", core::Regex::ICASE);
    static const core::Regex closing_fence(R"(\n?```\s*$)");
    std::string text = core::utf8::trimmed(answer);
    text = core::utf8::trimmed(closing_fence.replace(opening_fence.replace(text, ""), ""));
    const std::string shown = core::utf8::quoted(core::utf8::cut(text, 160));
    if (text.empty() || text.front() != '{') {
        const auto first = text.find('{');
        const auto last = text.rfind('}');
        text = first != std::string::npos && last != std::string::npos && last > first
                   ? text.substr(first, last - first + 1)
                   : std::string();
    }
    // Parsing with exceptions disabled yields a discarded value on bad input, which fails the
    // is_object check instead of throwing.
    const Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object()) return failed(model, "unparseable judge output: " + shown);

    Verdict v;
    v.model = model;
    for (const auto& d : RUBRIC) {
        const auto it = parsed.find(std::string(d.key));
        // A boolean is never taken as a score. Numbers and numeric strings are clamped to 1–5, so
        // 7 becomes 5 and 0 becomes 1. A key that is absent or unreadable is simply missing from
        // scores rather than counted as a low score.
        if (it == parsed.end() || it->is_boolean()) continue;
        if (const auto n = as_number(*it)) v.scores[std::string(d.key)] = std::clamp(*n, 1.0, 5.0);
    }
    // A verdict needs at least one dimension score to count; missing counts default to 0 and
    // missing notes to empty.
    if (v.scores.empty()) return failed(model, "no valid dimension scores parsed");
    v.fabrication_count = parsed.contains("fabrication_count") ? as_count(parsed.at("fabrication_count")) : 0;
    v.jurisdiction_error_count =
        parsed.contains("jurisdiction_error_count") ? as_count(parsed.at("jurisdiction_error_count")) : 0;
    if (const auto it = parsed.find("notes"); it != parsed.end() && it->is_string())
        v.notes = core::utf8::cut(core::utf8::trim(it->get<std::string>()), MAX_NOTES_CHARS);
    v.ok = true;
    return v;
}

// Never lets an exception escape. A caller failure and any failure while building the prompt or
// parsing the answer all come back as a failed verdict carrying the error text. The catch-all
// covers throws that are not std::exception.
Verdict judge_one(const std::string& content, const std::string& judge_model, const Metrics* metrics,
                  const Options& options) {
    try {
        const std::string prompt = build_judge_prompt(content, metrics);
        if (options.log_prompts) log_judge_prompt(prompt, judge_model);
        const JudgeCaller caller = options.caller ? options.caller : gateway_caller();
        std::string answer;
        try {
            answer = caller(prompt, judge_model, JUDGE_TEMPERATURE, JUDGE_MAX_TOKENS);
        } catch (const std::exception& e) {
            return failed(judge_model, "call failed: " + repr(e));
        }
        return parse_verdict(judge_model, answer);
    } catch (const std::exception& e) {
        return failed(judge_model, "call failed: " + repr(e));
    } catch (...) {
        return failed(judge_model, "call failed: unknown error");
    }
}

// Renormalises over the dimensions present, so a missing dimension neither counts as zero nor
// skews the scale. For example, only non_fabrication 4 and coverage 2 gives (0.2·4 + 0.03·2) /
// 0.23 ≈ 3.739. With no dimensions the result is 0.
double weighted_total(const std::map<std::string, double>& means) {
    double sum = 0.0;
    double weights = 0.0;
    for (const auto& d : RUBRIC) {
        const auto it = means.find(std::string(d.key));
        if (it == means.end()) continue;
        sum += d.weight * it->second;
        weights += d.weight;
    }
    return weights > 0.0 ? sum / weights : 0.0;
}

// Maps the 1–5 scale onto 0–100: 3.5 gives 62.5 and 1 gives 0. A total of 0, meaning no score at
// all, also gives 0 instead of -25.
double to_100(double total_5) {
    if (total_5 == 0.0) return 0.0;
    return round_to((total_5 - 1.0) / 4.0 * 100.0, 1);
}

// Asks every judge in parallel and averages the verdicts that succeeded. Failed verdicts still
// appear in judge_verdicts, and judges_ok tells how many counted.
Json judge_panel(const std::string& content, const std::vector<std::string>& judge_models,
                 const Metrics* metrics, const Options& options) {
    if (options.log_prompts) {
        // Logged here, on the calling thread whose prompt log the run keeps.
        const std::string prompt = build_judge_prompt(content, metrics);
        for (const auto& model : judge_models) log_judge_prompt(prompt, model);
    }
    // The copy given to the worker threads has logging turned off, because each prompt was already
    // logged once per model above.
    Options per_judge = options;
    per_judge.log_prompts = false;
    // Sized up front, so each thread writes only its own slot and needs no lock.
    std::vector<Verdict> verdicts(judge_models.size());
    {
        std::vector<std::thread> threads;
        threads.reserve(judge_models.size());
        for (std::size_t i = 0; i < judge_models.size(); ++i) {
            threads.emplace_back(
                [&, i] { verdicts[i] = judge_one(content, judge_models[i], metrics, per_judge); });
        }
        // All threads are joined before the verdicts are read, and before content, metrics and
        // per_judge, which the threads capture by reference, go out of scope.
        for (auto& t : threads) t.join();
    }
    std::map<std::string, std::vector<double>> per_key;
    std::vector<double> fabrications, jurisdiction_errors;
    long long ok = 0;
    Json all = Json::array();
    for (const auto& v : verdicts) {
        all.push_back(to_json(v));
        if (!v.ok) continue;
        ++ok;
        // Each dimension is averaged only over the judges that scored it, so one judge omitting a
        // dimension does not pull that mean down.
        for (const auto& [k, score] : v.scores) per_key[k].push_back(score);
        fabrications.push_back(static_cast<double>(v.fabrication_count));
        jurisdiction_errors.push_back(static_cast<double>(v.jurisdiction_error_count));
    }
    std::map<std::string, double> means;
    for (const auto& [k, scores] : per_key) means[k] = mean(scores);
    const double total = weighted_total(means);
    Json dimension_means = Json::object();
    for (const auto& d : RUBRIC) {
        const auto it = means.find(std::string(d.key));
        if (it != means.end()) dimension_means[std::string(d.key)] = it->second;
    }
    return Json{{"dimension_means", dimension_means},
                {"weighted_total_5", round_to(total, 3)},
                {"weighted_total_100", to_100(total)},
                {"avg_fabrication_count", round_to(mean(fabrications), 2)},
                {"avg_jurisdiction_error_count", round_to(mean(jurisdiction_errors), 2)},
                {"judges_ok", ok},
                {"judges_total", static_cast<long long>(judge_models.size())},
                {"judge_verdicts", all}};
}

// Blind-judges every run's report with the panel, groups the runs by option label, averages each
// option's scores, metrics and cost, and ranks the options by quality and by value per dollar.
Json compare_tiers(const std::vector<RunToJudge>& runs, const std::vector<std::string>& judge_models,
                   const Options& options) {
    const std::vector<std::string>& panel = judge_models.empty() ? DEFAULT_JUDGE_PANEL : judge_models;

    // Option ids and names of every run compared: a report that names another option would
    // otherwise tell the judges what they are comparing.
    std::vector<std::string> hidden;
    // Both the id and the display name of every compared run are hidden in every report, not only
    // in the run's own report.
    for (const auto& r : runs) {
        hidden.push_back(r.label);
        hidden.push_back(r.tier_label);
    }

    struct Judged {
        const RunToJudge* run;
        Json panel;
    };
    std::vector<Judged> judged;
    Json per_case = Json::array();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunToJudge& run = runs[i];
        Json entry{{"run_id", run.run_id},
                   {"label", run.label},
                   {"tier_label", run.tier_label},
                   {"focus_person", run.focus_person},
                   {"metrics", to_json(run.metrics)}};
        // A blank report is recorded as skipped, with null totals, and never reaches the judges,
        // on_run or the ranking.
        if (core::utf8::trim(run.content).empty()) {
            entry["skipped"] = true;
            entry["skip_reason"] = "empty report content";
            entry["weighted_total_5"] = nullptr;
            entry["dimension_means"] = Json::object();
            entry["avg_fabrication_count"] = nullptr;
            entry["avg_jurisdiction_error_count"] = nullptr;
            entry["judges_ok"] = 0;
            entry["judge_notes"] = Json::array();
            entry["judge_errors"] = Json::array();
            per_case.push_back(std::move(entry));
            continue;
        }
        if (options.on_run) options.on_run(i, runs.size(), run);
        // Each report is blinded here against all runs' names before being judged.
        Json result = judge_panel(blind(run.content, hidden), panel, &run.metrics, options);
        Json notes = Json::array();
        Json errors = Json::array();
        // Splits each verdict into notes, kept only when non-empty, and errors, so each case lists
        // why its judges failed.
        for (const auto& v : result["judge_verdicts"]) {
            if (v["ok"].get<bool>()) {
                if (!v["notes"].get<std::string>().empty())
                    notes.push_back({{"model", v["model"]}, {"notes", v["notes"]}});
            } else {
                errors.push_back({{"model", v["model"]}, {"error", v["error"]}});
            }
        }
        entry["skipped"] = false;
        entry["skip_reason"] = nullptr;
        entry["weighted_total_5"] = result["weighted_total_5"];
        entry["dimension_means"] = rounded_means(means_from_json(result["dimension_means"]));
        entry["avg_fabrication_count"] = result["avg_fabrication_count"];
        entry["avg_jurisdiction_error_count"] = result["avg_jurisdiction_error_count"];
        entry["judges_ok"] = result["judges_ok"];
        entry["judge_notes"] = std::move(notes);
        entry["judge_errors"] = std::move(errors);
        per_case.push_back(std::move(entry));
        // Keeps a pointer into runs; the grouping below uses it while runs is still alive.
        judged.push_back({&run, std::move(result)});
    }

    // Group by option in order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Judged*>> by_label;
    for (const auto& j : judged) {
        // The first run seen for a label fixes that option's place in the output order.
        if (!by_label.count(j.run->label)) order.push_back(j.run->label);
        by_label[j.run->label].push_back(&j);
    }

    Json summaries = Json::array();
    Json unranked = Json::array();
    for (const auto& label : order) {
        const auto& all_runs = by_label[label];
        // Runs whose every judge failed carry no score; counting them as 0 would rank the option
        // by the judges' failures instead of its reports.
        std::vector<const Judged*> scored;
        for (const Judged* j : all_runs) {
            if (j->panel["judges_ok"].get<long long>() > 0) scored.push_back(j);
        }
        // The display name comes from the option's first run, falling back to the label when it is
        // empty.
        const std::string tier_label =
            all_runs.front()->run->tier_label.empty() ? label : all_runs.front()->run->tier_label;
        // An option is unranked only when every judge failed on every one of its reports; it then
        // appears in unranked_tiers and not in the summaries.
        if (scored.empty()) {
            unranked.push_back({{"label", label},
                                {"tier_label", tier_label},
                                {"cases", all_runs.size()},
                                {"reason",
                                 "Every judge failed on every report of this option, so it has no "
                                 "score and is left out of the ranking and the verdict."}});
            continue;
        }
        std::map<std::string, std::vector<double>> dims;
        std::vector<double> costs, fabrications, jurisdiction_errors;
        Metrics sum;
        for (const Judged* j : scored) {
            // Each scored run's panel means are averaged again, so every run weighs the same
            // whatever its number of successful judges. Runs with no cost are left out of the cost
            // average only.
            for (const auto& [k, v] : means_from_json(j->panel["dimension_means"])) dims[k].push_back(v);
            if (j->run->cost_usd) costs.push_back(*j->run->cost_usd);
            fabrications.push_back(j->panel["avg_fabrication_count"].get<double>());
            jurisdiction_errors.push_back(j->panel["avg_jurisdiction_error_count"].get<double>());
            const Metrics& m = j->run->metrics;
            sum.task_count += m.task_count;
            sum.url_count += m.url_count;
            sum.deep_link_count += m.deep_link_count;
            sum.repository_named_count += m.repository_named_count;
            sum.fallback_path_count += m.fallback_path_count;
        }
        std::map<std::string, double> means;
        for (const auto& [k, values] : dims) means[k] = mean(values);
        const double total = weighted_total(means);
        const double total_100 = to_100(total);
        // n is at least 1 here because scored is not empty. Metrics are averaged per scored run,
        // while deep_link_ratio is recomputed from the summed counts rather than averaged from
        // ratios.
        const double n = static_cast<double>(scored.size());
        Json summary{
            {"label", label},
            {"tier_label", tier_label},
            {"cases", scored.size()},
            {"dimension_means", rounded_means(means)},
            {"weighted_total_5", round_to(total, 3)},
            {"weighted_total_100", total_100},
            {"avg_cost_usd", nullptr},
            {"value_per_dollar", nullptr},
            {"avg_fabrication_count", round_to(mean(fabrications), 2)},
            {"avg_jurisdiction_error_count", round_to(mean(jurisdiction_errors), 2)},
            {"metrics",
             {{"task_count", round_to(static_cast<double>(sum.task_count) / n, 1)},
              {"url_count", round_to(static_cast<double>(sum.url_count) / n, 1)},
              {"deep_link_count", round_to(static_cast<double>(sum.deep_link_count) / n, 1)},
              {"repository_named_count", round_to(static_cast<double>(sum.repository_named_count) / n, 1)},
              {"fallback_path_count", round_to(static_cast<double>(sum.fallback_path_count) / n, 1)},
              {"deep_link_ratio", sum.url_count ? round_to(static_cast<double>(sum.deep_link_count) /
                                                               static_cast<double>(sum.url_count),
                                                           2)
                                                : 0.0}}},
        };
        // value_per_dollar exists only when some run had a cost and the average cost is positive;
        // 62.5 points at 0.25 dollars average gives 250.0.
        if (!costs.empty()) {
            const double avg_cost = mean(costs);
            summary["avg_cost_usd"] = round_to(avg_cost, 4);
            if (avg_cost > 0.0) summary["value_per_dollar"] = round_to(total_100 / avg_cost, 1);
        }
        summaries.push_back(std::move(summary));
    }

    std::vector<Json> quality(summaries.begin(), summaries.end());
    // Orders the options by weighted total, highest first. stable_sort keeps the order of first
    // appearance for equal totals.
    std::stable_sort(quality.begin(), quality.end(), [](const Json& a, const Json& b) {
        return a["weighted_total_5"].get<double>() > b["weighted_total_5"].get<double>();
    });
    // Ties keep the order of first appearance.
    std::vector<Json> value;
    // Only options with a value_per_dollar take part in the value ranking.
    for (const auto& s : summaries) {
        if (s["value_per_dollar"].is_number()) value.push_back(s);
    }
    std::stable_sort(value.begin(), value.end(), [](const Json& a, const Json& b) {
        return a["value_per_dollar"].get<double>() > b["value_per_dollar"].get<double>();
    });

    // The verdict stays null when no option was scored. With a single option the margin stays null
    // and the result is never close.
    Json verdict = nullptr;
    if (!quality.empty()) {
        const Json& top = quality.front();
        Json margin = nullptr;
        bool close = false;
        // The margin is the top total minus the runner-up's, to three places: 3.9 against 3.7
        // gives 0.2, which is under 0.25, so quality_is_close is true.
        if (quality.size() > 1) {
            const double m = round_to(
                top["weighted_total_5"].get<double>() - quality[1]["weighted_total_5"].get<double>(), 3);
            margin = m;
            close = m < 0.25;
        }
        verdict = Json{{"highest_quality", top["label"]},
                       {"highest_quality_label", top["tier_label"]},
                       {"quality_margin_over_runner_up", margin},
                       {"best_value", value.empty() ? Json(nullptr) : value.front()["label"]},
                       {"best_value_label", value.empty() ? Json(nullptr) : value.front()["tier_label"]},
                       {"quality_is_close", close}};
    }
    Json panel_json = Json::array();
    for (const auto& m : panel) panel_json.push_back(m);
    return Json{{"judge_panel", panel_json}, {"rubric", rubric_json()}, {"tier_summaries", quality},
                {"ranked_by_value", value},  {"verdict", verdict},      {"per_case", per_case},
                {"unranked_tiers", unranked}};
}

}  // namespace tier_judge
