// service/admin_backup.cpp — taking and restoring the server's backup archive.
#include "service/admin_backup.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/zip.h"
#include "service/beta_programme.h"
#include "service/context.h"
#include "service/gedcom_sessions.h"
#include "store/backup.h"
#include "store/db.h"
#include "store/jobs.h"
#include "store/schema.h"
#include "store/settings.h"

namespace service {

namespace {

// Restore matches archive members against exactly these names and this prefix. Renaming one here
// means archives written under the old name are no longer recognised.
constexpr const char* DB_ENTRY = "user_data.sqlite3";
constexpr const char* MANIFEST_ENTRY = "manifest.json";
constexpr const char* SHOTS_PREFIX = "uploads/issue-shots/";
// These are the read caps used on restore. The manifest is parsed in memory, so it is held to 1
// MiB. Each screenshot is streamed to disk and capped at 64 MiB. The database member is extracted
// with no cap (UINT64_MAX).
constexpr std::uint64_t MANIFEST_MAX_BYTES = 1024 * 1024;
constexpr std::uint64_t SHOT_MAX_BYTES = 64ull * 1024 * 1024;

auto log() {
    return core::logger("service");
}

// Formats the service clock's current time in UTC. The 32-byte buffer fits the formats used in
// this file; the longest, "%Y%m%d-%H%M%S", yields 15 characters.
std::string utc_stamp(const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(core::clock().now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The test is a case-insensitive substring match on the whole path, so "/srv/Beta-2" and
// "/opt/alphabetagamma" both count as beta.
bool path_mentions_beta(const std::filesystem::path& p) {
    return core::utf8::ascii_lower(p.string()).find("beta") != std::string::npos;
}

// Regular files of the screenshot folder, by name.
std::vector<std::filesystem::path> screenshot_files(const ServiceSettings& settings) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto dir = issue_shots_dir(settings);
    // The error_code overloads keep a missing or unreadable folder from throwing. In that case the
    // backup simply carries no screenshots.
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // Only regular files are taken; subfolders of the screenshot folder are never archived.
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    // Sorting by path gives the archive a stable member order from one backup to the next.
    std::sort(files.begin(), files.end());
    return files;
}

// The account count comes from the manifest's row counts. It reads 0 when counting failed, and an
// unset app version prints as "(none set)".
std::string readme_text(const std::string& taken_at, const std::string& label, const std::string& version,
                        std::int64_t users, std::size_t shots) {
    return "Quillon server backup\n"
           "=====================\n\n"
           "Taken:          " +
           taken_at +
           "\n"
           "Server:         " +
           label +
           "\n"
           "App version:    " +
           (version.empty() ? std::string("(none set)") : version) +
           "\n\n"
           "user_data.sqlite3 holds the whole database: " +
           std::to_string(users) +
           " accounts with their sessions, analyses, reports, usage, feedback, the beta programme and the "
           "settings.\n"
           "uploads/issue-shots/ holds the " +
           std::to_string(shots) +
           " screenshots attached to problem reports.\n"
           "manifest.json lists the row count of every table.\n\n"
           "Restoring this file through the admin program's backup-and-restore setting replaces everything "
           "on "
           "the server: every account, report and setting there now is replaced by what this file holds (the "
           "replaced database is kept beside the live one).\n";
}

// Streams a member to a file (never held whole in memory).
void extract_member(const core::zip::Archive& zip, std::size_t index, const std::filesystem::path& dest,
                    std::uint64_t max_bytes) {
    // Opening with trunc means an earlier member extracted to the same path is overwritten.
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    // The callback receives the member in chunks as read_to decodes it. max_bytes is passed on to
    // the reader.
    zip.read_to(
        index,
        [&](const char* data, std::size_t size) { out.write(data, static_cast<std::streamsize>(size)); },
        max_bytes);
    out.close();
    // ofstream::write reports failures such as a full disk only through the stream state, not by
    // throwing. This check after close is where they surface.
    if (!out) throw std::runtime_error("cannot write " + dest.string());
}

// Jobs running, queued or parked on a provider batch: their checkpoints and submissions live in
// the store a restore replaces, while the provider batches keep running (and billing).
void refuse_while_jobs_active(ServiceContext& ctx) {
    // restore_backup calls this twice: once before it reads the upload, and again while holding
    // the store's write lock.
    const int active = user_store::count_active_background_jobs(ctx.db_path);
    if (active > 0) {
        throw core::HttpError(
            409, "A restore can't run while analyses are running or waiting for a queued batch (" +
                     std::to_string(active) +
                     " now) — their progress would be lost. Try again once they have finished, "
                     "or cancel them first.");
    }
}

// The store as a start-up leaves it: tables of this version, settings, and the configured
// administrator with the configured code.
void initialise_store(const ServiceSettings& settings, const std::string& db_path) {
    // With a valid configured code, the full start-up initialisation runs. Without one, only the
    // schema migration and default settings are applied, and no administrator code is asserted.
    if (settings.admin_code_valid()) {
        user_store::init_user_store(db_path, settings.admin_code);
        return;
    }
    user_store::migrate_schema(db_path);
    user_store::ensure_default_settings(db_path);
}

}  // namespace

std::string instance_label(const ServiceSettings& settings) {
    // A configured instance name wins after trimming and lowercasing, so " Staging " becomes
    // "staging". Only a blank setting falls back to looking at the paths.
    const std::string configured = core::utf8::ascii_lower(core::utf8::trim(settings.instance));
    if (!configured.empty()) return configured;
    if (path_mentions_beta(settings.program_dir) || path_mentions_beta(settings.db_path.parent_path()))
        return "beta";
    return "production";
}

std::string backup_file_name(const std::string& label) {
    std::string name = "quillon-backup-";
    // Only non-production labels appear in the name. With label "beta" the result is the prefix,
    // "beta-", the stamp, then ".zip". The stamp has minute resolution, so two backups in the same
    // minute share a name.
    if (label != "production") name += label + "-";
    return name + utc_stamp("%Y%m%d-%H%M") + ".zip";
}

BackupArchive make_backup(ServiceContext& ctx) {
    const std::string label = instance_label(ctx.settings);
    core::TempDir tmp("quillon-backup");
    const std::filesystem::path copy = tmp.path() / DB_ENTRY;
    try {
        // The snapshot is written into the temporary folder. Row counting and the archive both
        // work from this copy, not from the live store.
        user_store::snapshot_store(ctx.db_path, copy);
    } catch (const std::exception& e) {
        // The exception text goes only to the log; the client gets a fixed message with a 500.
        log()->error("[backup] snapshot FAILED: {}", e.what());
        throw core::HttpError(
            500,
            "Couldn't take a copy of the database just now. Try again in a minute; if it keeps "
            "happening, check the server's disk space.");
    }
    const auto shots = screenshot_files(ctx.settings);

    std::map<std::string, std::int64_t> counts;
    // A counting failure is logged but does not stop the backup. The manifest then has an empty
    // "tables" object and the README reports 0 accounts.
    try {
        counts = user_store::count_table_rows(copy.string());
    } catch (const std::exception& e) {
        log()->warn("[backup] could not count rows: {}", e.what());
    }

    const std::string created_at = core::iso8601_micros_now();
    // The app version is read from the live store, not from the snapshot.
    const std::string version =
        core::utf8::trimmed(user_store::get_app_setting(ctx.db_path, "latest_app_version"));
    std::string database = core::read_file(copy);
    nlohmann::ordered_json tables = nlohmann::ordered_json::object();
    // counts is a std::map, so tables appear in sorted name order. ordered_json keeps that order,
    // and keeps the manifest keys in the order listed below.
    for (const auto& [table, n] : counts) tables[table] = n;
    // On restore, only "instance" and "created_at" of this manifest are read back.
    nlohmann::ordered_json manifest = {{"format", 1},
                                       {"created_at", created_at},
                                       {"instance", label},
                                       {"app_version", version},
                                       {"database_bytes", database.size()},
                                       {"screenshot_count", shots.size()},
                                       {"tables", tables}};

    std::vector<core::zip::Member> members;
    // Member order in the archive is manifest, database, screenshots (sorted), then README.
    members.push_back({MANIFEST_ENTRY, manifest.dump(2)});
    members.push_back({DB_ENTRY, std::move(database)});
    for (const auto& shot : shots) {
        members.push_back({std::string(SHOTS_PREFIX) + shot.filename().string(), core::read_file(shot)});
    }
    const auto users = counts.count("users") ? counts.at("users") : std::int64_t{0};
    members.push_back({"README.txt", readme_text(created_at, label, version, users, shots.size())});

    const std::filesystem::path archive = tmp.path() / "backup.zip";
    core::zip::write_archive(archive, members);
    // Clearing releases the in-memory member bytes before the finished archive is read back, so
    // both are not held at the same time.
    members.clear();
    BackupArchive out{backup_file_name(label), core::read_file(archive)};
    log()->info("[backup] sent {} bytes ({}, {} screenshots)", out.bytes.size(), label, shots.size());
    return out;
}

core::Json restore_backup(ServiceContext& ctx, const std::filesystem::path& upload,
                          const std::string& confirm_other_instance) {
    // The first refusal comes before the upload is even opened, so a busy server answers 409
    // without unpacking anything.
    refuse_while_jobs_active(ctx);
    std::error_code ec;
    // file_size returns an error value and sets ec for a missing or unreadable file. The ec test
    // treats that case as empty too.
    if (std::filesystem::file_size(upload, ec) == 0 || ec) throw core::HttpError(400, "That file is empty.");

    core::TempDir tmp("quillon-restore");
    // The archive is held in an optional so it can be built inside the try and closed early with
    // reset(), before any later step.
    std::optional<core::zip::Archive> zip;
    try {
        zip.emplace(core::zip::Archive::from_file(upload));
    } catch (const std::exception&) {
        throw core::HttpError(400, "That file isn't a zip, or it was damaged in transit.");
    }

    // Every member is extracted into the temporary folder first. Nothing touches the live store or
    // the screenshot folder until every check has passed.
    const std::filesystem::path database = tmp.path() / DB_ENTRY;
    const std::filesystem::path shots_dir = tmp.path() / "issue-shots";
    std::filesystem::create_directories(shots_dir);
    bool have_database = false;
    core::Json manifest = core::Json::object();
    std::vector<std::string> shot_names;
    try {
        const auto& entries = zip->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string& name = entries[i].name;
            // Only the first member named as the database is used. A later duplicate matches none
            // of the branches and is ignored.
            if (name == DB_ENTRY && !have_database) {
                extract_member(*zip, i, database, UINT64_MAX);
                have_database = true;
            } else if (name == MANIFEST_ENTRY) {
                // Parsing runs without exceptions. An unparsable manifest, or one that is not an
                // object, becomes {} instead of refusing the restore; that also leaves the archive
                // unlabelled for the instance check below. A later manifest member replaces an
                // earlier one.
                manifest = core::Json::parse(zip->read(i, MANIFEST_MAX_BYTES), nullptr, false);
                if (!manifest.is_object()) manifest = core::Json::object();
            } else if (name.rfind(SHOTS_PREFIX, 0) == 0 && name.back() != '/' &&
                       name.find("..") == std::string::npos) {
                // Only the last path segment is kept, so "uploads/issue-shots/a/b.png" is saved as
                // "b.png". Two members with the same last segment overwrite each other on disk.
                const std::string bare = name.substr(name.rfind('/') + 1);
                if (!core::is_bare_file_name(bare)) continue;
                extract_member(*zip, i, shots_dir / bare, SHOT_MAX_BYTES);
                shot_names.push_back(bare);
            }
        }
    } catch (const core::zip::ZipError&) {
        throw core::HttpError(400, "That file isn't a zip, or it was damaged in transit.");
    }
    zip.reset();
    if (!have_database) {
        throw core::HttpError(400,
                              "That doesn't look like a Quillon backup — there is no database inside it.");
    }

    const char* damaged =
        "The database inside that file can't be read — it looks damaged or incomplete. Try another backup.";
    std::string problem;
    std::int64_t accounts = 0;
    try {
        // The check result must be exactly "ok". The HttpError thrown here passes through the
        // first catch untouched. Any other exception from these calls becomes the same "damaged"
        // 400.
        if (user_store::quick_check(database.string()) != "ok") throw core::HttpError(400, damaged);
        // A file of another program, or of a newer version, would break the service once live.
        problem = user_store::schema_upgrade_problem(database.string());
        // Accounts are counted only when the schema is usable. The read-only connection keeps the
        // count from altering the extracted file.
        if (problem.empty()) {
            user_store::Connection conn(database.string(), sqlite::READ_ONLY);
            accounts = conn.query_int64("SELECT COUNT(*) FROM users").value_or(0);
        }
    } catch (const core::HttpError&) {
        throw;
    } catch (const std::exception&) {
        throw core::HttpError(400, damaged);
    }
    if (!problem.empty()) {
        throw core::HttpError(
            400, "The database inside that file isn't one this version of Quillon can use (" + problem +
                     "), so nothing has been changed.");
    }
    // A zero count also covers a COUNT query that returned no value (value_or(0)). In every case
    // the restore is refused.
    if (accounts == 0) {
        throw core::HttpError(
            400,
            "That backup contains no accounts at all. Restoring it would empty the server, so it "
            "has been refused.");
    }

    const std::string here = instance_label(ctx.settings);
    std::string there;
    // An archive without a string "instance" leaves `there` empty, and the label check below is
    // skipped.
    if (auto it = manifest.find("instance"); it != manifest.end() && it->is_string()) {
        there = core::utf8::ascii_lower(core::utf8::trim(it->get<std::string>()));
    }
    const std::string confirm = core::utf8::ascii_lower(core::utf8::trim(confirm_other_instance));
    // The confirmation must name this server, not the other one. For example, with here
    // "production" and there "beta", the restore goes ahead only when confirm_other_instance trims
    // and lowercases to "production".
    if (!there.empty() && there != here && confirm != here) {
        throw core::HttpError(409, "That backup was taken from the " + there + " server and this is the " +
                                       here + " server. Restoring it would replace " + here +
                                       "'s accounts with " + there + "'s.");
    }

    const std::filesystem::path live(ctx.db_path);
    std::string previous;
    {
        user_store::WriteLock lock(ctx.db_path);
        // Checked again under the lock: a job queued meanwhile must not lose its rows either.
        refuse_while_jobs_active(ctx);
        // The set-aside copy sits in the live store's folder, named after the live file plus
        // ".replaced-" and a seconds stamp.
        previous = live.filename().string() + ".replaced-" + utc_stamp("%Y%m%d-%H%M%S");
        try {
            // The current store is copied aside before anything is replaced. If that fails, the
            // restore stops with the live store untouched.
            user_store::snapshot_store(ctx.db_path, live.parent_path() / previous);
        } catch (const std::exception& e) {
            log()->error("[restore] could not set the current database aside: {} — nothing was replaced",
                         e.what());
            throw core::HttpError(
                500,
                "Couldn't set aside a copy of the current data, so nothing has been changed. Check "
                "the server's disk space and try again.");
        }
        try {
            // This is the first step that alters the live store. Its failure message names the
            // set-aside copy.
            user_store::copy_database_into(ctx.db_path, database.string());
        } catch (const std::exception& e) {
            log()->error("[restore] copying the backup in FAILED: {} — the live database is unchanged",
                         e.what());
            throw core::HttpError(
                500,
                "Couldn't copy the backup into place, so nothing has been changed. The current "
                "data is also kept at " +
                    previous + ".");
        }
        // An older backup gains this version's tables and columns, and the configured
        // administrator's code is asserted again, as at start-up.
        initialise_store(ctx.settings, ctx.db_path);
    }
    // Cached uploads belong to accounts of the replaced data; ids may now name other people.
    ctx.gedcom_sessions->clear();

    // Screenshots are copied only after the database has been replaced. A file that fails to copy
    // is left out of the count but does not fail the restore. Screenshots already on the server
    // and absent from the backup remain.
    const std::filesystem::path shots_target = issue_shots_dir(ctx.settings);
    std::filesystem::create_directories(shots_target);
    std::size_t copied = 0;
    for (const std::string& name : shot_names) {
        std::filesystem::copy_file(shots_dir / name, shots_target / name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) ++copied;
    }

    // The log says "unlabelled" for an archive with no instance, while the answer below says
    // "unknown".
    const std::string from = there.empty() ? "unlabelled" : there;
    log()->warn(
        "[restore] replaced {}'s database from a {} backup: {} accounts, {} screenshots. Previous database "
        "kept "
        "at {}",
        here, from, accounts, copied, previous);
    // taken_at is the manifest's "created_at" when it is a string, and "" otherwise.
    const auto taken = manifest.find("created_at");
    return {{"success", true},
            {"users", accounts},
            {"screenshots", copied},
            {"from_instance", there.empty() ? "unknown" : there},
            {"taken_at", taken != manifest.end() && taken->is_string() ? *taken : core::Json("")},
            {"previous_database", previous}};
}

}  // namespace service
