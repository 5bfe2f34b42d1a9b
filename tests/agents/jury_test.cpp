// The auditor jury: members in parallel over the provider fakes, the comparison of their readings
// into warnings, failing, blank and queued members, checkpoints, and each member's own cost record.
#include <future>
#include <thread>

#include "agents/agents.h"
#include "agents/auditor_jury.h"
#include "agents_fixture.h"
#include "core/errors.h"
#include "llm/errors.h"

namespace {

using agents::WarningRecord;
using agentstest::AgentsTest;
using testsupport::AnthropicReply;
using testsupport::GeminiReply;
using testsupport::OpenAiReply;

// There is one member per provider fake, so each member's request and token counts can be told
// apart. The first listed member is the canonical one: its reading becomes the timeline whenever
// it succeeds.
const std::vector<std::string> JURY = {"claude-haiku-4-5-20251001", "gemini-3.6-flash", "gpt-5.4-mini:none"};

// A reading with a prose timeline and the verbatim place list.
std::string reading(const std::string& birth_year, const std::vector<std::string>& places) {
    // Only the verbatim-places section is compared between readings. The birth year changes the
    // prose but never the score, which is why an 1843 reading and an 1834 reading can still agree
    // fully.
    std::string out =
        "<h2>Timeline</h2>\n<p>" + birth_year + " Birth of Anna Jonsdotter [source: GEDCOM]</p>\n";
    out += "<section data-auditor-frame=\"verbatim-places\"><h2>Verbatim Place Strings</h2><ul>";
    for (const auto& p : places) out += "<li>" + p + "</li>";
    return out + "</ul></section>";
}

// Keeps the kinds in order, so a test pins both which warnings came and in what sequence.
std::vector<std::string> kinds(const std::vector<WarningRecord>& warnings) {
    std::vector<std::string> out;
    for (const auto& w : warnings) out.push_back(w.kind);
    return out;
}

TEST(JuryLabels, ShortLabelsAndKeys) {
    struct Case {
        const char* id;
        const char* label;
    };
    // A short label drops everything from the first colon, and also a trailing dash followed by
    // eight digits. Seven digits, or a dash inside the digit run, leave the id unchanged. An empty
    // id, or one with nothing before its colon, becomes "unknown".
    for (const Case& c :
         {Case{"claude-haiku-4-5-20251001", "claude-haiku-4-5"}, Case{"gpt-5.4-mini:none", "gpt-5.4-mini"},
          Case{"claude-sonnet-5:thinking:medium", "claude-sonnet-5"},
          Case{"gemini-3.6-flash", "gemini-3.6-flash"}, Case{"model-2025101", "model-2025101"},
          Case{"model-2025-1001", "model-2025-1001"}, Case{"", "unknown"}, Case{":none", "unknown"}}) {
        EXPECT_EQ(agents::short_model_label(c.id), c.label) << c.id;
    }
    // A member's step key is "auditor_jury_" followed by its short label. The checkpoints and cost
    // records below are filed under this key.
    EXPECT_EQ(agents::jury_step_key("gpt-5.4-mini:none"), "auditor_jury_gpt-5.4-mini");
}

TEST(JuryComparison, VerbatimPlacesAreReadTolerantly) {
    struct Case {
        const char* html;
        std::set<std::string> places;
    };
    // Items are trimmed, runs of whitespace collapse to one space, and letters are lower-cased,
    // two-byte letters included. Inner tags become a space, which is why " , " appears before the
    // country. Blank items drop out, and an item outside the frame section is ignored.
    const Case cases[] = {
        {"<section data-auditor-frame=\"verbatim-places\"><ul><li> Kl\xC3\xB6vedal  (O) </li>"
         "<li><b>G\xC3\x96TEBORG</b>,\n Sweden</li><li>  </li></ul></section><li>outside</li>",
         {"kl\xC3\xB6vedal (o)", "g\xC3\xB6teborg , sweden"}},
        // Attribute after others, single quotes, upper-case tags, unclosed items, no closing section.
        {"<SECTION class='x' DATA-AUDITOR-FRAME='verbatim-places'>\n<UL><LI>Tj\xC3\xB6rn<LI>Stenkyrka</UL>",
         {"tj\xC3\xB6rn", "stenkyrka"}},
        {"<section data-auditor-frame=\"other\"><li>Nowhere</li></section>", {}},
        {"<p>No block at all</p>", {}},
    };
    // The result is a set, so repeats and the order of items play no part in the comparison.
    for (const Case& c : cases) EXPECT_EQ(agents::verbatim_place_set(c.html), c.places) << c.html;
}

// With equal place sets every pair matches fully. Agreement is therefore 100%, with severity info
// and the wording "High agreement", and no divergence or single-model warning appears.
TEST(JuryComparison, IdenticalReadingsGiveOnlyTheAgreement) {
    const auto places = std::vector<std::string>{"Kl\xC3\xB6vedal (O)", "Tj\xC3\xB6rn"};
    // The second argument counts members that failed. Zero here keeps the degraded warning out.
    const auto warnings = agents::compare_jury_readings(
        {{"a", reading("1843", places)}, {"b", reading("1843", places)}, {"c", reading("1834", places)}}, 0);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              (WarningRecord{
                  "auditor-jury-agreement",
                  "Cross-check agreement: 100% (3 independent readings of the family file were compared on "
                  "place names). High agreement \xE2\x80\x94 the file was read consistently.",
                  "", "info"}));
}

TEST(JuryComparison, AReadingWithoutPlacesIsNotScored) {
    // One failed member plus two readings gives the stated total of 3. Reading "b" has no place
    // list, so with one scored reading no agreement can be computed, and an info "not scored"
    // warning follows the degraded one.
    const auto warnings = agents::compare_jury_readings(
        {{"a", reading("1843", {"X"})}, {"b", "<p>timeline without the list</p>"}}, 1);
    EXPECT_EQ(kinds(warnings),
              (std::vector<std::string>{"auditor-jury-degraded", "auditor-jury-not-scored"}));
    EXPECT_EQ(warnings[0].message,
              "1 of the 3 cross-checking readings could not be completed, so this run compared 2 readings "
              "instead of "
              "3. The checks below still apply \xE2\x80\x94 they just draw on fewer readings than usual.");
    EXPECT_EQ(warnings[1].severity, "info");
}

// m1 names one place and m2 names sixteen, including that one. The match is 1 of 16 (6.25%), shown
// as 6%. Each of the fifteen places only m2 names earns a single-model warning, but only twelve
// are listed; a many-divergences note counts the other three.
TEST(JuryComparison, ManySingleReadingPlacesAreCappedAtTwelve) {
    std::vector<std::string> own;
    for (int i = 0; i < 15; ++i) own.push_back("Place " + std::string(1, static_cast<char>('a' + i)));
    std::vector<std::string> with_own = own;
    with_own.push_back("Shared");
    const auto warnings = agents::compare_jury_readings(
        {{"m1", reading("1843", {"Shared"})}, {"m2", reading("1843", with_own)}}, 0);
    // Counted up: 1 divergence + 12 single-model + 1 many-divergences + 1 agreement = 15.
    ASSERT_EQ(warnings.size(), 15u);  // divergence, 12 single-model, many-divergences, agreement
    EXPECT_EQ(warnings[0].kind, "auditor-jury-verbatim-divergence");
    EXPECT_NE(warnings[0].message.find("(only 6% match): one reading includes 15 place string(s)"),
              std::string::npos)
        << warnings[0].message;
    // Single-model warnings follow the sorted order of the normalised place, so "place a" through
    // "place l" fill the twelve slots. The snippet stays lower-case, while the message capitalises
    // each word.
    EXPECT_EQ(warnings[1].snippet, "place a");
    EXPECT_NE(
        warnings[1].message.find("mentions the place name \"Place A\" \xE2\x80\x94 the other 1 did not."),
        std::string::npos);
    EXPECT_EQ(warnings[12].snippet, "place l");
    EXPECT_EQ(warnings[13],
              (WarningRecord{
                  "auditor-jury-many-divergences",
                  "3 more place name(s) were flagged the same way but are not listed here \xE2\x80\x94 see "
                  "the overall agreement score for the full picture.",
                  "", "info"}));
    // Agreement of 6% gets severity high and "LOW agreement". In the other tests, 67% gets warning
    // and 100% gets info.
    EXPECT_EQ(warnings[14].severity, "high");
    EXPECT_NE(warnings[14].message.find("Cross-check agreement: 6% (2 independent"), std::string::npos);
    EXPECT_NE(warnings[14].message.find("LOW agreement"), std::string::npos);
}

TEST(JuryComparison, SnippetIsCutAtTwoHundredCodePoints) {
    // The 250-character place is cut to 200 characters. The accented place is 1 + 199 + 2 = 202
    // code points. Cutting at 200 keeps the leading two-byte letter and the 199 y's, and drops
    // both trailing letters whole rather than leaving half a sequence.
    const std::string long_place(250, 'x');
    const std::string accented = "\xC3\xA5" + std::string(199, 'y') + "\xC3\xB6\xC3\xB6";
    const auto warnings = agents::compare_jury_readings(
        {{"a", reading("1843", {"S", long_place, accented})}, {"b", reading("1843", {"S"})}}, 0);
    // Index 0 is the divergence. The x place sorts before the accented one because 'x' is below
    // the lead byte 0xC3.
    EXPECT_EQ(warnings[1].snippet, std::string(200, 'x'));
    EXPECT_EQ(warnings[2].snippet, "\xC3\xA5" + std::string(199, 'y'));  // 200 code points, no split sequence
}

TEST(JuryComparison, NeverAPlaceWords) {
    std::set<std::string_view> seen(agents::NON_PLACE_TOKENS.begin(), agents::NON_PLACE_TOKENS.end());
    // Building a set removes repeats, so the size check and the empty-string check together catch
    // a duplicate or blank entry in the token list.
    EXPECT_EQ(seen.size(), 85u);  // no empty slot, no repeat
    EXPECT_FALSE(seen.count(""));
    // Headings, record names, weekdays and months are listed so they are never taken for place
    // names.
    for (const char* word :
         {"verbatim place strings", "the link tester", "tax list", "sunday", "december", "user notes"})
        EXPECT_TRUE(seen.count(word)) << word;
}

class JuryTest : public AgentsTest {
  protected:
    // Each provider gives its member's reading with its own token counts.
    void plant_disagreement() {
        // Claude returns the canonical reading, and Gemini returns the same places. OpenAI joins a
        // place and its county into one string and gives another birth year. Each provider reports
        // its own token counts, so each cost record can be checked separately.
        claude_.reply(AnthropicReply::answer(canonical_, 1000, 200));
        gemini_.reply(GeminiReply::answer(
            reading("1843", {"Kl\xC3\xB6vedal (O)", "G\xC3\xB6teborg", "Tj\xC3\xB6rn"}), 800, 150));
        openai_.reply(OpenAiReply::answer(
            reading("1834", {"Kl\xC3\xB6vedal, \xC3\x96rebro l\xC3\xA4n", "G\xC3\xB6teborg", "Tj\xC3\xB6rn"}),
            900, 100));
    }
    agents::JuryResult run(const agents::RecoveredOutputs& recovered = {}) {
        // The checkpoint callback receives each member's step key and its output as a JSON string,
        // and the test stores them in arrival order.
        return agents::run_auditor_jury("Q", "Name: Anna\n", JURY, recovered,
                                        [this](const std::string& step, const core::Json& output) {
                                            saved_.emplace_back(step, output.get<std::string>());
                                        });
    }
    // Searches runs_, which a test must fill first. nullptr means no record, which ASSERT_NE turns
    // into a plain test failure instead of a crash.
    const llm::AgentRun* run_record(const std::string& agent) const {
        for (const auto& r : runs_)
            if (r.agent == agent) return &r;
        return nullptr;
    }

    const std::string canonical_ =
        reading("1843", {"Kl\xC3\xB6vedal (O)", "G\xC3\xB6teborg", "Tj\xC3\xB6rn"});
    std::vector<std::pair<std::string, std::string>> saved_;
    std::vector<llm::AgentRun> runs_;
};

TEST_F(JuryTest, PlantedDisagreementGivesThePlaceWarningsAndEachMemberPaysItsOwnWay) {
    plant_disagreement();
    const auto result = run();
    // The timeline is Claude's, the first listed member.
    EXPECT_EQ(result.timeline, canonical_);
    EXPECT_EQ(kinds(result.warnings),
              (std::vector<std::string>{"auditor-jury-verbatim-divergence", "auditor-jury-single-model",
                                        "auditor-jury-agreement"}));
    // Claude and Gemini share all three places. Each of them against OpenAI shares two of four
    // places (50%), the figure in the divergence message. The overall score averages the three
    // pairs: (100 + 50 + 50) / 3 = 66.7, shown as 67% with severity warning.
    EXPECT_EQ(result.warnings[0].severity, "high");
    EXPECT_NE(result.warnings[0].message.find("(only 50% match): one reading includes 1 place string(s)"),
              std::string::npos)
        << result.warnings[0].message;
    EXPECT_EQ(result.warnings[1],
              (WarningRecord{
                  "auditor-jury-single-model",
                  "Only one of the 3 cross-checking readings mentions the place name \"Kl\xC3\xB6vedal, "
                  "\xC3\x96rebro L\xC3\xA4n\" \xE2\x80\x94 the other 2 did not. This is the pattern that "
                  "appears when a regional code is misread or a place name is invented. Check that this "
                  "place really appears in your family file before researching there.",
                  "kl\xC3\xB6vedal, \xC3\xB6rebro l\xC3\xA4n", "warning"}));
    EXPECT_EQ(
        result.warnings[2],
        (WarningRecord{
            "auditor-jury-agreement",
            "Cross-check agreement: 67% (3 independent readings of the family file were compared on "
            "place names). Moderate agreement \xE2\x80\x94 review the flagged place names in this list.",
            "", "warning"}));

    // Every reading was saved under its member key as it arrived.
    std::set<std::string> keys;
    for (const auto& [step, output] : saved_) keys.insert(step);
    EXPECT_EQ(keys, (std::set<std::string>{"auditor_jury_claude-haiku-4-5", "auditor_jury_gemini-3.6-flash",
                                           "auditor_jury_gpt-5.4-mini"}));

    // Each member's tokens and cost land in its own record, merged into this thread.
    runs_ = llm::get_current_agent_runs();
    ASSERT_EQ(runs_.size(), 3u);
    struct Expect {
        const char* agent;
        const char* model;
        long long prompt, completion;
        double cost;
    };
    for (const Expect& e :
         {Expect{"auditor_jury_claude-haiku-4-5", "claude-haiku-4-5-20251001", 1000, 200, 0.002},
          Expect{"auditor_jury_gemini-3.6-flash", "gemini-3.6-flash", 800, 150, 0.002325},
          Expect{"auditor_jury_gpt-5.4-mini", "gpt-5.4-mini:none", 900, 100, 0.001125}}) {
        const auto* r = run_record(e.agent);
        ASSERT_NE(r, nullptr) << e.agent;
        EXPECT_EQ(r->model, e.model);
        EXPECT_EQ(r->status, "completed");
        EXPECT_EQ(r->prompt_tokens, e.prompt);
        EXPECT_EQ(r->completion_tokens, e.completion);
        EXPECT_NEAR(r->estimated_cost_usd, e.cost, 1e-9) << e.agent;
    }
    // Prompt tokens add up as 1000 + 800 + 900 = 2700.
    EXPECT_EQ(llm::get_current_usage_summary().prompt_tokens, 2700);
    // The members send the same prompt, with no language directive.
    const std::string prompt = claude_.message_bodies().back()["messages"][0]["content"];
    EXPECT_EQ(openai_.completion_bodies().back()["messages"][1]["content"], prompt);
    EXPECT_EQ(prompt.find("OUTPUT LANGUAGE"), std::string::npos);
    EXPECT_EQ(llm::get_prompt_log().size(), 4u);  // three auditor entries and the OpenAI request entry
}

TEST_F(JuryTest, MembersRunConcurrently) {
    // None of these ids has a date suffix, so the three short labels stay distinct, and all three
    // members go to the Claude fake.
    const std::vector<std::string> models = {"claude-haiku-4-5-20251001", "claude-sonnet-5", "claude-opus-5"};
    claude_.respond([](const testsupport::RecordedRequest& req) {
        const auto body = nlohmann::json::parse(req.body);
        // Each reply echoes the requested model id as a place, so the readings differ and the
        // timeline shows which member it came from.
        return AnthropicReply::answer(reading("1843", {"Tj\xC3\xB6rn", body["model"].get<std::string>()}));
    });
    claude_.hold();
    auto jury = std::async(std::launch::async, [&] { return agents::run_auditor_jury("Q", "D", models); });
    // All three requests are held at the fake at once, none answered: the members are in flight
    // together. (A jury running them one after another would never get past the first.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until three requests are held or twenty seconds pass. A one-at-a-time jury makes the
    // test fail with one request in flight, instead of hanging.
    while (claude_.in_flight() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t held_together = claude_.in_flight();
    claude_.release();
    const auto result = jury.get();
    EXPECT_EQ(held_together, 3u);
    EXPECT_EQ(claude_.max_in_flight(), 3u);
    // The timeline carries the first listed model's id, so the canonical pick follows list order,
    // not which reply arrived first.
    EXPECT_NE(result.timeline.find("<li>claude-haiku-4-5-20251001</li>"), std::string::npos);
    EXPECT_EQ(kinds(result.warnings).back(), "auditor-jury-agreement");
}

TEST_F(JuryTest, FailedCanonicalMemberLeavesTheNextReadingAndAWarning) {
    plant_disagreement();
    // This later reply replaces Claude's planted answer with a 400 error, which the log reports as
    // a BadRequestError.
    claude_.reply(AnthropicReply::failure(400, "invalid_request_error", "prompt is too long: 250000 tokens"));
    const auto result = run();
    // The first listed model failed: the second model's reading is the timeline.
    EXPECT_EQ(result.timeline, reading("1843", {"Kl\xC3\xB6vedal (O)", "G\xC3\xB6teborg", "Tj\xC3\xB6rn"}));
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_EQ(result.warnings[0].kind, "auditor-jury-degraded");
    EXPECT_EQ(result.warnings[0].severity, "warning");
    EXPECT_NE(result.warnings[0].message.find("1 of the 3 cross-checking readings could not be completed"),
              std::string::npos);
    EXPECT_NE(logs().find("[auditor-jury] member claude-haiku-4-5 failed: BadRequestError: "),
              std::string::npos)
        << logs();
    // The failed member's spend record is kept with the run's usage.
    runs_ = llm::get_current_agent_runs();
    ASSERT_NE(run_record("auditor_jury_claude-haiku-4-5"), nullptr);
    EXPECT_EQ(run_record("auditor_jury_claude-haiku-4-5")->status, "failed");
    // Only the two successful readings are saved. The failed member has a failed record but no
    // checkpoint.
    EXPECT_EQ(saved_.size(), 2u);
}

TEST_F(JuryTest, BlankAnswersAreFailedMembers) {
    plant_disagreement();
    // OpenAI's whitespace-only answer and Gemini's 403 leave only Claude's reading. The result is
    // a single degraded warning in its one-reading wording, with no comparison warnings.
    openai_.reply(OpenAiReply::answer("  \n"));
    gemini_.reply(GeminiReply::failure(403, "PERMISSION_DENIED", "API key not valid"));
    const auto result = run();
    EXPECT_EQ(result.timeline, canonical_);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0],
              (WarningRecord{
                  "auditor-jury-degraded",
                  "This run normally reads the family file 3 separate times and cross-checks the readings "
                  "against each other, but 2 of the 3 readings could not be completed. The timeline below "
                  "comes from a single reading with no cross-check \xE2\x80\x94 double-check any place names "
                  "that look unfamiliar.",
                  "", "warning"}));
    EXPECT_NE(logs().find("member gpt-5.4-mini failed: EmptyAnswer: "), std::string::npos) << logs();
}

TEST_F(JuryTest, AllMembersFailingRaisesTheFirstFailure) {
    claude_.reply(
        AnthropicReply::failure(429, "rate_limit_error", "Number of requests has exceeded your rate limit"));
    gemini_.reply(GeminiReply::failure(403, "PERMISSION_DENIED", "API key not valid"));
    openai_.reply(OpenAiReply::answer(""));
    std::string raised;
    try {
        run();
        FAIL() << "the jury returned without a reading";
    } catch (const core::UserFacingError& e) {
        raised = e.what();
    }
    // The error raised is that of the member whose failure was recorded first.
    const std::map<std::string, std::string> message_of = {
        {"claude-haiku-4-5", "too many requests"},
        {"gemini-3.6-flash", "Something went wrong with the AI service"},
        {"gpt-5.4-mini", "empty answer for the auditor step"},
    };
    // Members run concurrently, so which failure comes first can vary. The test reads the first
    // member label from the log, up to the next space, and checks the raised message against that
    // member's expected text.
    const std::string log = logs();
    const std::string marker = "[auditor-jury] member ";
    const std::size_t first = log.find(marker);
    ASSERT_NE(first, std::string::npos);
    const std::size_t from = first + marker.size();
    const std::string label = log.substr(from, log.find(' ', from) - from);
    ASSERT_TRUE(message_of.count(label)) << label;
    EXPECT_NE(raised.find(message_of.at(label)), std::string::npos) << label << ": " << raised;
    // No member succeeded, so nothing was saved.
    EXPECT_TRUE(saved_.empty());
    // Every failure was logged for the operator.
    for (const auto& [member, message] : message_of)
        EXPECT_NE(log.find(marker + member + " failed: "), std::string::npos);
}

TEST_F(JuryTest, CheckpointsAreNotRunAgain) {
    plant_disagreement();
    // The saved Claude and Gemini readings are used as they are, so neither provider is called.
    // The empty OpenAI entry is called again and is the only output saved.
    const agents::RecoveredOutputs recovered = {
        {"auditor_jury_claude-haiku-4-5", canonical_},
        {"auditor_jury_gemini-3.6-flash",
         reading("1843", {"Kl\xC3\xB6vedal (O)", "G\xC3\xB6teborg", "Tj\xC3\xB6rn"})},
        {"auditor_jury_gpt-5.4-mini", ""},  // an empty saved output counts as not saved
    };
    const auto result = run(recovered);
    EXPECT_EQ(claude_.message_count(), 0u);
    EXPECT_TRUE(gemini_.generation_requests().empty());
    EXPECT_EQ(openai_.completion_count(), 1u);
    EXPECT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].first, "auditor_jury_gpt-5.4-mini");
    EXPECT_EQ(result.timeline, canonical_);
    // The three warnings are the same as in the planted disagreement, so recovered readings are
    // compared like fresh ones.
    EXPECT_EQ(result.warnings.size(), 3u);
    EXPECT_NE(logs().find("Jury: 2 member reading(s) taken from the saved checkpoints."), std::string::npos);
}

TEST_F(JuryTest, AQueuedMemberSuspendsTheStageAfterTheOthersAreSaved) {
    plant_disagreement();
    // The job's batch gateway reaches the pool threads and queues the OpenAI member.
    llm::set_batch_gateway([](const llm::BatchCall& call) {
        if (call.agent == "auditor_jury_gpt-5.4-mini") throw llm::BatchPending("openai:batch_1", call.agent);
    });
    // BatchPending escapes the jury only after the Claude and Gemini readings are saved. The log
    // notes 1 member queued and 2 in hand.
    EXPECT_THROW(run(), llm::BatchPending);
    // Clearing the gateway keeps it from reaching any later call in this test.
    llm::clear_batch_gateway();
    EXPECT_EQ(saved_.size(), 2u);
    EXPECT_EQ(openai_.completion_count(), 0u);
    EXPECT_NE(
        logs().find("Jury: 1 member(s) queued with the AI service, 2 already in hand \xE2\x80\x94 suspending "
                    "the stage."),
        std::string::npos)
        << logs();
}

TEST_F(JuryTest, BadMemberListsAreRefusedBeforeAnyCall) {
    EXPECT_THROW(agents::run_auditor_jury("Q", "D", {}), core::InvalidArgument);
    try {
        // "claude-haiku-4-5-20251001" and "claude-haiku-4-5" both shorten to "claude-haiku-4-5",
        // so their step keys would collide. The list is refused with a message naming the shared
        // label.
        agents::run_auditor_jury("Q", "D",
                                 {"claude-haiku-4-5-20251001", "gpt-5.4-mini:none", "claude-haiku-4-5"});
        FAIL() << "duplicate labels accepted";
    } catch (const core::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("share the label \"claude-haiku-4-5\""), std::string::npos)
            << e.what();
    }
    // Neither refused list sends a request to any provider.
    EXPECT_EQ(claude_.message_count() + openai_.completion_count(), 0u);
}

TEST_F(JuryTest, ASingleModelIsAPlainAuditor) {
    claude_.reply(AnthropicReply::answer(canonical_));
    // With one model there is nothing to compare. There are no warnings, and the usage record is
    // named "auditor" rather than given a jury step key.
    const auto result = agents::run_auditor_jury("Q", "D", {"claude-haiku-4-5-20251001"});
    EXPECT_EQ(result.timeline, canonical_);
    EXPECT_TRUE(result.warnings.empty());
    ASSERT_EQ(llm::get_current_agent_runs().size(), 1u);
    EXPECT_EQ(llm::get_current_agent_runs()[0].agent, "auditor");
}

}  // namespace
