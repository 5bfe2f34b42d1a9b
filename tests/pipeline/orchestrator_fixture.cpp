/*
 * Gives the orchestrator tests one fake responder on each of the three provider fakes. Each
 * responder flattens the request body into its string values, names the agent from markers in that
 * text, and logs the call and prompt under one mutex. It then returns that agent's canned answer,
 * unless a permanent or transient failure is set for the agent. SetUp runs the base fixture's
 * setup first, then points the verification and research services at a closed port and installs
 * the responders. Failed calls are logged too, because record runs before the failure check; the
 * other helpers build a fixed research request and a task-card page whose links stay local.
 */
#include "pipeline/orchestrator_fixture.h"

#include <algorithm>

#include "core/fs.h"

namespace pipelinetest {

namespace {

using nlohmann::json;

// Appends every string found anywhere in v, depth first, each with a newline in front; numbers,
// booleans and null add nothing. Object members are visited in the key order of nlohmann::json's
// map, not in the order they were sent. The leading newline is what lets has_line treat the start
// of any string value as the start of a line.
void gather_strings(const json& v, std::string& out) {
    if (v.is_string()) {
        out += "\n" + v.get<std::string>();
    } else if (v.is_array() || v.is_object()) {
        for (const auto& item : v) gather_strings(item, out);
    }
}

std::string body_text(const testsupport::RecordedRequest& r) {
    std::string out;
    // Parsing without exceptions: a body that is not JSON becomes a discarded value, which
    // gather_strings skips, so the text is empty and agent_of names it "unknown".
    gather_strings(json::parse(r.body, nullptr, false), out);
    return out;
}

// True only when the marker opens a line: "SKEPTIC\n" matches "...\nSKEPTIC\n..." but not "THE
// SKEPTIC\n".
bool has_line(const std::string& prompt, const std::string& marker) {
    return prompt.find("\n" + marker) != std::string::npos;
}

// "/v1beta/models/gemini-2.5-flash:streamGenerateContent" -> "gemini-2.5-flash".
std::string gemini_model(const std::string& path) {
    // Gemini requests carry their model in the URL path rather than in the body, hence this
    // helper.
    const std::string key = "/models/";
    const auto at = path.find(key);
    if (at == std::string::npos) return "";
    const auto begin = at + key.size();
    // With no colon after the name, find returns npos and substr takes the rest of the path; with
    // no "/models/" at all the model is empty.
    return path.substr(begin, path.find(':', begin) - begin);
}

}  // namespace

void OrchestratorTest::SetUp() {
    AgentsTest::SetUp();
    // Verification and web research never leave the machine: their services point at a closed port.
    env_.set("QUILLON_NOMINATIM_BASE_URL", "http://127.0.0.1:9");
    env_.set("QUILLON_CHRONAM_BASE_URL", "http://127.0.0.1:9");
    env_.set("QUILLON_FSWIKI_BASE_URL", "http://127.0.0.1:9");
    claude_.respond([this](const testsupport::RecordedRequest& r) {
        // The Anthropic and OpenAI fakes carry the model as the body's "model" field.
        const std::string model = json::parse(r.body, nullptr, false).value("model", "");
        const std::string agent = agent_of(body_text(r));
        const std::string text = record(model, body_text(r));
        // The call was already logged by record, so refused calls still show in calls() and
        // prompt_of, and each call uses up one pending transient failure.
        if (const int status = failure_status(agent))
            return testsupport::AnthropicReply::failure(status, "invalid_request_error", "refused");
        return testsupport::AnthropicReply::answer(text);
    });
    openai_.respond([this](const testsupport::RecordedRequest& r) {
        const std::string model = json::parse(r.body, nullptr, false).value("model", "");
        const std::string agent = agent_of(body_text(r));
        const std::string text = record(model, body_text(r));
        if (const int status = failure_status(agent))
            return testsupport::OpenAiReply::failure(status, "invalid_request_error", "refused");
        return testsupport::OpenAiReply::answer(text);
    });
    gemini_.respond([this](const testsupport::RecordedRequest& r) {
        const std::string agent = agent_of(body_text(r));
        const std::string text = record(gemini_model(r.path), body_text(r));
        if (const int status = failure_status(agent))
            return testsupport::GeminiReply::failure(status, "INVALID_ARGUMENT", "refused");
        return testsupport::GeminiReply::answer(text);
    });
}

// The order of the checks matters. The sleuth's refinement prompt quotes the skeptic's feedback,
// so it is matched before any skeptic marker. A skeptic prompt counts as a refinement only when it
// contains "second pass hypotheses", the text of answers_.sleuth_refinement, so changing that
// answer changes how the agent is named. When nothing matches, the result is "unknown", never
// empty.
std::string OrchestratorTest::agent_of(const std::string& prompt) {
    if (prompt.find("You are triaging a genealogy \"brick wall\" research case") != std::string::npos)
        return "classifier";
    if (prompt.find("You plan live web searches") != std::string::npos) return "web_planner";
    if (prompt.find("PRIOR ATTEMPT FEEDBACK (from Skeptic):") != std::string::npos)
        return "sleuth_refinement";
    if (has_line(prompt, "SKEPTIC\n"))
        return prompt.find("second pass hypotheses") != std::string::npos ? "skeptic_refinement" : "skeptic";
    if (has_line(prompt, "SLEUTH ")) return "sleuth";
    if (has_line(prompt, "SYNTH\n")) return "synthesis";
    if (has_line(prompt, "ASK\n")) return "interrogator";
    if (has_line(prompt, "CONTEXT\n")) return "contextualist";
    if (has_line(prompt, "AUDIT\n")) return "auditor";
    if (has_line(prompt, "ROUTE THIS:")) return "router";
    if (has_line(prompt, "FIX LINK\n")) return "link_fixer";
    return "unknown";
}

// The lock is released before answer(), which takes the same non-recursive mutex again; holding it
// across that call would deadlock.
std::string OrchestratorTest::record(const std::string& model, const std::string& prompt) {
    const std::string agent = agent_of(prompt);
    {
        std::lock_guard lock(mu_);
        calls_.push_back({agent, model});
        prompts_.emplace_back(agent, prompt);
    }
    return answer(agent);
}

// A pending transient count wins over a permanent status: after fail_transiently("x", 2), calls of
// x give 503, 503, then failing_["x"], or 0 if none is set.
int OrchestratorTest::failure_status(const std::string& agent) {
    std::lock_guard lock(mu_);
    if (auto it = transient_.find(agent); it != transient_.end() && it->second > 0) {
        --it->second;
        return 503;
    }
    auto it = failing_.find(agent);
    return it == failing_.end() ? 0 : it->second;
}

// The table is rebuilt on every call and points into answers_, so answers a test changes between
// runs are picked up. "unknown" shares link_fixer's answer; at() throws for any name not listed
// here.
std::string OrchestratorTest::answer(const std::string& agent) {
    std::lock_guard lock(mu_);
    const std::map<std::string, const std::string*> by_agent{
        {"router", &answers_.router},
        {"auditor", &answers_.auditor},
        {"contextualist", &answers_.contextualist},
        {"interrogator", &answers_.interrogator},
        {"sleuth", &answers_.sleuth},
        {"sleuth_refinement", &answers_.sleuth_refinement},
        {"skeptic", &answers_.skeptic},
        {"skeptic_refinement", &answers_.skeptic_refinement},
        {"web_planner", &answers_.planner},
        {"synthesis", &answers_.synthesis},
        {"classifier", &answers_.classifier},
        {"link_fixer", &answers_.link_fixer},
        {"unknown", &answers_.link_fixer},
    };
    return *by_agent.at(agent);
}

// n counts only this agent's calls: with prompts logged as sleuth, skeptic, sleuth,
// prompt_of("sleuth", 1) is the third entry. Past the last call it records a non-fatal test
// failure and returns an empty string.
std::string OrchestratorTest::prompt_of(const std::string& agent, std::size_t n) const {
    std::lock_guard lock(mu_);
    for (const auto& [a, prompt] : prompts_) {
        if (a != agent) continue;
        if (n == 0) return prompt;
        --n;
    }
    ADD_FAILURE() << "no call number " << n << " of " << agent;
    return "";
}

// Every request asks the same question about the same one-person record; the tier goes into
// model_name, interrogation is switched on, and all other fields keep their defaults.
research::ResearchRequest OrchestratorTest::request(research::ResearchWorkflowType workflow,
                                                    const std::string& tier) const {
    research::ResearchRequest r;
    r.user_input = "Who were Anna Larsdotter's parents?";
    r.family_data = "Name: Anna Larsdotter\nEvents:\n  Birth: 1843, Tjörn\n";
    r.model_name = tier;
    r.workflow_id = workflow;
    r.include_interrogation = true;
    return r;
}

std::string OrchestratorTest::local_task_cards() {
    std::string html = core::read_file(testsupport::fixture("tasks/canonical.html"));
    // Only the first occurrence of each link is rewritten; a link missing from the fixture page
    // leaves the page unchanged.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"https://sok.riksarkivet.se/kyrkoarkiv", "http://127.0.0.1:9/kyrkoarkiv"},
             {"https://www.ancestry.com:443/search/collections/1234",
              "http://127.0.0.1:9/collections/1234"}}) {
        const auto at = html.find(from);
        if (at != std::string::npos) html.replace(at, from.size(), to);
    }
    return html;
}

}  // namespace pipelinetest
