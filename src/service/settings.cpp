// service/settings.cpp — reading the service's configuration once at start-up.
#include <algorithm>

#include "core/config.h"
#include "core/utf8.h"
#include "service/context.h"

namespace service {

namespace {

// Answers the fallback only when the variable is absent; a variable that is set but blank yields
// "", so callers that need a default for blanks check again, as the timezone below does.
std::string trimmed_env(const char* name, const std::string& fallback = "") {
    auto v = core::env(name);
    if (!v) return fallback;
    return std::string(core::utf8::trim(*v));
}

// A blank or whitespace-only value counts as unset here, so the fallback path is used.
std::filesystem::path path_env(const char* name, const std::filesystem::path& fallback) {
    std::string v = trimmed_env(name);
    return v.empty() ? fallback : std::filesystem::path(v);
}

// Removes leading and trailing slashes and keeps inner ones: "/abc/" gives "abc", "/a/b/" gives
// "a/b", and "///" gives "" (which means no prefix).
std::string strip_slashes(std::string s) {
    std::size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

}  // namespace

// The length is measured by core::utf8::length, not in bytes, and must be exactly 10.
bool ServiceSettings::admin_code_valid() const {
    return core::utf8::length(admin_code) == 10;
}

// `s` comes in by value with its paths already set, and fields not assigned here keep their
// incoming values.
ServiceSettings read_service_settings_from_env(ServiceSettings s) {
    s.admin_code = trimmed_env("GENEALOGY_ADMIN_CODE");
    s.app_secret = strip_slashes(trimmed_env("APP_SECRET"));
    // The basic credentials are taken exactly as set, without trimming.
    s.basic_username = core::env_or("APP_BASIC_USERNAME", "");
    s.basic_password = core::env_or("APP_BASIC_PASSWORD", "");
    s.instance = core::utf8::ascii_lower(trimmed_env("GENEALOGY_INSTANCE"));
    {
        std::string v = core::utf8::ascii_lower(trimmed_env("LIST_GEMINI_MODELS_ON_STARTUP"));
        // Any other value, including an empty one, means off.
        s.list_gemini_models_on_startup = v == "1" || v == "yes" || v == "true";
    }
    // Zero or a negative count becomes 1, so at least one worker always runs.
    s.job_worker_count = static_cast<int>(std::max<long long>(1, core::env_int("JOB_WORKER_COUNT", 4)));
    s.job_queue_poll_seconds = core::env_double("JOB_QUEUE_POLL_SECONDS", 0.5);
    // A poll interval of zero or less would make no sense, so it falls back to 0.5 seconds.
    if (s.job_queue_poll_seconds <= 0) s.job_queue_poll_seconds = 0.5;
    s.job_retention_hours = core::env_double("JOB_RETENTION_HOURS", 24);
    s.batch_poll_seconds = core::env_double("BATCH_POLL_SECONDS", 60);
    if (s.batch_poll_seconds <= 0) s.batch_poll_seconds = 60;
    // Out-of-range hours are clamped: 30 becomes 23 and -1 becomes 0.
    s.db_vacuum_local_hour =
        static_cast<int>(std::clamp<long long>(core::env_int("DB_VACUUM_LOCAL_HOUR", 3), 0, 23));
    s.db_vacuum_timezone = trimmed_env("DB_VACUUM_TIMEZONE", "America/Denver");
    // Needed because a variable that is set but blank bypasses trimmed_env's fallback.
    if (s.db_vacuum_timezone.empty()) s.db_vacuum_timezone = "America/Denver";
    s.gedcom_session_max_concurrent =
        static_cast<int>(std::max<long long>(1, core::env_int("GEDCOM_SESSION_MAX_CONCURRENT", 6)));
    {
        long long limit =
            core::env_int("GEDCOM_MAX_UPLOAD_BYTES", static_cast<long long>(DEFAULT_MAX_UPLOAD_BYTES));
        // A zero or negative limit falls back to DEFAULT_MAX_UPLOAD_BYTES rather than disabling
        // uploads.
        s.max_upload_bytes = limit > 0 ? static_cast<std::uint64_t>(limit) : DEFAULT_MAX_UPLOAD_BYTES;
    }
    // These four limits get no bounds check here.
    s.general_ai_max_tokens_ceiling = static_cast<int>(core::env_int("GENERAL_AI_MAX_TOKENS_CEILING", 8192));
    s.general_ai_default_max_tokens = static_cast<int>(core::env_int("GENERAL_AI_DEFAULT_MAX_TOKENS", 4096));
    s.general_ai_max_prompt_chars = static_cast<int>(core::env_int("GENERAL_AI_MAX_PROMPT_CHARS", 60000));
    s.general_ai_calls_per_minute = static_cast<int>(core::env_int("GENERAL_AI_CALLS_PER_MINUTE", 6));
    // The tile address is assigned only when the variable exists, so otherwise the incoming value
    // stays.
    if (auto tiles = core::env("QUILLON_MAP_TILE_URL"))
        s.map_tile_url = std::string(core::utf8::trim(*tiles));
    {
        const std::string v = core::utf8::ascii_lower(trimmed_env("QUILLON_STAND_INS"));
        s.stand_ins = v == "1" || v == "yes" || v == "true";
    }
    s.beta_signup_join_url =
        trimmed_env("BETA_SIGNUP_JOIN_URL", "https://www.larkmoor.example/quillon/beta/join");
    s.beta_signup_thanks_url =
        trimmed_env("BETA_SIGNUP_THANKS_URL", "https://www.larkmoor.example/quillon/beta/thanks");
    s.beta_signup_per_hour = static_cast<int>(core::env_int("BETA_SIGNUP_PER_HOUR", 5));
    s.beta_download_url =
        trimmed_env("BETA_DOWNLOAD_URL", "https://www.larkmoor.example/quillon/beta/QuillonBetaSetup.exe");
    s.beta_shot_max_bytes = core::env_int("BETA_SHOT_MAX_BYTES", 4194304);
    return s;
}

// Only the paths are set, all under `dir`; every other field keeps its default until
// read_service_settings_from_env is applied.
ServiceSettings settings_inside(const std::filesystem::path& dir) {
    ServiceSettings s;
    s.program_dir = dir;
    s.db_path = dir / "user_data.sqlite3";
    s.upload_dir = dir / "uploads";
    s.downloads_dir = dir / "downloads";
    s.static_dir = dir / "static";
    s.prompts_dir = dir / "prompts";
    return s;
}

ServiceSettings read_service_settings() {
    ServiceSettings s;
    // 1. The program directory and the early variables, before `.env` can set anything.
    const std::filesystem::path exe_dir = core::executable_dir();
    s.program_dir = core::data_dir();
    // The store, uploads and downloads default beside the executable, while static and prompts
    // come from core::data_dir(), which may be a different folder.
    s.db_path = path_env("GENEALOGY_DB_PATH", exe_dir / "user_data.sqlite3");
    s.upload_dir = path_env("GENEALOGY_UPLOAD_DIR", exe_dir / "uploads");
    s.downloads_dir = path_env("GENEALOGY_DOWNLOADS_DIR", exe_dir / "downloads");
    s.static_dir = s.program_dir / "static";
    s.prompts_dir = s.program_dir / "prompts";
    // 2. `.env` beside the program, never overriding the environment.
    core::load_dotenv(core::config_dir() / ".env");
    // 3. Everything else.
    return read_service_settings_from_env(std::move(s));
}

}  // namespace service
