// trees/gedcom_text.cpp — character-set detection and decoding of GEDCOM files for the import.
#include "trees/gedcom_text.h"

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "gedcom/loader.h"

namespace genealogy_db {

using core::codecs::Codec;

namespace {

constexpr std::size_t HEAD_BYTES = 4096;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The value of a "1 CHAR {value}" line, or none. Leading blanks are allowed, the tag may be in
// any case.
std::optional<std::string_view> char_value(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '1') return std::nullopt;
    ++i;
    if (i >= line.size() || !is_blank(line[i])) return std::nullopt;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (!core::utf8::starts_with_ascii_ci(line.substr(i), "CHAR")) return std::nullopt;
    i += 4;
    if (i < line.size() && !is_blank(line[i])) return std::nullopt;  // "1 CHARSET" is another tag
    return core::utf8::trim(line.substr(i));
}

// UTF-16 of a known byte order, decoded without failing: an odd last byte is dropped and an
// unpaired surrogate becomes U+FFFD. Used only where the bytes themselves show UTF-16.
std::string decode_utf16_lenient(std::string_view bytes, Codec order) {
    if (auto strict = core::codecs::decode_utf16(bytes, order)) return std::move(*strict);
    if (core::codecs::utf16_bom(bytes) == order) bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) bytes.remove_suffix(1);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto unit = [&](std::size_t i) -> char32_t {
        return order == Codec::UTF16LE ? static_cast<char32_t>(p[i] | (p[i + 1] << 8))
                                       : static_cast<char32_t>((p[i] << 8) | p[i + 1]);
    };
    std::string out;
    out.reserve(bytes.size() / 2 + bytes.size() / 8);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                core::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        core::utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
    }
    return out;
}

bool is_utf16(Codec c) {
    return c == Codec::UTF16LE || c == Codec::UTF16BE;
}

}  // namespace

std::optional<Codec> charset_for_char_value(std::string_view value) {
    const std::string v = core::utf8::ascii_lower(core::utf8::trim(value));
    if (v == "ansel") return Codec::ANSEL;
    if (v == "ansi" || v == "windows-1252" || v == "cp1252" || v == "ibm windows" || v == "ascii")
        return Codec::WINDOWS_1252;
    if (v == "ibmpc") return Codec::CP437;
    if (v == "macintosh") return Codec::MAC_ROMAN;
    if (v == "utf-8" || v == "utf8") return Codec::UTF8;
    if (v == "unicode") return Codec::UTF16LE;
    return std::nullopt;
}

DeclaredCharset declared_charset(std::string_view bytes) {
    if (core::codecs::has_utf8_bom(bytes)) return {Codec::UTF8, true};
    if (auto bom = core::codecs::utf16_bom(bytes)) return {*bom, true};
    // UTF-16 without a byte-order mark: its CHAR line cannot be read as 8-bit text, but its
    // bytes show it (a GEDCOM file starts "0 HEAD", every other byte zero).
    if (auto sniffed = core::codecs::sniff_utf16_without_bom(bytes)) return {*sniffed, true};
    std::string_view head = bytes.substr(0, std::min(bytes.size(), HEAD_BYTES));
    // Lines may end in LF, CRLF or a lone CR (older Macintosh exports).
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        if (auto v = char_value(head.substr(pos, end - pos))) return {charset_for_char_value(*v), false};
        pos = end + 1;
    }
    return {};
}

std::string read_gedcom_as_utf8(std::string bytes) {
    const DeclaredCharset declared = declared_charset(bytes);
    auto valid_utf8 = [](std::string_view b) { return !core::codecs::first_invalid_utf8(b).has_value(); };
    auto strip_bom = [](std::string& b) {
        if (core::codecs::has_utf8_bom(b)) b.erase(0, 3);
    };

    if (declared.codec && is_utf16(*declared.codec)) {
        // Only the bytes can vouch for UTF-16: a file whose CHAR line could be read as 8-bit
        // text is 8-bit, whatever the line says, and decoding it as UTF-16 would "succeed" with
        // nonsense. It goes through the chain below instead.
        if (declared.from_bytes) return decode_utf16_lenient(bytes, *declared.codec);
    } else if (declared.codec == Codec::ANSEL) {
        return core::codecs::decode_ansel(bytes);
    }

    // The chain: UTF-8 (also after rejoining characters an exporter split across continuation
    // lines), the declared 8-bit code page, Windows-1252, Mac OS Roman, Latin-1.
    {
        std::string_view plain(bytes);
        if (core::codecs::has_utf8_bom(plain)) plain.remove_prefix(3);
        if (valid_utf8(plain)) {
            strip_bom(bytes);
            return bytes;
        }
        std::string repaired = gedcom_helper::split_character_repair(bytes);
        strip_bom(repaired);
        if (valid_utf8(repaired)) return repaired;
    }
    std::vector<Codec> chain;
    if (declared.codec && *declared.codec != Codec::UTF8 && !is_utf16(*declared.codec))
        chain.push_back(*declared.codec);
    for (Codec c : {Codec::WINDOWS_1252, Codec::MAC_ROMAN, Codec::ISO_8859_1})
        if (std::find(chain.begin(), chain.end(), c) == chain.end()) chain.push_back(c);
    for (Codec c : chain) {
        if (auto text = core::codecs::decode(bytes, c)) return std::move(*text);
    }
    return *core::codecs::decode(bytes, Codec::ISO_8859_1);  // Latin-1 never fails
}

}  // namespace genealogy_db
