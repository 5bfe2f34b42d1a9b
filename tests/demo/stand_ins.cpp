// quillon-stand-ins — local stand-ins for every outside service a research run uses, so that Quillon
// can be tried without provider keys: the three language-model providers (Gemini, Claude, OpenAI
// wire protocols), the historic-newspaper search, the research wiki, the place geocoder and a few
// archive web pages for the link checks and page fetches. They are the fakes the tests use
// (tests/support/), on 127.0.0.1, answering with the canned samples of this folder: every agent
// gets the same sample answer whatever the tree or question.
//
// Prints the settings that point Quillon at them (NAME=value lines, then "ready") and serves until
// SIGINT or SIGTERM. scripts/demo.sh reads the lines and starts quillon-server (or `quillon
// research run`) with them.
#include <pthread.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_anthropic.h"
#include "support/fake_chronam.h"
#include "support/fake_fswiki.h"
#include "support/fake_gemini.h"
#include "support/fake_nominatim.h"
#include "support/fake_openai.h"
#include "support/fake_web.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
    fs::path data = QUILLON_DEMO_DATA_DIR;
    int delay_ms = 300;
    bool verbose = false;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// One agent's canned answer, chosen by a phrase of its prompt template. The first entry whose
// phrase occurs in the request wins; an empty phrase matches everything (the router, last).
struct CannedAnswer {
    std::string agent;
    std::string when;
    std::string text;
};

class Answers {
  public:
    Answers(std::vector<CannedAnswer> answers, int delay_ms, bool verbose)
        : answers_(std::move(answers)), delay_ms_(delay_ms), verbose_(verbose) {}

    // The answer and the token counts a provider would report (about four characters a token).
    struct Reply {
        std::string text;
        long long prompt_tokens;
        long long completion_tokens;
    };

    Reply answer(const testsupport::RecordedRequest& req, const char* provider) const {
        const CannedAnswer* chosen = &answers_.back();
        for (const auto& a : answers_) {
            if (a.when.empty() || req.body.find(a.when) != std::string::npos) {
                chosen = &a;
                break;
            }
        }
        if (verbose_) {
            std::lock_guard lock(log_mu_);
            std::cerr << "stand-ins: " << provider << " answers the " << chosen->agent << "\n";
        }
        // A moment per answer, so that the progress screens show each step as a real run does.
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        return {chosen->text, static_cast<long long>(req.body.size() / 4) + 1,
                static_cast<long long>(chosen->text.size() / 4) + 1};
    }

  private:
    std::vector<CannedAnswer> answers_;
    int delay_ms_;
    bool verbose_;
    mutable std::mutex log_mu_;
};

std::string host_port(const std::string& base_url) {
    return base_url.substr(base_url.find("://") + 3);
}

int serve(const Options& o) {
    const json config = json::parse(read_file(o.data / "stand_ins.json"));

    // Block the stop signals in every thread before any server thread starts; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    testsupport::FakeGemini gemini;
    testsupport::FakeAnthropic claude;
    testsupport::FakeOpenAi openai;
    testsupport::FakeChronam newspapers;
    testsupport::FakeFsWiki wiki;
    testsupport::FakeNominatim geocoder;
    testsupport::FakeWeb web;

    // The samples name the stand-ins' own addresses: links to check and repair, pages to read.
    const auto expand = [&](std::string text) {
        replace_all(text, "{web}", web.url(""));
        replace_all(text, "{newspapers}", newspapers.base_url());
        return text;
    };

    std::vector<CannedAnswer> canned;
    for (const auto& a : config.at("agents")) {
        canned.push_back({a.at("agent").get<std::string>(), a.at("when").get<std::string>(),
                          expand(read_file(o.data / "answers" / a.at("answer").get<std::string>()))});
    }
    if (canned.empty() || !canned.back().when.empty())
        throw std::runtime_error(
            "stand_ins.json: the last agent entry must match every request (\"when\": \"\")");
    const auto answers = std::make_shared<Answers>(std::move(canned), o.delay_ms, o.verbose);
    gemini.respond([answers](const auto& req) {
        const auto r = answers->answer(req, "Gemini");
        return testsupport::GeminiReply::answer(r.text, r.prompt_tokens, r.completion_tokens);
    });
    claude.respond([answers](const auto& req) {
        const auto r = answers->answer(req, "Claude");
        return testsupport::AnthropicReply::answer(r.text, r.prompt_tokens, r.completion_tokens);
    });
    openai.respond([answers](const auto& req) {
        const auto r = answers->answer(req, "OpenAI");
        return testsupport::OpenAiReply::answer(r.text, r.prompt_tokens, r.completion_tokens);
    });

    std::vector<testsupport::NewspaperPage> pages;
    for (const auto& p : config.at("newspaper_pages")) {
        testsupport::NewspaperPage page;
        page.id = p.at("id").get<std::string>();
        page.title = p.at("title").get<std::string>();
        page.date = p.at("date").get<std::string>();
        page.city = p.at("city").get<std::vector<std::string>>();
        page.state = p.at("state").get<std::vector<std::string>>();
        page.lccn = p.at("lccn").get<std::string>();
        page.ocr_eng = p.at("ocr_eng").get<std::string>();
        // The page the finding links to, on the same stand-in.
        std::string path = page.id;
        if (path.empty() || path.back() != '/') path += '/';
        newspapers.server().on("GET", path,
                               testsupport::FakeResponse::text(
                                   200, expand(read_file(o.data / "pages" / p.at("page").get<std::string>())),
                                   "text/html; charset=utf-8"));
        pages.push_back(std::move(page));
    }
    newspapers.set_pages(std::move(pages));

    std::vector<testsupport::WikiResult> results;
    for (const auto& r : config.at("wiki_results")) {
        results.push_back({expand(r.at("href").get<std::string>()), r.at("title_html").get<std::string>(),
                           r.at("snippet_html").get<std::string>()});
    }
    wiki.set_results(std::move(results));

    for (const auto& p : config.at("places")) {
        testsupport::NominatimPlace place;
        place.lat = p.at("lat").get<double>();
        place.lon = p.at("lon").get<double>();
        place.display_name = p.at("display_name").get<std::string>();
        place.country = p.at("country").get<std::string>();
        place.country_code = p.at("country_code").get<std::string>();
        geocoder.add_place(p.at("query").get<std::string>(), std::move(place));
    }

    for (const auto& p : config.at("web_pages")) {
        web.page(p.at("path").get<std::string>(),
                 expand(read_file(o.data / "pages" / p.at("file").get<std::string>())),
                 p.value("status", 200));
    }
    web.server().set_fallback(
        testsupport::FakeResponse::text(404, "<html><body><h1>Not found</h1></body></html>", "text/html"));

    const std::string allow = host_port(web.url("")) + "," + host_port(newspapers.base_url()) + "," +
                              host_port(wiki.base_url()) + "," + host_port(geocoder.base_url());
    const std::pair<const char*, std::string> settings[] = {
        {"QUILLON_STAND_INS", "1"},
        {"QUILLON_GEMINI_BASE_URL", gemini.base_url()},
        {"GEMINI_API_KEY", gemini.api_key()},
        {"QUILLON_ANTHROPIC_BASE_URL", claude.base_url()},
        {"ANTHROPIC_API_KEY", claude.api_key()},
        {"QUILLON_OPENAI_BASE_URL", openai.base_url()},
        {"OPENAI_API_KEY", openai.api_key()},
        // No key of the user's is read while the stand-ins answer.
        {"QUILLON_KEYS_FILE", "/dev/null"},
        {"QUILLON_CHRONAM_BASE_URL", newspapers.base_url()},
        {"QUILLON_FSWIKI_BASE_URL", wiki.base_url()},
        {"QUILLON_NOMINATIM_BASE_URL", geocoder.base_url()},
        {"QUILLON_FETCH_ALLOW_HOSTS", allow},
    };
    for (const auto& [name, value] : settings) std::cout << name << "=" << value << "\n";
    std::cout << "ready" << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Local stand-ins for the outside services of a research run (language-model providers, "
        "newspaper search, research wiki, geocoder, archive pages), answering with canned samples. "
        "Prints NAME=value settings that point Quillon at them, then \"ready\", and serves until "
        "interrupted. scripts/demo.sh starts it for you."};
    Options o;
    app.add_option("--data", o.data, "Folder of the canned samples (stand_ins.json, answers/, pages/)")
        ->capture_default_str();
    app.add_option("--delay-ms", o.delay_ms, "Pause before each model answer, in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(0, 60000));
    app.add_flag("-v,--verbose", o.verbose, "Print which agent each model request was answered as");
    CLI11_PARSE(app, argc, argv);
    try {
        return serve(o);
    } catch (const std::exception& e) {
        std::cerr << "quillon-stand-ins: " << e.what() << "\n";
        return 1;
    }
}
