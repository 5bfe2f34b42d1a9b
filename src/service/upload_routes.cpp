// service/upload_routes.cpp — GEDCOM uploads and the family data of one person of a cached upload.
//
// The upload is streamed to a temporary file in 1 MiB writes with the size ceiling enforced while
// it arrives, checked by name and first bytes, parsed, and kept in the per-user upload-session
// cache; the temporary file never outlives the request.
#include <fstream>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "gedcom/listing_json.h"
#include "http/app.h"
#include "service/auth.h"
#include "service/body_limits.h"
#include "service/context.h"
#include "service/gedcom_sessions.h"
#include "service/gedcom_upload.h"
#include "service/routes.h"
#include "service/upload_checks.h"
#include "store/error_log.h"

namespace service {

namespace {

auto log() {
    return core::logger("service");
}

// Writes the file part to disk in 1 MiB pieces and enforces the size ceiling as bytes arrive.
class UploadSink {
  public:
    // Reserving the full chunk once means the buffer never grows while data arrives.
    UploadSink(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {
        buffer_.reserve(UPLOAD_CHUNK_BYTES);
    }

    // The file is created 0600 before the stream opens it, so the upload is never readable by
    // others even briefly. started_ is set only after both steps succeed, so data() is never
    // called on an unopened stream.
    void begin() {
        create_private_file(path_);
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) throw std::runtime_error("Could not create the temporary upload file.");
        started_ = true;
    }
    // The ceiling is checked on the running total before any byte of this call is kept. The loop
    // fills the buffer to exactly 1 MiB: with 0.75 MiB buffered and 0.5 MiB arriving, 0.25 MiB
    // fills it and is written, and 0.25 MiB stays.
    void data(const char* p, std::size_t n) {
        total_ += n;
        if (total_ > limit_) throw core::HttpError(413, upload_too_large_message(limit_));
        while (n > 0) {
            const std::size_t take = std::min(n, UPLOAD_CHUNK_BYTES - buffer_.size());
            buffer_.append(p, take);
            p += take;
            n -= take;
            if (buffer_.size() == UPLOAD_CHUNK_BYTES) flush();
        }
    }
    // Writes the remaining tail, then checks the state after close(), because close() flushes the
    // stream and can fail.
    void end() {
        flush();
        out_.close();
        if (!out_) throw std::runtime_error("Could not write the temporary upload file.");
        finished_ = true;
    }

    bool started() const { return started_; }
    bool finished() const { return finished_; }
    std::uint64_t total() const { return total_; }

  private:
    void flush() {
        if (buffer_.empty()) return;
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        if (!out_) throw std::runtime_error("Could not write the temporary upload file.");
        buffer_.clear();
    }

    std::filesystem::path path_;
    std::uint64_t limit_;
    std::ofstream out_;
    std::string buffer_;
    std::uint64_t total_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

// POST /api/preview_ancestor
http::Response preview_ancestor(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_work_user(req, ctx);

    std::filesystem::create_directories(ctx.settings.upload_dir);
    const std::filesystem::path path = ctx.settings.upload_dir / upload_temporary_name(".ged");
    core::FileGuard guard(path);  // the temporary file never outlives the request

    // Declared after the guard, so it is destroyed first: the stream is closed before the guard
    // removes the file.
    UploadSink sink(path, ctx.settings.max_upload_bytes);
    std::string filename;
    bool have_file = false;
    http::UploadHandler handler;
    // Only "file" matters (a plain field of that name is a form without a file name); any other
    // field is read past, not kept.
    handler.fields = std::set<std::string>{"file"};
    handler.max_field_bytes = 64 * 1024;
    // Only the first "file" part opens the sink; later ones are ignored here and in the data and
    // end callbacks. The name is checked before begin(), so a refused name creates no temporary
    // file.
    handler.on_file_begin = [&](const http::UploadPart& part) {
        if (part.name != "file" || have_file) return;
        have_file = true;
        filename = part.filename;
        check_upload_filename(filename);
        sink.begin();
    };
    handler.on_file_data = [&](const http::UploadPart& part, const char* data, std::size_t size) {
        if (part.name == "file" && sink.started() && !sink.finished()) sink.data(data, size);
    };
    handler.on_file_end = [&](const http::UploadPart& part) {
        if (part.name == "file" && sink.started() && !sink.finished()) sink.end();
    };
    const http::MultipartForm form = req.read_multipart(handler);
    if (!have_file) {
        // A plain "file" field carries no file name; no field at all is a malformed form.
        if (form.field("file")) check_upload_filename("");
        throw core::HttpError(422,
                              "The upload did not include a file. Please pick a .ged file and try again.");
    }

    // Reads at most 16384 bytes. bad() is tested rather than fail(), because a file shorter than
    // the sample sets eofbit and failbit on a normal partial read. gcount() then gives the bytes
    // really read.
    std::string sample;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("the file could not be opened");
        sample.resize(HEADER_SAMPLE_BYTES);
        in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
        if (in.bad()) throw std::runtime_error("the file could not be read");
        sample.resize(static_cast<std::size_t>(in.gcount()));
    } catch (const std::exception& e) {
        throw core::HttpError(500, std::string("Could not read the uploaded file: ") + e.what());
    }
    // An empty file is refused here too, with the 415 code and the empty-file text.
    if (auto refusal = gedcom_content_refusal(sample)) throw core::HttpError(415, *refusal);

    // A ZIP's member is inflated to a second temporary under the same ceiling, then read like a
    // plain upload (the loader would otherwise inflate it whole into memory, uncapped by it).
    std::filesystem::path parse_path = path;
    std::optional<core::FileGuard> inflated_guard;
    // This is the same "PK" prefix test looks_like_gedcom uses. The guard is placed before
    // inflating so that a partly written member is removed if inflate_zip_gedcom throws.
    if (sample.rfind("PK", 0) == 0) {
        const std::filesystem::path inflated = ctx.settings.upload_dir / upload_temporary_name(".ged");
        inflated_guard.emplace(inflated);
        inflate_zip_gedcom(path, inflated, ctx.settings.max_upload_bytes);
        parse_path = inflated;
    }

    try {
        // From here on, parse_path names the inflated member for a ZIP. Forensic excerpts
        // therefore show GEDCOM text, not archive bytes.
        gedcom_helper::Listing listing =
            gedcom_helper::get_all_individuals_sorted(parse_path, ctx.settings.gedcom_limits);
        if (listing.individuals.empty())
            throw core::HttpError(404, "No individuals found in the uploaded GEDCOM.");
        auto upload = std::make_shared<GedcomUpload>();
        upload->tree = listing.tree;
        upload->totals = gedcom_helper::get_gedcom_totals(*listing.tree);
        for (const auto& entry : listing.individuals) upload->individuals.emplace(entry.pointer, entry);
        // The totals are copied because `upload` is moved into the session store two lines below.
        const gedcom_helper::Totals totals = upload->totals;

        // Eviction runs before saving, so it cannot remove the session just created.
        ctx.gedcom_sessions->evict_user_gedcom_sessions(user.id);
        const std::string session_id = ctx.gedcom_sessions->save_gedcom_session(std::move(upload), user.id);

        // The answer lists up to 100,000 people: written in one pass, without a value tree.
        std::string body;
        // Each piece goes straight into `body`. flush() runs before `body` is moved into the
        // response.
        core::JsonWriter w([&body](std::string_view piece) { body.append(piece); });
        w.begin_object()
            .field("success", true)
            .field("file_size_bytes", sink.total())
            .field("filename", filename)
            .field("gedcom_session_id", session_id);
        gedcom_helper::write_listing_fields(w, listing, totals);
        w.end_object().flush();
        return http::Response::json_text(std::move(body));
    } catch (const core::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = core::utf8::sanitize(e.what());
        log()->error("Failed to preview GEDCOM ancestor data. ({})", message);
        // A failure to record is only logged, so the client still gets the 500 with the parse
        // message instead of the recording error.
        try {
            core::Json details = gedcom_forensic_details(parse_path, core::type_name(e), message);
            details["filename"] = core::utf8::sanitize(filename);
            // The row's message is cut to 200 characters; the full sanitized message stays in
            // details.
            user_store::record_error(ctx.db_path,
                                     {.source = "backend",
                                      .message = "GEDCOM parse failed: " + core::utf8::cut(message, 200),
                                      .component = "gedcom-upload",
                                      .user_id = user.id,
                                      .details = details});
        } catch (const std::exception& inner) {
            log()->warn("Failed to record GEDCOM-upload error to error_log. ({})", inner.what());
        }
        throw core::HttpError(500, message);
    }
}

// POST /api/get_person_details
http::Response get_person_details(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_work_user(req, ctx);
    const std::string session_id = req.json().at("gedcom_session_id").get<std::string>();
    const std::string pointer = req.json().at("pointer").get<std::string>();

    // A null result, from an unknown, expired or replaced session, becomes the 404 asking for a
    // new upload.
    auto upload = ctx.gedcom_sessions->get_gedcom_session(session_id, user.id);
    if (!upload) {
        throw core::HttpError(404,
                              "Your uploaded family tree is no longer available — it may have timed out "
                              "after 30 minutes of inactivity, or another upload replaced it. Please "
                              "upload the GEDCOM again.");
    }
    auto it = upload->individuals.find(pointer);
    if (it == upload->individuals.end()) {
        throw core::HttpError(404, "That person was not found in the loaded family tree.");
    }
    // A cached entry without a usable element is a fault on the server side, hence 500 rather than
    // 404.
    if (!it->second.element.valid()) {
        throw core::HttpError(500, "Internal: cached individual is missing its element reference.");
    }
    gedcom_helper::PersonDetails details;
    try {
        details = gedcom_helper::extract_person_details(*upload->tree, it->second.element);
    } catch (const std::exception& e) {
        // The raw text goes to the log together with the pointer; the client gets only the
        // sanitized text.
        log()->error("Failed to extract person details for {}. ({})", pointer, e.what());
        throw core::HttpError(500, core::utf8::sanitize(e.what()));
    }
    return http::Response::json(
        {{"pointer", pointer},
         {"name", details.name},
         {"comprehensive_data", details.comprehensive_data},
         {"context_variants", {{"standard", details.standard}, {"extended", details.extended}}}});
}

}  // namespace

// preview_ancestor has no BodySpec because its multipart body is streamed by the handler itself.
// The person-details body is bounded by SMALL_FORM_BODY_BYTES.
void register_upload_routes(http::App& web, ServiceContext& ctx) {
    web.post("/api/preview_ancestor", bind_handler(ctx, preview_ancestor));
    web.post("/api/get_person_details",
             http::BodySpec()
                 .optional("gedcom_session_id", http::FieldType::STRING, "")
                 .optional("pointer", http::FieldType::STRING, "")
                 .max_bytes(SMALL_FORM_BODY_BYTES),
             bind_handler(ctx, get_person_details));
}

}  // namespace service
