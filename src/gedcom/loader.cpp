/*
 * Turns a GEDCOM file on disk into a parsed tree, reading it directly when a strict parse succeeds
 * and through a repair chain otherwise. load_gedcom rejects a missing path; a plain file above the
 * streaming threshold is first copied by stream_truncate into a temporary file that keeps only the
 * first max_individuals INDI records, and that copy is loaded instead. load_ready tries a strict
 * parse and, for a ZIP header or a decoding, format or value error, falls back to load_repaired.
 * That function reads everything into memory, unpacks a ZIP member, decodes the bytes and runs the
 * line repairs in a fixed order before a second strict parse.
 */
#include "gedcom/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <utf8proc.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/zip.h"
#include "gedcom/big_memory.h"

namespace gedcom_helper {

namespace fs = std::filesystem;
using core::codecs::Codec;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return core::logger("gedcom");
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_inline_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool is_ascii_space(char c) {
    return is_inline_space(c) || c == '\n' || c == '\r';
}

// Whitespace as Python's str.isspace sees it, for one code point.
bool is_unicode_space(char32_t cp) {
    // Below 0x80 the separator controls 0x1C–0x1F count as space besides the usual ASCII ones;
    // 0x85 is a control character, not a Zs/Zl/Zp separator, so it needs its own test.
    if (cp < 0x80) return is_ascii_space(static_cast<char>(cp)) || (cp >= 0x1C && cp <= 0x1F);
    if (cp == 0x85) return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// A "word" character: letter, digit (any script) or "_".
bool is_word_char(char32_t cp) {
    // ASCII skips the category lookup; above it, letters and every number category qualify, so "é"
    // or "²" are word characters while punctuation and symbols are not.
    if (cp < 0x80) {
        char c = static_cast<char>(cp);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    switch (cat) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Calls fn(line) for every "\n"-terminated line of normalised text (the last may lack it).
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    // A blank line in the middle gives an empty call, but a final "\n" gives none: for "a\n\nb\n"
    // fn sees "a", "" and "b".
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// Leading level number of a line (saturating), and where the digits end.
std::size_t parse_level(std::string_view line, std::size_t& after) {
    // Digits stop being added once the value reaches 10^9, so long runs cannot overflow, but they
    // are still consumed: "12345678901 X" gives level 1234567890 and after 11.
    std::size_t level = 0;
    std::size_t i = 0;
    while (i < line.size() && is_digit(line[i])) {
        if (level < 1000000000) level = level * 10 + static_cast<std::size_t>(line[i] - '0');
        ++i;
    }
    after = i;
    return level;
}

// Reserves a unique name in the temporary directory by creating the file with mkstemps and closing
// the descriptor at once; only the path is kept, and the class never deletes the file.
class TempFile {
  public:
    TempFile(const std::string& prefix, const std::string& suffix) {
        std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file");
        ::close(fd);
        path_ = fs::path(buf.data());
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void grow(std::vector<char>& b, std::size_t n) {
    b.resize(n);
}
void shrink(std::vector<char>& b, std::size_t n) {
    b.resize(n);
}
void grow(detail::BigArray<char>& b, std::size_t n) {
    b.resize(n);
}
void shrink(detail::BigArray<char>& b, std::size_t n) {
    b.resize(n);
}

class FdReader {
  public:
    explicit FdReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    ~FdReader() { ::close(fd_); }
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;
    // Appends up to n bytes to buf; returns the count (0 at end of file).
    template <class Buffer>
    std::size_t read_into(Buffer& buf, std::size_t n) {
        // read() writes straight into the enlarged tail, which is then cut back to the bytes
        // received; on an error the old size is restored before throwing, and EINTR retries.
        std::size_t old = buf.size();
        grow(buf, old + n);
        while (true) {
            ssize_t r = ::read(fd_, buf.data() + old, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                shrink(buf, old);
                throw std::system_error(errno, std::generic_category(), "cannot read GEDCOM file");
            }
            shrink(buf, old + static_cast<std::size_t>(r));
            return static_cast<std::size_t>(r);
        }
    }
    // read() may return fewer bytes than asked, so this loops until n bytes or end of file; a
    // one-byte file yields one character, which never equals "PK".
    std::string first_bytes(std::size_t n) {
        std::vector<char> buf;
        while (buf.size() < n && read_into(buf, n - buf.size()) > 0) {
        }
        return std::string(buf.begin(), buf.end());
    }

  private:
    int fd_;
};

// Gathers small writes into a buffer of up to 1 MiB; a write of at least that size flushes what is
// pending first, so byte order is kept, then goes out directly. The destructor only closes the
// descriptor, so buffered bytes reach the file only through flush(). The file is created or
// truncated with mode 0600.
class FdWriter {
  public:
    explicit FdWriter(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
        out_.reserve(CHUNK * 2);
    }
    ~FdWriter() { ::close(fd_); }
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;
    void write(std::string_view bytes) {
        if (bytes.size() >= CHUNK) {
            flush();
            write_all(bytes);
            return;
        }
        out_.append(bytes);
        if (out_.size() >= CHUNK) flush();
    }
    void flush() {
        write_all(out_);
        out_.clear();
    }

  private:
    void write_all(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
            done += static_cast<std::size_t>(w);
        }
    }
    static constexpr std::size_t CHUNK = 1 << 20;
    fs::path path_;
    int fd_;
    std::string out_;
};

// Whether a raw line opens a new top-level record, and whether that record is an INDI.
struct TopLevel {
    bool top = false;
    bool indi = false;
};

// Byte-level counterpart of is_unicode_space for raw, undecoded lines, taking each byte as one
// character: ASCII whitespace, 0x1C–0x1F, 0x85 and 0xA0.
bool is_latin1_space(unsigned char c) {
    return is_ascii_space(static_cast<char>(c)) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

TopLevel classify_line(std::string_view line) {
    // Only the first 128 bytes are examined. A line is top-level when, after leading space, "0" is
    // followed by a space or tab, so "00 INDI" and "10 INDI" are not; it is an INDI when the tag,
    // taken from the third token if the second is an @...@ pointer, is "indi" in any case. "0
    // @I12@ INDI" gives {true, true}, "0 HEAD" gives {true, false}.
    std::string_view head = line.substr(0, 128);
    std::size_t i = 0;
    while (i < head.size() && is_latin1_space(static_cast<unsigned char>(head[i]))) ++i;
    if (i + 1 >= head.size() || head[i] != '0' || (head[i + 1] != ' ' && head[i + 1] != '\t')) return {};
    // Tokens of the head, split at whitespace.
    std::string_view tokens[3];
    std::size_t count = 0;
    std::size_t k = i;
    while (k < head.size() && count < 3) {
        while (k < head.size() && is_latin1_space(static_cast<unsigned char>(head[k]))) ++k;
        if (k >= head.size()) break;
        std::size_t s = k;
        while (k < head.size() && !is_latin1_space(static_cast<unsigned char>(head[k]))) ++k;
        tokens[count++] = head.substr(s, k - s);
    }
    TopLevel result{true, false};
    if (count < 2 || tokens[0] != "0") return result;
    std::string_view tag = tokens[1];
    if (tag.front() == '@' && tag.back() == '@') {
        if (count < 3) return result;
        tag = tokens[2];
    }
    result.indi = core::utf8::ascii_lower(tag) == "indi";
    return result;
}

std::shared_ptr<const GedcomTree> load_repaired(const fs::path& path) {
    std::string bytes = core::read_file(path);
    // Any file starting with "PK" is treated as a ZIP archive; the first non-directory entry whose
    // name ends in ".ged" in any case is read, and member stays at entries.size() when none
    // matches.
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K') {
        auto archive = core::zip::Archive::from_bytes(std::move(bytes));
        const auto& entries = archive.entries();
        std::size_t member = entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].is_directory && core::utf8::ends_with_ascii_ci(entries[i].name, ".ged")) {
                member = i;
                break;
            }
        }
        if (member == entries.size()) throw GedcomValueError("ZIP archive does not contain a .ged file.");
        // A member may not inflate beyond what we would accept as a plain upload.
        bytes = archive.read(member, HARD_MAX_UPLOAD_BYTES);
    }
    std::string text = decode_gedcom_bytes(bytes);
    bytes.clear();
    bytes.shrink_to_fit();
    // The repairs rely on the trimmed, "\n"-terminated lines that normalise_lines yields, and
    // repair_missing_level runs before repair_level_jumps so the levels it invents are checked
    // too: after "0 @N1@ NOTE", a stray "text" line becomes "2 CONT text" and is then clamped to
    // "1 CONT text".
    text = normalise_lines(text);
    text = repair_missing_space(text);
    std::size_t unframed = 0;
    text = repair_missing_level(text, &unframed);
    if (unframed > 0) log()->info("      -> Repaired {} GEDCOM line(s) lacking level/tag prefix.", unframed);
    std::size_t jumps = 0;
    text = repair_level_jumps(text, &jumps);
    if (jumps > 0) {
        log()->info(
            "      -> Repaired {} GEDCOM line(s) with illegal level jumps (clamped to one deeper than the "
            "previous line).",
            jumps);
    }
    return GedcomTree::parse(std::move(text), ParseMode::STRICT);
}

std::shared_ptr<const GedcomTree> load_ready(const fs::path& path) {
    // The reader is a temporary, so its descriptor is closed before parsing. ZIP archives always
    // take the repair path, which unpacks them; for a plain file only the three caught error types
    // cause a second, repairing read of the file, and any other exception propagates.
    std::string head = FdReader(path).first_bytes(2);
    if (head == "PK") return load_repaired(path);
    try {
        return GedcomTree::parse_file(path, ParseMode::STRICT);
    } catch (const GedcomDecodingError&) {
    } catch (const GedcomFormatViolation&) {
    } catch (const GedcomValueError&) {
    }
    return load_repaired(path);
}

}  // namespace

std::shared_ptr<const GedcomTree> load_gedcom(const fs::path& path, const LoadLimits& limits,
                                              LoadReport* report) {
    std::error_code ec;
    // The error_code overloads keep an unreadable path from throwing a filesystem error: exists()
    // then returns false and the caller gets GedcomNotFound.
    if (!fs::exists(path, ec) || fs::is_directory(path, ec)) {
        throw GedcomNotFound("GEDCOM file not found at: " + path.string());
    }
    std::string head = FdReader(path).first_bytes(2);
    // ZIP archives are never streamed, whatever their size.
    if (head != "PK") {
        auto size = fs::file_size(path, ec);
        // A size that cannot be read counts as 0, which means a normal, uncut load.
        if (ec) size = 0;
        if (size > limits.streaming_threshold_bytes) {
            TempFile temp("gedcom-trunc-", ".ged");
            core::FileGuard guard(temp.path());
            TruncationCounts counts = stream_truncate(path, temp.path(), limits.max_individuals);
            // The report is filled only when the file was cut; otherwise its fields stay as the
            // caller set them.
            if (report) {
                report->streamed = true;
                report->dropped_individuals = counts.total_individuals - counts.kept_individuals;
            }
            log()->info("      -> Large GEDCOM ({} bytes): streamed {} INDI records \u2192 kept {}.",
                        core::utf8::with_thousands(static_cast<long long>(size)),
                        core::utf8::with_thousands(counts.total_individuals),
                        core::utf8::with_thousands(counts.kept_individuals));
            return load_ready(temp.path());
        }
    }
    return load_ready(path);
}

// Copies source to target, leaving out every INDI record after the first max_individuals together
// with its lower-level lines; all other records, and lines before the first top-level line, are
// copied with their own line ends. With max 2 and records HEAD, I1, I2, I3, F1, TRLR, the target
// holds HEAD, I1, I2, F1 and TRLR, with counts 3 total and 2 kept; with max 0 every INDI is
// dropped.
TruncationCounts stream_truncate(const fs::path& source, const fs::path& target,
                                 std::size_t max_individuals) {
    FdReader in(source);
    FdWriter out(target);
    TruncationCounts counts;
    constexpr std::size_t CHUNK = 4 << 20;
    detail::BigArray<char> buf(CHUNK * 2);
    bool keep = true;  // lines before the first top-level line are kept
    bool eof = false;
    std::size_t pos = 0;

    while (true) {
        if (!eof) {
            // Move the unfinished line to the front, then read more.
            if (pos > 0) {
                std::memmove(buf.data(), buf.data() + pos, buf.size() - pos);
                buf.resize(buf.size() - pos);
                pos = 0;
            }
            eof = in.read_into(buf, CHUNK) == 0;
        }
        const char* p = buf.data();
        const std::size_t n = buf.size();
        std::size_t span = pos;     // start of the kept bytes not yet written
        std::size_t next_lf = pos;  // position of the next LF at or after pos (n when none)
        bool lf_known = false;
        while (pos < n) {
            // Remember where the next LF is, so files with lone-CR line ends are not rescanned.
            if (!lf_known || next_lf < pos) {
                const void* lf = std::memchr(p + pos, '\n', n - pos);
                next_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : n;
                lf_known = true;
            }
            // A line ends at the first CR or LF, so CRLF, lone CR and lone LF all work; the CR
            // search stops at the known LF.
            const void* cr = std::memchr(p + pos, '\r', next_lf - pos);
            std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : next_lf;
            std::size_t next;
            // No terminator left in the buffer: wait for more bytes, or at end of file take the
            // rest as the last line.
            if (end == n) {
                if (!eof) break;  // need more bytes to finish this line
                next = n;
            } else {
                next = end + 1;
                if (p[end] == '\r') {
                    if (end + 1 == n && !eof) break;  // a CR at the buffer's end may be half of CRLF
                    if (end + 1 < n && p[end + 1] == '\n') next = end + 2;
                }
            }
            // Only top-level lines change keep, so each lower-level line shares its record's fate.
            TopLevel t = classify_line(std::string_view(p + pos, end - pos));
            if (t.top) {
                bool was_kept = keep;
                keep = true;
                if (t.indi) {
                    ++counts.total_individuals;
                    if (counts.kept_individuals < max_individuals) {
                        ++counts.kept_individuals;
                    } else {
                        keep = false;
                    }
                }
                // Kept bytes go out as whole spans: when a kept run ends, the bytes before this
                // line are written, and when a dropped run ends, a new span starts at this line.
                if (was_kept && !keep) out.write(std::string_view(p + span, pos - span));
                if (!was_kept && keep) span = pos;
            }
            pos = next;
        }
        // An unfinished line at pos is not written here; compaction moves it to the front and it
        // is handled after the next read.
        if (keep) out.write(std::string_view(p + span, pos - span));
        if (eof && pos >= buf.size()) break;
    }
    // The destructor does not flush, so the buffered tail must be written here.
    out.flush();
    return counts;
}

std::optional<Codec> declared_encoding(std::string_view bytes) {
    // Searches the first 8192 bytes for a line "1 CHAR VALUE" whose value is made of uppercase
    // letters, digits, "-" and "_". The first such line decides: trailing text other than spaces,
    // or a value missing from GEDCOM_ENCODING_MAP, gives nullopt without searching on, and "1 CHAR
    // utf-8" gives nullopt since a lowercase letter ends the value at once.
    std::string_view head = bytes.substr(0, 8192);
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        std::size_t i = 0;
        while (i < line.size() && is_inline_space(line[i])) ++i;
        if (i >= line.size() || line[i] != '1') continue;
        ++i;
        if (i >= line.size() || !is_inline_space(line[i])) continue;
        while (i < line.size() && is_inline_space(line[i])) ++i;
        if (line.substr(i, 4) != "CHAR") continue;
        i += 4;
        if (i >= line.size() || !is_inline_space(line[i])) continue;
        while (i < line.size() && is_inline_space(line[i])) ++i;
        std::size_t vstart = i;
        while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || is_digit(line[i]) ||
                                   line[i] == '-' || line[i] == '_')) {
            ++i;
        }
        std::string_view value = line.substr(vstart, i - vstart);
        while (i < line.size() && is_inline_space(line[i])) ++i;
        if (value.empty() || i != line.size()) return std::nullopt;
        for (const auto& [name, codec] : GEDCOM_ENCODING_MAP) {
            if (name == value) return codec;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Rejoins UTF-8 characters split across a line break: when the next line's text starts with a
// continuation byte (10xxxxxx), the break is dropped together with a "{digits} CONC" or "{digits}
// CONT" header and at most one blank after it. "\xC3" + CRLF + "2 CONC \xA9" becomes "\xC3\xA9";
// any other break, CRLF included, is copied unchanged.
std::string split_character_repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto is_cont_byte = [&](std::size_t k) {
        return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        char c = bytes[i];
        if (c != '\n' && c != '\r') {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (c == '\r' && j < bytes.size() && bytes[j] == '\n') ++j;
        // Optional continuation header "{digits} CONC" / "{digits} CONT" and one blank.
        std::size_t k = j;
        while (k < bytes.size() && is_digit(bytes[k])) ++k;
        std::size_t after_header = std::string_view::npos;
        // The header needs at least one digit and is removed only when a continuation byte follows
        // it, so ordinary CONC lines are untouched.
        if (k > j && (bytes.substr(k, 5) == " CONC" || bytes.substr(k, 5) == " CONT")) {
            std::size_t h = k + 5;
            if (is_cont_byte(h)) {
                after_header = h;
            } else if (h < bytes.size() && bytes[h] == ' ' && is_cont_byte(h + 1)) {
                after_header = h + 1;
            }
        }
        if (after_header != std::string_view::npos) {
            i = after_header;
        } else if (is_cont_byte(j)) {
            i = j;
        } else {
            out.append(bytes.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

std::string decode_gedcom_bytes(std::string_view bytes) {
    // UTF-16, found by BOM or by sniffing, is tried first; if its decoding fails, the bytes go on
    // to the UTF-8 and code-page steps.
    auto utf16 = core::codecs::utf16_bom(bytes);
    if (!utf16) utf16 = core::codecs::sniff_utf16_without_bom(bytes);
    if (utf16) {
        if (auto text = core::codecs::decode_utf16(bytes, *utf16)) return std::move(*text);
    }
    auto without_bom = [](std::string_view b) {
        if (core::codecs::has_utf8_bom(b)) b.remove_prefix(3);
        return b;
    };
    std::string_view plain = without_bom(bytes);
    if (!core::codecs::first_invalid_utf8(plain)) return std::string(plain);

    // The repair runs on the raw bytes, BOM included, so the BOM is stripped again from its
    // result, which is used only if it is then valid UTF-8.
    std::string repaired = split_character_repair(bytes);
    std::string_view repaired_plain = without_bom(repaired);
    if (!core::codecs::first_invalid_utf8(repaired_plain)) return std::string(repaired_plain);

    // Legacy code pages: the split-character repair is not applied, since bytes 0x80-0xBF at a
    // line start are ordinary characters there.
    std::vector<Codec> chain;
    // The declared encoding comes first, then Windows-1252, ISO-8859-1 and CP437, each tried only
    // once; a codec whose decode yields nothing is skipped.
    if (auto declared = declared_encoding(bytes)) chain.push_back(*declared);
    for (Codec c : {Codec::WINDOWS_1252, Codec::ISO_8859_1, Codec::CP437}) {
        bool seen = false;
        for (Codec have : chain) seen = seen || have == c;
        if (!seen) chain.push_back(c);
    }
    for (Codec c : chain) {
        if (c == Codec::UTF8 || c == Codec::UTF8_SIG) continue;  // already known to fail
        auto text = core::codecs::decode(plain, c);
        if (!text) continue;
        // ANSEL decoding cannot fail, but a byte it does not assign (U+FFFD) shows the file is
        // really in another code page despite its label.
        if (c == Codec::ANSEL && text->find("\xEF\xBF\xBD") != std::string::npos) continue;
        return std::move(*text);
    }
    return *core::codecs::decode(plain, Codec::ISO_8859_1);
}

std::string normalise_lines(std::string_view text) {
    // Splits at CRLF, lone CR or LF, trims trailing ASCII whitespace, drops lines left empty and
    // ends each kept line with "\n"; leading space stays. "0 HEAD \r\n\r\n1 CHAR UTF-8\r" becomes
    // "0 HEAD\n1 CHAR UTF-8\n".
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        if (pos < text.size()) {
            if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
            ++pos;
        }
        std::size_t keep = line.size();
        while (keep > 0 && is_ascii_space(line[keep - 1])) --keep;
        if (keep == 0) continue;
        out.append(line.substr(0, keep));
        out.push_back('\n');
    }
    return out;
}

std::string repair_missing_space(std::string_view text, std::size_t* repaired) {
    // Inserts a space after a tag written against its value: after level digits and whitespace
    // come an optional "_", an uppercase letter and 1 to 31 more of A–Z, 0–9 or "_", and the next
    // code point must be neither whitespace nor a word character. "1 NAME/John/" becomes "1 NAME
    // /John/"; "1 NAMEJohn", "0 @I1@ INDI" and a tag ending the line stay as they are.
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t count = 0;
    for_each_line(text, [&](std::string_view line) {
        std::size_t insert_at = std::string_view::npos;
        std::size_t i = 0;
        while (i < line.size() && is_digit(line[i])) ++i;
        if (i > 0 && i < line.size() && is_inline_space(line[i])) {
            while (i < line.size() && is_inline_space(line[i])) ++i;
            if (i < line.size() && line[i] == '_') ++i;
            if (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') {
                ++i;
                std::size_t run_start = i;
                while (i < line.size() &&
                       ((line[i] >= 'A' && line[i] <= 'Z') || is_digit(line[i]) || line[i] == '_')) {
                    ++i;
                }
                std::size_t run = i - run_start;
                if (run >= 1 && run <= 31 && i < line.size()) {
                    std::size_t at = i;
                    char32_t next = core::utf8::next(line, at);
                    if (!is_unicode_space(next) && !is_word_char(next)) insert_at = i;
                }
            }
        }
        if (insert_at != std::string_view::npos) {
            ++count;
            out.append(line.substr(0, insert_at));
            out.push_back(' ');
            out.append(line.substr(insert_at));
        } else {
            out.append(line);
        }
        out.push_back('\n');
    });
    if (repaired) *repaired = count;
    return out;
}

std::string repair_missing_level(std::string_view text, std::size_t* repaired) {
    // A line is framed when it starts with level digits, whitespace and a non-space token; any
    // other line, including one with leading space, becomes a CONT line. Its level is 2 at the
    // start or after a level-0 line, the previous level after a CONC or CONT line, else one
    // deeper: "1 NOTE Long" then "second" and "third" give "2 CONT second" and "2 CONT third".
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t count = 0;
    bool have_level = false;
    std::size_t last_level = 0;
    bool last_cont = false;
    for_each_line(text, [&](std::string_view line) {
        std::size_t i = 0;
        std::size_t level = parse_level(line, i);
        bool framed = false;
        if (i > 0 && i < line.size() && is_inline_space(line[i])) {
            std::size_t t = i;
            while (t < line.size() && is_inline_space(line[t])) ++t;
            if (t < line.size()) {
                framed = true;
                std::size_t e = t;
                while (e < line.size() && !is_inline_space(line[e])) ++e;
                std::string_view token = line.substr(t, e - t);
                last_cont = token == "CONC" || token == "CONT";
                last_level = level;
                have_level = true;
            }
        }
        if (framed) {
            out.append(line);
        } else {
            std::size_t new_level;
            if (!have_level || last_level == 0) {
                new_level = 2;
            } else if (last_cont) {
                new_level = last_level;
            } else {
                new_level = last_level + 1;
            }
            ++count;
            out.append(std::to_string(new_level));
            out.append(" CONT ");
            out.append(line);
            last_level = new_level;
            have_level = true;
            last_cont = true;
        }
        out.push_back('\n');
    });
    if (repaired) *repaired = count;
    return out;
}

std::string repair_level_jumps(std::string_view text, std::size_t* repaired) {
    // A level more than one deeper than the previous prefixed line is lowered to one deeper,
    // keeping the rest of the line; level 0 and shallower levels are always accepted, so levels 0,
    // 1, 3, 4 become 0, 1, 2, 3. The previous level starts at -1, so a first "1 HEAD" becomes "0
    // HEAD"; lines without a digit prefix pass through and leave it unchanged.
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t count = 0;
    long long last = -1;
    for_each_line(text, [&](std::string_view line) {
        std::size_t i = 0;
        std::size_t level = parse_level(line, i);
        bool prefixed = i > 0 && (i == line.size() || is_inline_space(line[i]));
        if (!prefixed) {
            out.append(line);
        } else if (level == 0 || static_cast<long long>(level) <= last + 1) {
            last = static_cast<long long>(level);
            out.append(line);
        } else {
            ++count;
            last = last + 1;
            out.append(std::to_string(last));
            out.append(line.substr(i));
        }
        out.push_back('\n');
    });
    if (repaired) *repaired = count;
    return out;
}

}  // namespace gedcom_helper
