// service/context.h — the web service's configuration, read once at start-up, and the context
// every endpoint group receives.
//
// ServiceSettings is plain data: read_service_settings() fills it from the environment in the
// start-up order (early variables, then `.env`, then the rest); tests and the desktop host may
// build one by hand. ServiceContext adds the in-memory state of one service (rate buckets, the
// upload-session cache, the repository-reference cache) and its job engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "gedcom/loader.h"

namespace email_service {
class MailQueue;
}

namespace service {

class RateLimiter;
class GedcomSessionCache;
class DatabaseReferenceCache;
class JobEngine;
class GeneralAiGuard;
class JoinRequestRate;
class StreamSlots;

// 500 MiB: the largest GEDCOM upload accepted (the loader's HARD_MAX_UPLOAD_BYTES).
inline constexpr std::uint64_t DEFAULT_MAX_UPLOAD_BYTES = 500ull * 1024 * 1024;

struct ServiceSettings {
    // Where the program's data folders lie (static/, prompts/).
    std::filesystem::path program_dir;
    // Early variables: only the real environment sets them.
    std::filesystem::path db_path;        // GENEALOGY_DB_PATH
    std::filesystem::path upload_dir;     // GENEALOGY_UPLOAD_DIR
    std::filesystem::path downloads_dir;  // GENEALOGY_DOWNLOADS_DIR
    std::filesystem::path static_dir;     // program_dir/static
    std::filesystem::path prompts_dir;    // program_dir/prompts

    // The primary administrator's code (GENEALOGY_ADMIN_CODE); empty or invalid = no administrator.
    std::string admin_code;
    std::string app_secret;  // surrounding "/" removed
    std::string basic_username;
    std::string basic_password;
    std::string instance;  // trimmed, lower-cased
    bool list_gemini_models_on_startup = false;

    int job_worker_count = 4;
    double job_queue_poll_seconds = 0.5;
    double job_retention_hours = 24;
    // How often the workers ask the providers about queued batches (BATCH_POLL_SECONDS).
    double batch_poll_seconds = 60;
    int db_vacuum_local_hour = 3;
    std::string db_vacuum_timezone = "America/Denver";
    int gedcom_session_max_concurrent = 6;
    // Upload ceiling; GEDCOM_MAX_UPLOAD_BYTES lowers it (for tests and small hosts).
    std::uint64_t max_upload_bytes = DEFAULT_MAX_UPLOAD_BYTES;
    // The cuts of a GEDCOM load (100,000 individuals, streaming above 25 MiB); tests shrink them.
    gedcom_helper::LoadLimits gedcom_limits;

    int general_ai_max_tokens_ceiling = 8192;
    int general_ai_default_max_tokens = 4096;
    int general_ai_max_prompt_chars = 60000;
    int general_ai_calls_per_minute = 6;

    // The map's tile address template ({z}/{x}/{y}, optional {s}); QUILLON_MAP_TILE_URL. Empty: the
    // report's map shows markers on a blank background and the page loads no tiles.
    std::string map_tile_url = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

    // QUILLON_STAND_INS=1: the model providers, public sources and geocoder are the local stand-ins
    // of scripts/demo.sh, whose answers are canned samples; the page says so on every screen.
    bool stand_ins = false;

    std::string beta_signup_join_url;
    std::string beta_signup_thanks_url;
    int beta_signup_per_hour = 5;
    std::string beta_download_url;
    std::int64_t beta_shot_max_bytes = 4194304;

    // "production" turns on the refusal of beta accounts.
    bool is_production() const { return instance == "production"; }
    bool basic_auth_enabled() const { return !basic_username.empty() && !basic_password.empty(); }
    // The administrator code is usable only when exactly ten characters long.
    bool admin_code_valid() const;
    // Where the web application is mounted: "/" or "/" + app_secret.
    std::string mount_prefix() const { return app_secret.empty() ? "/" : "/" + app_secret; }
};

// Start-up order: program directory and early variables, then `.env` (never overriding the
// environment), then the remaining variables.
ServiceSettings read_service_settings();

// Same, with the early variables and program directory given (tests, desktop host); reads the rest
// from the environment without loading `.env`.
ServiceSettings read_service_settings_from_env(ServiceSettings early);

// Default settings with the program folder, the store and every folder of the service inside
// `dir` (a service that leaves nothing behind, for tests and benchmarks).
ServiceSettings settings_inside(const std::filesystem::path& dir);

// The context handed to every endpoint group. Owns what lives as long as the service: rate
// buckets, the upload-session cache, the repository-reference cache and the job engine on the
// context's store file (its phases registered, its workers started by start_job_workers and
// stopped when the context goes).
struct ServiceContext {
    explicit ServiceContext(ServiceSettings s);
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    ServiceSettings settings;
    // The store file as the store's functions take it.
    std::string db_path;

    std::unique_ptr<RateLimiter> rate_limits;
    // Beta-programme join requests per client address (their own map and lock).
    std::unique_ptr<JoinRequestRate> join_requests;
    std::unique_ptr<GedcomSessionCache> gedcom_sessions;
    std::unique_ptr<DatabaseReferenceCache> database_reference;
    // Account-code mail of the public endpoints goes out from here, after the answer.
    std::unique_ptr<email_service::MailQueue> mail;
    // The general AI relay's rate windows and budget reservations.
    std::unique_ptr<GeneralAiGuard> general_ai;
    // Shared with its workers, which keep it alive while finishing a job after the context is gone.
    std::shared_ptr<JobEngine> jobs;
    // The progress streams each account holds open (shared with the streams themselves).
    std::shared_ptr<StreamSlots> streams;
};

}  // namespace service
