/*
 * Builds the printable report page as one HTML string. report_page writes a head with the
 * content-security policy and the embedded stylesheet, then a header with the title and a list of
 * the run's details, then the sections in a fixed order, and ends with a footer. Every section
 * goes through section(), which escapes the title but inserts the body as already built. Plain
 * fields from the run and from the usage summary are escaped with escape_html. Fields that hold
 * HTML go through model_html, which sanitizes them. In the findings list, only safe_link turns an
 * address into a link. person_name_of stands apart: it reads the name for the title from a family
 * data text.
 */
#include "cli/report_page.h"

#include <fmt/format.h>

#include "core/html_escape.h"
#include "core/html_sanitize.h"
#include "core/utf8.h"
#include "research/workflow_definitions.h"
#include "service/routes.h"

namespace cli {

namespace {

using core::escape_html;

// Nothing may run, load from elsewhere, navigate, change the base of links or post a form: the
// sanitizer removes such markup, and the policy holds should anything slip past it.
constexpr const char* POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

// The browser interface's screen colours and its print rules ("Print / Save as PDF"): a plain
// document, task cards kept whole, each link followed by its address on paper.
constexpr const char* STYLE = R"CSS(
:root { --paper: #fbf8f2; --card: #fff; --ink: #2b2620; --muted: #6b6257; --line: #ded6c8; --accent: #7a4b1e;
  --warn-bg: #fff3d6; --warn-line: #e0b85c; --high: #9b2c1f; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--paper); color: var(--ink); line-height: 1.55;
  font-family: "Source Serif 4", "Iowan Old Style", Georgia, "DejaVu Serif", serif; }
h1, h2, h3, h4, th, .brand, .hint, .badge, dt { font-family: "Inter", "Segoe UI", system-ui, "DejaVu Sans", sans-serif; }
header, main, footer { max-width: 60rem; margin: 0 auto; padding: 0 1.5rem; }
header { padding-top: 1.2rem; }
.brand { color: var(--accent); font-weight: 700; margin: 0; letter-spacing: 0.02em; }
h1 { font-size: 1.7rem; margin: 0.2rem 0 0.8rem; }
h2 { font-size: 1.2rem; border-bottom: 1px solid var(--line); padding-bottom: 0.2rem; margin: 0 0 0.7rem; }
a { color: var(--accent); overflow-wrap: anywhere; }
.report-meta { display: grid; grid-template-columns: max-content 1fr; gap: 0.2rem 1rem; margin: 0 0 1rem; }
.report-meta dt { color: var(--muted); font-size: 0.9rem; }
.report-meta dd { margin: 0; }
.notice { background: var(--warn-bg); border: 1px solid var(--warn-line); border-radius: 8px; padding: 0.6rem 0.9rem; font-weight: 600; }
.report-section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 1rem 1.3rem; margin: 0 0 1.1rem; }
.model-html section, .model-html .task-card, .model-html [data-research-task-position] { border: 1px solid var(--line);
  border-radius: 8px; padding: 0.6rem 1rem; margin: 0.7rem 0; background: #fffdf9; }
.model-html h4 { margin: 0.5rem 0 0.2rem; font-size: 0.95rem; }
.hint { color: var(--muted); font-size: 0.88rem; }
.badge { display: inline-block; font-size: 0.75rem; font-weight: 600; border: 1px solid var(--warn-line); background: var(--warn-bg);
  border-radius: 4px; padding: 0 0.35rem; margin-right: 0.3rem; }
.badge[data-severity="high"] { border-color: var(--high); color: var(--high); }
[data-verify-warning] { border-bottom: 1px dotted #b07a14; background: #fff6e0; }
ul.warnings-list, ul.findings { padding-left: 1.1rem; }
ul.warnings-list li, ul.findings li { margin-bottom: 0.45rem; }
q.warning-snippet { display: block; color: var(--muted); font-size: 0.9rem; }
blockquote { margin: 0.3rem 0 0.3rem 1rem; color: var(--muted); }
pre.answers { white-space: pre-wrap; font-family: inherit; }
table.usage { border-collapse: collapse; width: 100%; font-size: 0.9rem; }
table.usage th, table.usage td { text-align: left; padding: 0.25rem 0.5rem; border-bottom: 1px solid var(--line); }
table.usage td.num, table.usage th.num { text-align: right; font-variant-numeric: tabular-nums; }
footer { color: var(--muted); font-size: 0.85rem; padding-bottom: 2rem; }
@media print {
  @page { margin: 18mm 16mm; }
  body { background: #fff; color: #000; font-size: 11pt; }
  header, main, footer { max-width: none; padding: 0; }
  .report-section { border: none; padding: 0; margin: 0 0 10mm; background: none; }
  .report-section h2 { border-bottom: 1px solid #999; break-after: avoid; }
  .model-html section, .model-html .task-card, .model-html [data-research-task-position] { break-inside: avoid; border: 1px solid #999; background: none; }
  a { color: #000; text-decoration: underline; }
  .model-html a[href^="http"]::after, .findings a[href^="http"]::after { content: " <" attr(href) ">"; font-size: 8.5pt; word-break: break-all; }
  .badge { border: 1px solid #666; background: none; color: #000; }
  [data-verify-warning] { background: none; border-bottom: 1px dotted #000; }
  .notice { border: 2px solid #000; background: none; }
}
)CSS";

// Wraps one body in a titled card. The id is inserted unescaped, and every caller passes a
// literal. The title is escaped. The body goes in as is, so callers must pass markup they have
// already escaped or sanitized.
std::string section(const char* id, const std::string& title, const std::string& body) {
    return fmt::format("<section class=\"report-section\" id=\"{}\">\n<h2>{}</h2>\n{}\n</section>\n", id,
                       escape_html(title), body);
}

// Model-written HTML (summary, plan, timeline, context, questions) is sanitized before it reaches
// the page. The wrapper class is what the stylesheet targets to draw sections, task cards and
// elements with a task position as bordered cards that print without being split.
std::string model_html(const std::string& html) {
    return "<div class=\"model-html\">" + core::html::sanitize(html) + "</div>";
}

// A muted note, used for empty lists and for the explanation above the warnings. The text is
// escaped, so it may hold any characters.
std::string hint(const char* text) {
    return std::string("<p class=\"hint\">") + escape_html(text) + "</p>";
}

// Gives "" when the key is absent or holds something other than a string, e.g. a numeric severity.
// Callers therefore treat an empty result as a missing field.
std::string text_of(const core::Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only http(s) addresses become links; anything else is shown as text.
std::string safe_link(const std::string& url, const std::string& text) {
    // The shown text falls back to the address itself when there is no title, and it is escaped
    // either way.
    const std::string shown = escape_html(text.empty() ? url : text);
    if (!core::utf8::starts_with_ascii_ci(url, "http://") &&
        !core::utf8::starts_with_ascii_ci(url, "https://"))
        return shown;
    // The address is escaped for the attribute. The link opens in a new tab and passes no opener
    // or referrer to the target.
    return "<a href=\"" + escape_html(url) + "\" target=\"_blank\" rel=\"noopener noreferrer nofollow\">" +
           shown + "</a>";
}

std::string warnings_html(const core::Json& warnings) {
    // A null, an object or an empty array all read as "No warnings."
    if (!warnings.is_array() || warnings.empty()) return hint("No warnings.");
    std::string out = "<ul class=\"warnings-list\">\n";
    for (const auto& w : warnings) {
        // Entries that are not objects are skipped rather than failing the page.
        if (!w.is_object()) continue;
        std::string severity = text_of(w, "severity");
        if (severity.empty()) severity = "warning";
        // A missing severity becomes "warning". The badge word is "Check first" for "high", "Note"
        // for "info" and "Check" for anything else. The raw value goes into data-severity, where
        // only "high" has its own colour in the stylesheet.
        const char* word = severity == "high" ? "Check first" : severity == "info" ? "Note" : "Check";
        std::string message = text_of(w, "message");
        // A warning without a message falls back to its kind, and shows an empty text if both are
        // missing.
        if (message.empty()) message = text_of(w, "kind");
        out += "<li><span class=\"badge\" data-severity=\"" + escape_html(severity) + "\">" + word +
               "</span> " + escape_html(message);
        if (const std::string snippet = text_of(w, "snippet"); !snippet.empty())
            out += "<q class=\"warning-snippet\">" + escape_html(snippet) + "</q>";
        out += "</li>\n";
    }
    return out + "</ul>";
}

std::string findings_html(const core::Json& findings) {
    // As with warnings, anything but a non-empty array shows the hint instead of a list.
    if (!findings.is_array() || findings.empty()) return hint("No public-source findings for this run.");
    std::string out = "<ul class=\"findings\">\n";
    for (const auto& f : findings) {
        if (!f.is_object()) continue;
        const std::string source = text_of(f, "source");
        // Known source ids get a readable badge word. An unknown id is shown as written (escaped),
        // and an empty one leaves the badge blank.
        const char* word = source == "chronicling_america" ? "Historic newspapers"
                           : source == "familysearch_wiki" ? "Research wiki"
                           : source == "web"               ? "Web page"
                                                           : nullptr;
        out += "<li><span class=\"badge\">" + escape_html(word ? std::string(word) : source) + "</span> ";
        const std::string url = text_of(f, "url");
        const std::string title = text_of(f, "title");
        // Without an address, the title is plain text. With one, safe_link decides whether it
        // becomes a link.
        out += url.empty() ? escape_html(title) : safe_link(url, title);
        // Date and place are joined by a middle dot when both are present, e.g. "1871" and
        // "Boston" give "1871 · Boston". If only one is present it appears alone, and if neither
        // is, the line is omitted.
        std::string when_where = text_of(f, "date");
        if (const std::string place = text_of(f, "place"); !place.empty())
            when_where += (when_where.empty() ? "" : " · ") + place;
        if (!when_where.empty()) out += "<br><span class=\"hint\">" + escape_html(when_where) + "</span>";
        if (const std::string snippet = text_of(f, "snippet"); !snippet.empty())
            out += "<blockquote>" + escape_html(snippet) + "</blockquote>";
        out += "</li>\n";
    }
    return out + "</ul>";
}

std::string usd(double v) {
    // Four decimals keep small per-agent costs visible, e.g. 0.00123 prints as "$0.0012".
    return fmt::format("${:.4f}", v);
}

std::string usage_html(const llm::UsageSummary& usage) {
    const auto& runs = usage.agent_runs;
    // The table appears when at least one agent run was recorded or the total cost is non-zero. In
    // the second case it has no body rows, only its caption and total line.
    if ((!runs || runs->empty()) && usage.estimated_cost_usd == 0.0)
        return hint("No usage recorded for this run.");
    std::string out =
        "<table class=\"usage\">\n<caption class=\"hint\">" +
        escape_html(
            fmt::format("{} in all (estimated from the providers' prices)", usd(usage.estimated_cost_usd))) +
        "</caption>\n<thead><tr><th>Agent</th><th>Model</th><th>Status</th><th class=\"num\">Prompt "
        "tokens</th>"
        "<th class=\"num\">Completion tokens</th><th class=\"num\">Cost (USD)</th></tr></thead>\n<tbody>\n";
    // An absent run list is iterated as empty.
    for (const auto& run : runs.value_or(std::vector<llm::AgentRun>{})) {
        out += fmt::format(
            "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
            "<td class=\"num\">{}</td></tr>\n",
            escape_html(run.agent), escape_html(run.model), escape_html(run.status), run.prompt_tokens,
            run.completion_tokens, usd(run.estimated_cost_usd));
    }
    // The total row uses the summary's own totals instead of adding up the rows, so it stays
    // filled even when no runs are listed.
    out += fmt::format(
        "</tbody>\n<tfoot><tr><th colspan=\"3\">Total</th><td class=\"num\">{}</td><td class=\"num\">{}</td>"
        "<td class=\"num\">{}</td></tr></tfoot>\n</table>",
        usage.prompt_tokens, usage.completion_tokens, usd(usage.estimated_cost_usd));
    return out;
}

std::string tier_label(const std::string& tier) {
    // Looks the tier id up in the service's label table. A known id is shown as "Label (id)". An
    // unknown id, or one whose label is not a string, is shown bare.
    const core::Json labels = service::tier_labels();
    const auto it = labels.find(tier);
    if (it == labels.end() || !it->is_string()) return tier;
    return it->get<std::string>() + " (" + tier + ")";
}

}  // namespace

std::string person_name_of(const std::string& family_data) {
    const std::string_view prefix = "Name: ";
    // Only a text whose very first characters are "Name: " yields a name. A leading space or blank
    // line gives "".
    if (!family_data.starts_with(prefix)) return "";
    // Because the text starts with the prefix, any newline lies at or past index 6. For "Name:
    // Anna Berg\nBorn …" the newline is at 15, so substr(6, 9) gives "Anna Berg". With no newline,
    // the rest of the text is taken. Either way the result is trimmed.
    const std::size_t end = family_data.find('\n');
    return std::string(core::utf8::trim(
        std::string_view(family_data)
            .substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size())));
}

std::string report_page(const ReportPageInfo& info, const research::ResearchResponse& r,
                        const llm::UsageSummary& usage) {
    // The workflow's metadata supplies the label in the header and, when it is non-empty, the
    // title of the plan section.
    const auto& workflow = research::get_research_workflow_meta(info.workflow);
    const std::string title = info.person.empty() ? "Research report" : "Research report: " + info.person;

    // The escaped title is used twice, as the tab title and as the page heading.
    std::string page = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<header>\n<p class=\"brand\">Quillon</p>\n"
        "<h1>{}</h1>\n<dl class=\"report-meta\">\n",
        POLICY, escape_html(title), STYLE, escape_html(title));
    // Adds a row only when its value is non-empty, so a run without a question or creation time
    // leaves that row out. The term is a literal and is not escaped.
    const auto meta = [&](const char* term, const std::string& value) {
        if (!value.empty()) page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", term, escape_html(value));
    };
    meta("Question", info.question);
    meta("Workflow", std::string(workflow.label));
    meta("AI option", tier_label(info.tier));
    meta("Created", info.created_at);
    // The cost row always appears, because its text is never empty, even at zero cost.
    meta("Cost", fmt::format("{} ({} prompt and {} completion tokens)", usd(usage.estimated_cost_usd),
                             usage.prompt_tokens, usage.completion_tokens));
    page += "</dl>\n";
    // When info.stand_ins is set, the header also carries the escaped STAND_INS_NOTICE above every
    // section.
    if (info.stand_ins)
        page +=
            std::string("<p class=\"notice\" id=\"stand-ins\">") + escape_html(STAND_INS_NOTICE) + "</p>\n";
    page += "</header>\n<main>\n";

    // Summary, timeline, context and questions appear only when their text has more than
    // whitespace. Plan, verification, public sources and usage always appear, so an empty run
    // still shows those headings.
    if (!core::utf8::trim(r.synthesis_summary).empty())
        page += section("summary", "Priority actions", model_html(r.synthesis_summary));
    // The reviewed plan holds the task cards; the draft it was reviewed from is shown only when
    // there is no review, so that every card appears once.
    const std::string& plan =
        core::utf8::trim(r.skeptic_review).empty() ? r.sleuth_hypotheses : r.skeptic_review;
    const std::string plan_title = workflow.task_section_title.empty()
                                       ? std::string("Research plan")
                                       : std::string(workflow.task_section_title);
    page += section("plan", plan_title, model_html(plan));
    // The hint explains the "verify" marks before the warning list.
    page += section("checks", "Verification",
                    hint("Citations marked “verify” were written by the AI; check them at the source before "
                         "relying on them.") +
                        warnings_html(r.verification_warnings));
    page += section("findings", "Public sources", findings_html(r.web_findings));
    if (!core::utf8::trim(r.auditor_timeline).empty())
        page += section("timeline", "Timeline", model_html(r.auditor_timeline));
    if (!core::utf8::trim(r.contextualist_report).empty())
        page += section("context", "Historical and local context", model_html(r.contextualist_report));
    // The questions section appears if either the questions or the answers hold text. The answers
    // are the user's plain text, escaped inside a pre element that keeps their line breaks, and
    // they are not treated as HTML.
    if (!core::utf8::trim(r.interrogator_questions).empty() || !core::utf8::trim(r.user_answers).empty()) {
        std::string body = model_html(r.interrogator_questions);
        if (!core::utf8::trim(r.user_answers).empty())
            body += "<h3>Your answers</h3>\n<pre class=\"answers\">" + escape_html(r.user_answers) + "</pre>";
        page += section("questions", "Questions and your answers", body);
    }
    // Usage comes last among the sections, just before the footer.
    page += section("usage", "Tokens and cost", usage_html(usage));
    page +=
        "</main>\n<footer>\n<p>Written by <code>quillon research run</code>. Every citation, archive and "
        "place above comes from AI models: check it at the source before you rely on it.</p>\n</footer>\n"
        "</body>\n</html>\n";
    return page;
}

}  // namespace cli
