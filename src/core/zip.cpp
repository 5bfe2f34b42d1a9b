/*
 * Opens ZIP archives from memory or disk through libzip, reads members under a byte ceiling,
 * extracts them below a folder and writes archives from in-memory members. Both factories build an
 * Impl holding the zip_t (and, for memory archives, the bytes libzip reads), then the private
 * constructor copies each entry's name, size and directory flag into entries_. read() gathers
 * read_to()'s 64 KiB pieces into a string; extract_to() checks all names first, then reads each
 * file with the budget still left.
 */
#include "core/zip.h"

#include <algorithm>
#include <fstream>

#include <zip.h>

namespace core::zip {

namespace {

// The message is copied before zip_error_fini() releases the error.
std::string error_text(zip_error_t* err) {
    std::string text = zip_error_strerror(err);
    zip_error_fini(err);
    return text;
}

// True when the member name stays inside the folder it is extracted to.
bool is_safe_member_name(std::string_view name) {
    // Rooted names and drive-letter names like "C:x" are refused, then each segment between "/" or
    // "\" is checked: "a/../b" is refused, "a/..b" passes. start <= size lets the last segment be
    // checked.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // "C:..." on any platform
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

struct Archive::Impl {
    std::string bytes;  // keeps in-memory archives alive for libzip
    zip_t* za = nullptr;
    ~Impl() {
        if (za != nullptr) zip_discard(za);
    }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Any unreadable entry aborts construction; fields libzip marks invalid become "" and 0, and
    // names ending in "/" count as directories.
    zip_int64_t n = zip_get_num_entries(impl_->za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            throw ZipError(std::string("cannot read ZIP entry: ") + zip_strerror(impl_->za));
        }
        Entry e;
        e.name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        e.is_directory = !e.name.empty() && e.name.back() == '/';
        entries_.push_back(std::move(e));
    }
}

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::from_bytes(std::string bytes) {
    auto impl = std::make_unique<Impl>();
    impl->bytes = std::move(bytes);
    zip_error_t err;
    zip_error_init(&err);
    // The buffer points into impl->bytes, which lives as long as the Archive; freep 0 keeps libzip
    // from freeing it.
    zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
    if (src == nullptr) throw ZipError("cannot read ZIP archive: " + error_text(&err));
    impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (impl->za == nullptr) {
        zip_source_free(src);
        throw ZipError("cannot open ZIP archive: " + error_text(&err));
    }
    zip_error_fini(&err);
    return Archive(std::move(impl));
}

Archive Archive::from_file(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    int code = 0;
    impl->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (impl->za == nullptr) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        throw ZipError("cannot open ZIP archive " + path.string() + ": " + error_text(&err));
    }
    return Archive(std::move(impl));
}

std::string Archive::read(std::size_t index, std::uint64_t max_bytes) const {
    if (index >= entries_.size()) throw ZipError("ZIP member index out of range");
    std::string out;
    // The declared size is only a hint: a hostile archive may lie about it.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entries_[index].size, 64ULL << 20)));
    read_to(
        index, [&](const char* d, std::size_t n) { out.append(d, n); }, max_bytes);
    return out;
}

void Archive::read_to(std::size_t index, const std::function<void(const char*, std::size_t)>& sink,
                      std::uint64_t max_bytes) const {
    if (index >= entries_.size()) throw ZipError("ZIP member index out of range");
    zip_file_t* f = zip_fopen_index(impl_->za, index, 0);
    if (f == nullptr) throw ZipError(std::string("cannot open ZIP member: ") + zip_strerror(impl_->za));
    // zip_fclose runs on every exit, the throws below included.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(f, zip_fclose);
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    while (true) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0)
            throw ZipError("cannot read ZIP member " + entries_[index].name + ": " + zip_file_strerror(f));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The check precedes the sink call, so the sink never gets bytes past max_bytes: with
        // max_bytes 100 and a 150-byte member, the first read already exceeds it and nothing is
        // passed on.
        if (total > max_bytes) {
            throw ZipError("ZIP member " + entries_[index].name + " is larger than " +
                           std::to_string(max_bytes) + " bytes");
        }
        sink(buf.data(), static_cast<std::size_t>(n));
    }
}

void Archive::extract_to(const std::filesystem::path& folder, std::uint64_t max_total_bytes) const {
    for (const auto& e : entries_) {
        if (!is_safe_member_name(e.name)) throw ZipError("refusing ZIP member name: " + e.name);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        auto target = folder / std::filesystem::path(e.name).relative_path();
        if (e.is_directory) {
            std::filesystem::create_directories(target);
            continue;
        }
        // Each file gets what is left of the budget: with 10 MB and a first file of 4 MB, the
        // second may produce at most 6 MB.
        std::string data = read(i, max_total_bytes - total);
        total += data.size();
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw ZipError("cannot write " + target.string());
    }
}

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        throw ZipError("cannot create ZIP archive " + path.string() + ": " + error_text(&err));
    }
    for (const auto& m : members) {
        // libzip reads the buffer at zip_close, so the members must outlive this loop (they do).
        zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
        if (src == nullptr ||
            zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (src != nullptr) zip_source_free(src);
            std::string why = zip_strerror(za);
            zip_discard(za);
            throw ZipError("cannot add ZIP member " + m.name + ": " + why);
        }
    }
    // zip_close does the compressing and writing; when it fails the handle stays open, so it is
    // discarded after the message is read.
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw ZipError("cannot write ZIP archive " + path.string() + ": " + why);
    }
}

}  // namespace core::zip
