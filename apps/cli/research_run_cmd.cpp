// `quillon research run` — a whole research run on one person of a GEDCOM file, in this process
// and without a server: attached documents turned into text, phase 1, the user's answers, phase 2
// (hypotheses, review, link checks, task cards, web research, summary, verification). Writes the
// report as report.html and report.json and the spend as costs.json into the output folder, with
// a line of progress per stage. The calls go through the same gateway, keys and
// QUILLON_*_BASE_URL settings as the web service, so a run can be reproduced against local fakes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/model_profiles.h"
#include "cli/commands.h"
#include "cli/report_page.h"
#include "cli/research_input.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "pipeline/research_attachments.h"
#include "research/models.h"
#include "research/workflow_definitions.h"
#include "service/context.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Options : cli::CaseOptions {
    std::string answers;
    std::string answers_file;
    std::vector<std::string> attach;
    std::string out = ".";
    std::string db;
};

void step(const std::string& text) {
    std::cerr << "      -> " << text << "\n";
}

// At most the per-file cap plus one byte is read; the real size goes along so that an oversized
// file is refused with it.
std::optional<std::pair<std::string, std::uint64_t>> read_capped(const std::string& path) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return std::nullopt;
    std::string bytes(std::min<std::uint64_t>(size, research_attachments::MAX_FILE_BYTES + 1), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return std::make_pair(std::move(bytes), size);
}

// The attachment records phase 1 reads, as the browser would send them. A transcription's cost is
// recorded on this thread while it runs, so it already belongs to the run.
std::optional<json> extract_attachments(const std::vector<std::string>& files) {
    json records = json::array();
    for (const auto& file : files) {
        const auto read = read_capped(file);
        if (!read) {
            std::cerr << "error: cannot read attachment " << file << "\n";
            return std::nullopt;
        }
        const std::string name = fs::path(file).filename().string();
        const auto result = research_attachments::extract_attachment(
            read->first, name, "", "", research_attachments::default_transcriber_model(), read->second);
        if (!result.ok) {
            step(fmt::format("Attachment {} skipped: {}", name, result.warning));
            continue;
        }
        step(fmt::format("Attachment {} read ({}, {} characters{}).", name, result.kind, result.char_count,
                         result.truncated ? ", cut" : ""));
        records.push_back({{"filename", result.filename},
                           {"kind", result.kind},
                           {"extracted_text", result.extracted_text},
                           {"char_count", result.char_count},
                           {"truncated", result.truncated}});
    }
    return records;
}

int run_research(const Options& o) {
    const auto workflow = cli::checked_research_options(o.workflow, o.tier, o.question);
    if (!workflow) return 2;
    std::string answers = o.answers;
    if (!o.answers_file.empty()) {
        try {
            answers = core::read_file(o.answers_file);
        } catch (const std::exception&) {
            std::cerr << "error: cannot read the answers file " << o.answers_file << "\n";
            return 1;
        }
    }
    auto family_data = cli::family_data_of(o.gedcom, o.person);
    if (!family_data) return 1;

    std::vector<std::string> needed = agents::tier_model_ids(agents::models_for_tier(o.tier));
    if (o.tier == orchestrator::SMART_AUTO_TIER)
        needed.emplace_back(orchestrator::AUTO_DIFFICULTY_CLASSIFIER_MODEL);
    try {
        cli::check_provider_keys(needed);
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }
    // A new file gets the store's tables here, so the place cache works from the first place on.
    if (!o.db.empty() && !cli::prepare_store(o.db)) return 1;
    std::error_code ec;
    fs::create_directories(o.out, ec);
    if (ec || !fs::is_directory(o.out)) {
        std::cerr << "error: cannot create the output folder " << o.out << "\n";
        return 1;
    }

    const bool stand_ins = service::read_service_settings_from_env({}).stand_ins;
    if (stand_ins) std::cerr << "note: " << cli::STAND_INS_NOTICE << "\n";
    llm::reset_current_usage();
    const auto attachments = extract_attachments(o.attach);
    if (!attachments) return 1;

    research::ResearchRequest request;
    request.user_input = o.question;
    request.family_data =
        research_attachments::merge_attachments_into_family_data(*family_data, *attachments).first;
    request.model_name = o.tier;
    request.workflow_id = *workflow;
    // Follow-up questions are asked only when there are answers to give them.
    request.include_interrogation = !core::utf8::trim(answers).empty();

    orchestrator::RunEnvironment environment;
    if (!o.db.empty()) environment.db_path = o.db;
    research::ResearchResponse response;
    try {
        const auto phase1 = orchestrator::run_phase1_analysis(request, cli::progress_printer());
        step("Phase 1 completed.");
        response = orchestrator::run_phase2_deep_research(request, phase1, answers, cli::progress_printer(),
                                                          {}, {}, environment);
        step("Phase 2 completed.");
    } catch (const std::exception& e) {
        return cli::report_run_failure(e);
    }

    const auto summary = llm::get_current_usage_summary();
    const fs::path out(o.out);
    cli::ReportPageInfo page;
    page.person = cli::person_name_of(*family_data);
    page.question = o.question;
    page.workflow = *workflow;
    page.tier = o.tier;
    page.created_at = core::utc_text_now();  // "2025-03-01T09:30:00Z" → "2025-03-01 09:30:00 UTC"
    if (page.created_at.size() == 20)
        page.created_at = page.created_at.substr(0, 10) + " " + page.created_at.substr(11, 8) + " UTC";
    page.stand_ins = stand_ins;
    try {
        core::write_file_atomic(out / "report.html", cli::report_page(page, response, summary));
        core::write_file_atomic(
            out / "report.json",
            research::to_json(response).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        core::write_file_atomic(
            out / "costs.json",
            llm::to_json(summary).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }
    std::cout << fmt::format("{} task card(s), {} verification warning(s). Written to {}.\n\n",
                             response.research_tasks.size(), response.verification_warnings.size(),
                             out.string());
    cli::print_costs(std::cout, summary);
    return 0;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);
    auto o = std::make_shared<Options>();
    auto* run = group->add_subcommand(
        "run",
        "Run a whole research run on one person, in this process: phase 1, your answers, phase 2 with "
        "link checks, task cards, web research and verification. Writes report.html, report.json and "
        "costs.json to the output folder and prints the cost per agent.");
    cli::add_case_options(*run, *o);
    auto* answers = run->add_option("--answers", o->answers,
                                    "Your answers to the follow-up questions (asked only when given)");
    run->add_option("--answers-file", o->answers_file, "Read the answers from this file")->excludes(answers);
    run->add_option("--attach", o->attach, "A document to attach (text, PDF or image); may be repeated");
    run->add_option("--out", o->out, "Folder for report.html, report.json and costs.json")
        ->capture_default_str();
    run->add_option("--db", o->db, "A store whose place cache the geocoding of places uses");
    run->callback([o] { cli::exit_code() = run_research(*o); });
});

}  // namespace
