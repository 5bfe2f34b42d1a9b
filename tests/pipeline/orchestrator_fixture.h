// The orchestrator tests' common ground: the agents' fixture (provider fakes, manual clock, our own
// small prompts folder) plus one recorder on all three fakes that names the agent of every call
// from its prompt, notes the model the request carried and answers as that agent would. The calls
// of all providers land in one list in arrival order, so a test can say which agents ran, on which
// model, in which order.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents_fixture.h"
#include "pipeline/orchestrator.h"

namespace pipelinetest {

struct Call {
    std::string agent;
    std::string model;  // as sent on the wire
    bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.agent << "@" << c.model;
}

// A status report of the orchestrator.
using Report = std::tuple<std::string, std::string, std::string>;

// Canned answers of every agent; tests change the ones they need.
struct Answers {
    std::string router = R"({"category": "missing_birth", "reasoning": "No baptism was found."})";
    std::string auditor = "<p>Timeline of Anna Larsdotter.</p>";
    std::string contextualist = "<p>Parish life in Bohuslän.</p>";
    std::string interrogator = "<ol><li>Was there a family Bible?</li></ol>";
    std::string sleuth = "<h2>HYP-001: Anna was born in Tjörn</h2><p>Confidence: High</p>";
    std::string sleuth_refinement = "<h2>HYP-101: second pass hypotheses</h2>";
    std::string skeptic = "<h2>HYP-001 reviewed</h2><p><strong>Confidence:</strong> High</p>";
    std::string skeptic_refinement = "<h2>HYP-101 reviewed</h2><p>Confidence: Medium</p>";
    std::string planner = "[]";
    std::string synthesis = "<p>Top actions.</p>";
    std::string classifier = R"({"difficulty": "hard", "reasoning": "Sparse records."})";
    std::string link_fixer = "NONE";
};

class OrchestratorTest : public agentstest::AgentsTest {
  protected:
    void SetUp() override;

    // The agent a prompt belongs to (by the markers of the fixture templates), "" when unknown.
    static std::string agent_of(const std::string& prompt);

    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lock(mu_);
        calls_.clear();
        prompts_.clear();
    }
    // The full prompt text of the n-th call of an agent (every string of the request body joined).
    std::string prompt_of(const std::string& agent, std::size_t n = 0) const;

    orchestrator::StatusCallback status_recorder() {
        return [this](const std::string& step, const std::string& status, const std::string& message) {
            std::lock_guard lock(mu_);
            reports_.emplace_back(step, status, message);
        };
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

    research::ResearchRequest request(research::ResearchWorkflowType workflow, const std::string& tier) const;

    // Three task cards (tasks/canonical.html) whose links point at a closed local port, so that
    // checking them never leaves the machine (not even for a name lookup).
    static std::string local_task_cards();

    Answers answers_;
    // When set for an agent, its calls fail with this HTTP status (a permanent error).
    std::map<std::string, int> failing_;
    // When set for an agent, its next calls (as many as the count) fail with 503, a transient error.
    void fail_transiently(const std::string& agent, int times) {
        std::lock_guard lock(mu_);
        transient_[agent] = times;
    }

  private:
    std::string answer(const std::string& agent);
    // The status a call of the agent fails with (0: it answers); counts down transient failures.
    int failure_status(const std::string& agent);
    std::string record(const std::string& model, const std::string& prompt);

    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::string>> prompts_;  // (agent, prompt)
    std::vector<Report> reports_;
    std::map<std::string, int> transient_;
};

}  // namespace pipelinetest
