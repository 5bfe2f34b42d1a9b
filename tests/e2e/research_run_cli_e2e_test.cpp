// `quillon research run` as a child process on a real GEDCOM file, against the provider and web
// page fakes over real sockets, with the shipped prompts: the files it writes (task cards stamped,
// links checked, costs) and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "e2e/shipped_agents.h"
#include "support/fake_nominatim.h"
#include "support/fake_web.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using testsupport::GeminiReply;
using testsupport::RecordedRequest;

// Plain substring search. An empty needle would always match, so every check below passes a
// non-empty literal or URL.
bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Runs the built quillon binary as a child process. Everything the child needs reaches it through
// environment variables set on env_, so SetUp must finish the fakes and the variables before any
// test calls run.
class ResearchRunCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gedcom_ = testsupport::testdata_file("gedcom/samples/royal92.ged");
        // GTEST_SKIP in SetUp skips the whole test body when the sample corpus file is not
        // present.
        if (gedcom_.empty()) GTEST_SKIP();
        // The data directory is three directories above the fixture path built for the dummy name
        // "x".
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string());
        // Fetching is limited to the fake web server's host and port, so the link check reaches
        // only the fake pages.
        env_.set("QUILLON_FETCH_ALLOW_HOSTS", web_.host_port());
        // Web research and geocoding stay on the machine: a closed local port.
        env_.set("QUILLON_CHRONAM_BASE_URL", "http://127.0.0.1:9");
        env_.set("QUILLON_FSWIKI_BASE_URL", "http://127.0.0.1:9");
        env_.set("QUILLON_NOMINATIM_BASE_URL", "http://127.0.0.1:9");
        // The provider gateway is pointed at the fakes through env_, which the child process
        // inherits.
        fakes_.point_gateway_here(env_);
        // One page answers and /gone answers 404. The skeptic links to /gone, so the link check
        // finds a broken link, and the link fixer's reply offers /kew/marriages in its place.
        web_.page("/kew/marriages", "<html><body><h1>Kew marriage registers</h1></body></html>");
        web_.page("/gone", "missing", 404);
        // The fake answers on its own server threads. Each call names its agent from the shipped
        // prompt text and records it under mu_. The auditor's prompt is kept so the test can look
        // for the attached letter in it.
        fakes_.gemini.respond([this](const RecordedRequest& r) {
            const std::string agent = e2e::shipped_agent_of(r.body);
            {
                std::lock_guard lock(mu_);
                agents_.push_back(agent);
                if (agent == "auditor") auditor_prompt_ = r.body;
            }
            // Every reply bills 1000 prompt tokens and 200 completion tokens, so prompt-token
            // totals must be multiples of 1000.
            return GeminiReply::answer(answer(agent), 1000, 200);
        });
        program_ = e2e::built_program("quillon");
    }

    // Canned reply per agent. The skeptic gives two cards, and only the first has a repository
    // link, pointing at the 404 page. The web planner returns an empty JSON array. Any other agent
    // gets a paragraph naming itself, e.g. "<p>synthesis text.</p>" for "synthesis".
    std::string answer(const std::string& agent) const {
        if (agent == "router")
            return R"({"category": "missing_marriage", "reasoning": "No marriage record."})";
        if (agent == "sleuth") return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>";
        if (agent == "skeptic")
            return "<h2>HYP-001</h2><p>Confidence: High</p><section class=\"rounded-xl border "
                   "p-5\"><h4>Goal</h4>"
                   "<p>Find the 1818 marriage entry.</p><h4>Priority</h4><p>High</p><h4>Repository</h4><p><a "
                   "href=\"" +
                   web_.url("/gone") +
                   "\">Kew registers</a></p></section><section class=\"rounded-xl border p-5\"><h4>Goal</h4>"
                   "<p>Search the tree for the witnesses.</p><h4>Repository</h4><p>The user's "
                   "GEDCOM</p></section>";
        if (agent == "link_fixer") return web_.url("/kew/marriages");
        if (agent == "web_planner") return "[]";
        return "<p>" + agent + " text.</p>";
    }

    // Puts "research run" in front of the caller's options. Both captured streams are cleared
    // first, so assertions see only this invocation's output. The child gets 120 seconds.
    int run(std::vector<std::string> args) {
        out_.clear();
        err_.clear();
        args.insert(args.begin(), {"research", "run"});
        return e2e::run_program(program_, args, out_, err_, std::chrono::seconds(120));
    }

    std::filesystem::path gedcom_;
    testsupport::ScopedEnv env_;
    testsupport::ProviderFakes fakes_;
    testsupport::FakeWeb web_;
    core::TempDir dir_{"research-run-cli"};
    std::filesystem::path program_;
    std::string out_, err_;
    // mu_ guards agents_ and auditor_prompt_, which the fake's threads write while the test thread
    // reads them after run returns.
    std::mutex mu_;
    std::vector<std::string> agents_;
    std::string auditor_prompt_;
};

// A full run with an attached text file and answers given up front, checked through the three
// output files, the stderr progress lines and the stdout summary.
TEST_F(ResearchRunCliTest, WritesTheReportWithStampedCardsCheckedLinksAndCosts) {
    const auto notes = dir_.path() / "letter.txt";
    core::write_file_atomic(notes, "Married at Kew Palace, 11 July 1818 (family letter).");
    const auto out = dir_.path() / "out";
    // ASSERT stops the test here if the child fails, and prints its stderr.
    ASSERT_EQ(run({"--gedcom", gedcom_.string(), "--person", "I1", "--question",
                   "Where did Victoria's parents marry?", "--answers", "Only the index.", "--attach",
                   notes.string(), "--out", out.string()}),
              0)
        << err_;

    const std::string html = core::read_file(out / "report.html");
    // The first of the skeptic's cards must carry a position stamp in the page.
    EXPECT_TRUE(has(html, "data-research-task-position=\"1\"")) << html;
    EXPECT_TRUE(has(html, web_.url("/kew/marriages")));
    // The 404 link must be gone from the page, replaced by the link fixer's working URL.
    EXPECT_FALSE(has(html, web_.url("/gone")));
    EXPECT_TRUE(has(html, "Content-Security-Policy"));
    const json report = json::parse(core::read_file(out / "report.json"));
    // The skeptic's two card sections become two research tasks.
    EXPECT_EQ(report["research_tasks"].size(), 2u);
    EXPECT_EQ(report["user_answers"], "Only the index.");
    // The summary is the synthesis agent's reply unchanged, which answer("synthesis") gives as
    // "<p>synthesis text.</p>".
    EXPECT_EQ(report["synthesis_summary"], answer("synthesis"));
    const json costs = json::parse(core::read_file(out / "costs.json"));
    EXPECT_GT(costs["prompt_tokens"].get<long long>(), 0);
    // Each call bills exactly 1000 prompt tokens, so any number of calls sums to a multiple of
    // 1000. A remainder would mean tokens counted from somewhere other than the fake's replies.
    EXPECT_EQ(costs["prompt_tokens"].get<long long>() % 1000, 0);

    // One progress line per stage, the attachment in the auditor's prompt, every agent called once.
    for (const char* line :
         {"      -> Attachment letter.txt read (text,", "      -> Route selected: missing_marriage.",
          "      -> Preparing follow-up questions.", "      -> Phase 1 completed.",
          "      -> Phase 2 completed."}) {
        // Progress goes to stderr with a fixed six-space "->" prefix, which the literals match
        // exactly.
        EXPECT_TRUE(has(err_, line)) << line << "\n" << err_;
    }
    EXPECT_TRUE(has(auditor_prompt_, "Married at Kew Palace, 11 July 1818"));
    // link_fixer and web_planner are not in this list, so their call counts go unchecked.
    for (const char* agent :
         {"router", "auditor", "contextualist", "interrogator", "sleuth", "skeptic", "synthesis"})
        EXPECT_EQ(std::count(agents_.begin(), agents_.end(), agent), 1) << agent;
    // The summary on stdout reports the card count and a total line.
    EXPECT_TRUE(has(out_, "2 task card(s)")) << out_;
    EXPECT_TRUE(has(out_, "\ntotal ")) << out_;
}

// Each bad input gives its own exit status and names the problem on stderr.
TEST_F(ResearchRunCliTest, RefusesBadInputWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::string file = gedcom_.string();
    const std::string out = (dir_.path() / "out").string();
    // Unreadable or missing inputs exit with 1, the unknown tier "gpt-9" with 2, and giving both
    // answer options with 108.
    const std::vector<Case> cases = {
        {{"--gedcom", file, "--person", "@I99999@", "--question", "Q"},
         1,
         "error: no individual @I99999@ in "},
        {{"--gedcom", "/nonexistent/tree.ged", "--person", "@I1@", "--question", "Q"},
         1,
         "error: could not read"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--tier", "gpt-9"},
         2,
         "error: unknown AI option"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--answers-file", "/nonexistent/a.txt"},
         1,
         "error: cannot read the answers file"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--answers", "a", "--answers-file", "b"},
         108,
         "--answers excludes --answers-file"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--attach", "/nonexistent/x.pdf", "--out",
          out},
         1,
         "error: cannot read attachment /nonexistent/x.pdf"},
    };
    // Each case is a separate child run, and its message must appear in that run's stderr.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.code) << c.message << "\n" << err_;
        EXPECT_TRUE(has(err_, c.message)) << err_;
    }
    // A missing provider key stops the run before any call.
    env_.unset("GEMINI_API_KEY");
    EXPECT_EQ(run({"--gedcom", file, "--person", "@I1@", "--question", "Q", "--out", out}), 1);
    EXPECT_TRUE(has(err_, "error: GEMINI_API_KEY environment variable not set")) << err_;
    // Zero requests at the fake provider shows the key check happens before any agent call, and no
    // report file is left behind.
    EXPECT_EQ(fakes_.gemini.server().request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out) / "report.html"));

    // --help exits 0 and must list every option on stdout.
    ASSERT_EQ(run({"--help"}), 0);
    for (const char* option : {"--gedcom", "--person", "--question", "--workflow", "--tier", "--answers",
                               "--answers-file", "--attach", "--out"})
        EXPECT_TRUE(has(out_, option)) << option;
}

// On the repository's own sample tree (no corpus needed): the report page a genealogist reads and
// prints, the place cache of a new store, and the report commands' refusals.
class ResearchRunCliSampleTreeTest : public ::testing::Test {
  protected:
    // This fixture uses the repository's own fixture tree, so unlike ResearchRunCliTest it never
    // skips.
    void SetUp() override {
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string());
        env_.set("QUILLON_FETCH_ALLOW_HOSTS",
                 web_.host_port() + "," + places_.base_url().substr(std::string("http://").size()));
        env_.set("QUILLON_CHRONAM_BASE_URL", "http://127.0.0.1:9");
        env_.set("QUILLON_FSWIKI_BASE_URL", "http://127.0.0.1:9");
        // Geocoding goes to the fake Nominatim here rather than to a closed port, so places are
        // really looked up.
        env_.set("QUILLON_NOMINATIM_BASE_URL", places_.base_url());
        fakes_.point_gateway_here(env_);
        // Each place gets coordinates, a display name, a country and a country code; the run is
        // expected to ask for both.
        places_.add_place("Cork, Ireland", {51.8985, -8.4756, "Cork, Ireland", "Ireland", "ie"});
        places_.add_place("Boston, Massachusetts",
                          {42.3555, -71.0565, "Boston, Massachusetts, United States", "United States", "us"});
        web_.page("/registers", "<html><body><h1>Cork registers</h1></body></html>");
        // No call recording here; the reply depends only on which agent the prompt belongs to.
        fakes_.gemini.respond([this](const RecordedRequest& r) {
            return GeminiReply::answer(answer(e2e::shipped_agent_of(r.body)), 1000, 200);
        });
        program_ = e2e::built_program("quillon");
    }

    // Two cards in the draft and two in the review, all under their own hypotheses; the review also
    // carries markup that must never work in a page opened from disk.
    std::string answer(const std::string& agent) const {
        // Opening markup of a task card, shared by the draft and the review replies.
        const std::string card = "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>";
        if (agent == "router") return R"({"category": "track_migration", "reasoning": "Cork to Boston."})";
        if (agent == "sleuth")
            return "<h3>HYP-001: Draft one</h3>" + card +
                   "Draft task one.</p></section><h3>HYP-002: Draft two</h3>" + card +
                   "Draft task two.</p></section>";
        // The review carries a refresh tag, a base tag, an onclick handler, a form, a javascript:
        // link and a script, plus an "FHL film" reference that the run's verification is expected
        // to flag.
        if (agent == "skeptic")
            return R"(<meta http-equiv="refresh" content="0; url=http://127.0.0.1:9/evil/"><base href="http://127.0.0.1:9/evil/">)"
                   "<h3>HYP-001: Reviewed one</h3><p>Ordered as FHL film 1234567.</p>" +
                   card + "Find the baptism.</p><h4>Repository</h4><p><a href=\"" + web_.url("/registers") +
                   "\" onclick=\"steal()\">Cork registers</a></p></section><h3>HYP-002: Reviewed two</h3>" +
                   card +
                   "Search the tree for Michael.</p><form action=\"http://127.0.0.1:9/evil/post\"><input "
                   "name=\"q\"><button>Send</button></form><a href=\"javascript:steal()\">x</a></section>"
                   "<script>steal()</script>";
        if (agent == "web_planner") return "[]";
        return "<p>" + agent + " text.</p>";
    }

    // Takes the research subcommand as well as its options, so one helper drives run, tasks,
    // verify and links.
    int run(const std::string& command, std::vector<std::string> args) {
        out_.clear();
        err_.clear();
        args.insert(args.begin(), {"research", command});
        return e2e::run_program(program_, args, out_, err_, std::chrono::seconds(120));
    }

    // Run options on the margaret_doyle.ged fixture for @I1@, writing into the given output
    // directory.
    std::vector<std::string> run_args(const std::filesystem::path& out) const {
        return {"--gedcom",   testsupport::fixture("gedcom/margaret_doyle.ged").string(),
                "--person",   "@I1@",
                "--question", "When did Margaret come to Boston?",
                "--out",      out.string()};
    }

    testsupport::ScopedEnv env_;
    testsupport::ProviderFakes fakes_;
    testsupport::FakeWeb web_;
    testsupport::FakeNominatim places_;
    core::TempDir dir_{"research-run-cli-sample"};
    std::filesystem::path program_;
    std::string out_, err_;
};

// The page shows every card once (the review, not also the draft it was reviewed from), so the
// report commands read it as the run made it; it names the person and the costs; and nothing in it
// can run, navigate, re-base links or post.
TEST_F(ResearchRunCliSampleTreeTest, ReportPageHasEachCardOncePersonCostsAndNothingThatActs) {
    const auto out = dir_.path() / "out";
    // The run must succeed before the page can be checked.
    ASSERT_EQ(run("run", run_args(out)), 0) << err_;
    const std::string html = core::read_file(out / "report.html");
    for (const char* wanted :
         {"<title>Research report: Margaret Doyle</title>", "<h1>Research report: Margaret Doyle</h1>",
          "When did Margaret come to Boston?", "Tokens and cost", "<td>sleuth</td>", "@media print",
          "base-uri 'none'", "form-action 'none'", "Reviewed one", "target=\"_blank\""}) {
        EXPECT_TRUE(has(html, wanted)) << wanted;
    }
    // Every active or navigating construct from the review must be stripped. "Draft task one" must
    // also be absent, because the page shows the reviewed cards and not the draft.
    for (const char* banned : {"http-equiv=\"refresh\"", "<base", "<form", "<input", "<script", "onclick",
                               "javascript:", "127.0.0.1:9/evil", "Draft task one"}) {
        EXPECT_FALSE(has(html, banned)) << banned;
    }

    // The verification warnings of the run reach the result and the page.
    const json report = json::parse(core::read_file(out / "report.json"));
    // Exactly one warning, of kind "shelfmark", which comes from the film reference in the review.
    ASSERT_EQ(report["verification_warnings"].size(), 1u) << report["verification_warnings"].dump();
    EXPECT_EQ(report["verification_warnings"][0]["kind"], "shelfmark");
    // The page escapes the quotes around the reference as &#x27;.
    EXPECT_TRUE(has(html, "microfilm reference &#x27;FHL film 1234567&#x27; is AI-generated")) << html;

    // The tasks command reads the page back and counts two tasks, one per card.
    ASSERT_EQ(run("tasks", {(out / "report.html").string()}), 0) << err_;
    EXPECT_TRUE(has(out_, "\n2 tasks\n")) << out_;
    ASSERT_EQ(run("verify", {"--review", (out / "report.html").string()}), 0) << err_;
    // verify reports nothing about task cards, since no hypothesis in the page holds two cards.
    EXPECT_FALSE(has(out_, "task cards")) << "no hypothesis carries two cards: " << out_;
}

// A new file named by --db gets the store's tables, so the places are cached from the first run on
// (none is asked again), and each place asked of the geocoder shows a line of progress.
TEST_F(ResearchRunCliSampleTreeTest, NewStoreFileCachesThePlacesWithProgress) {
    // The store file does not exist before the first run; --db must create it with its tables.
    const auto db = dir_.path() / "new-store.sqlite3";
    auto args = run_args(dir_.path() / "first");
    args.insert(args.end(), {"--db", db.string()});
    ASSERT_EQ(run("run", args), 0) << err_;
    // Each geocoder lookup prints "place k of N" progress; the first one must appear.
    EXPECT_TRUE(has(err_, "      -> Looking up place 1 of ")) << err_;
    EXPECT_FALSE(has(err_, "cache read failed")) << err_;
    EXPECT_FALSE(has(err_, "cache write failed")) << err_;
    // The count after the first run covers at least Cork and Boston, and becomes the baseline for
    // the second run.
    const std::size_t asked = places_.search_count();
    EXPECT_GE(asked, 2u);

    args = run_args(dir_.path() / "second");
    args.insert(args.end(), {"--db", db.string()});
    ASSERT_EQ(run("run", args), 0) << err_;
    // An unchanged search count means the second run took every place from the store's cache.
    EXPECT_EQ(places_.search_count(), asked) << "every place came from the cache";
    EXPECT_FALSE(has(err_, "Looking up place")) << err_;
}

// What cannot be a report is refused with a sentence and exit status 1, by every report command.
TEST_F(ResearchRunCliSampleTreeTest, ReportCommandsRefuseWhatCannotBeAReport) {
    // Writes the given bytes into the temporary directory and returns the path as a string.
    const auto file = [&](const char* name, const std::string& bytes) {
        const auto p = dir_.path() / name;
        core::write_file_atomic(p, bytes);
        return p.string();
    };
    const struct {
        std::string path;
        const char* says;
    } refused[] = {
        {file("picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
         "this is not a text or HTML file"},
        {file("empty.html", ""), "the file is empty"},
        {file("blank.html", "  \n\t\n"), "the file is empty"},
        {file("report.json", R"({"research_tasks": [{"task_text": "x"}], "verification_warnings": []})"),
         "this is JSON data, not a report"},
        {dir_.path().string(), "this is a folder, not a file"},
        {(dir_.path() / "missing.html").string(), "there is no such file"},
    };
    // Each unreadable input is tried with all three report commands. Every one must exit with 1,
    // print "error: <path>: " and the reason on stderr, and write nothing to stdout.
    for (const auto& r : refused) {
        for (const auto& [command, args] :
             {std::pair<std::string, std::vector<std::string>>{"tasks", {r.path}},
              {"verify", {"--review", r.path}},
              {"links", {r.path}}}) {
            EXPECT_EQ(run(command, args), 1) << command << " " << r.path << "\n" << out_;
            EXPECT_TRUE(has(err_, "error: " + r.path + ": " + r.says)) << command << ": " << err_;
            EXPECT_EQ(out_, "") << command << " " << r.path;
        }
    }
    // A text with a JSON task array (a run asked for JSON output) is still read.
    const std::string tasks = file(
        "tasks.txt",
        R"([{"task": "Search the tree for Michael.", "location": "", "url": "", "steps": [], "expected_outcome": "", "priority": "High"}])");
    ASSERT_EQ(run("tasks", {tasks}), 0) << err_;
    EXPECT_TRUE(has(out_, "1 task\n")) << out_;
    // No test step in this case reached the provider or the web fake; the report commands work
    // only on local files.
    EXPECT_EQ(fakes_.gemini.server().request_count(), 0u);
    EXPECT_EQ(web_.server().request_count(), 0u);
}

}  // namespace
