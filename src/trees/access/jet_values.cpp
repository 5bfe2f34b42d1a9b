// trees/access/jet_values.cpp — text decoding and the display forms of dates, money and numbers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/codecs.h"
#include "core/utf8.h"
#include "trees/access/access_reader.h"
#include "trees/access/jet_bytes.h"

namespace access_reader {

namespace detail {

namespace {

// Every decoded character passes through here, so this is the one place NUL characters are removed
// from text.
void append_cp(std::string& out, char32_t cp) {
    if (cp == 0) return;
    core::utf8::append(out, cp);
}

// UTF-16LE units from bytes[pos, end), appended; lone surrogates are dropped.
void append_utf16le(std::string& out, std::string_view b) {
    // An odd trailing byte is ignored because only whole two-byte units are counted.
    std::size_t n = b.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = static_cast<std::uint8_t>(b[2 * i]) | (static_cast<std::uint8_t>(b[2 * i + 1]) << 8);
        // A high surrogate followed by a low one is combined; for example, D83D then DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                char32_t lo =
                    static_cast<std::uint8_t>(b[2 * i + 2]) | (static_cast<std::uint8_t>(b[2 * i + 3]) << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    append_cp(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                }
            }
            // This skips a high surrogate that has no valid low partner, without emitting
            // anything.
            continue;
        }
        // A low surrogate with no high surrogate before it is skipped.
        if (u >= 0xDC00 && u <= 0xDFFF) continue;
        append_cp(out, u);
    }
}

}  // namespace

// Output starts with room for one byte per input byte; longer characters simply grow the string.
std::string decode_jet4_text(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    // Either two-byte order at the start counts as the compressed marker, and decoding then begins
    // at offset 2.
    bool marked = b.size() >= 2 &&
                  ((static_cast<std::uint8_t>(b[0]) == 0xFF && static_cast<std::uint8_t>(b[1]) == 0xFE) ||
                   (static_cast<std::uint8_t>(b[0]) == 0xFE && static_cast<std::uint8_t>(b[1]) == 0xFF));
    if (!marked) {
        // Most names and places are ASCII: take those units directly.
        std::size_t n = b.size() / 2;
        std::size_t i = 0;
        // The fast path copies units whose high byte is zero and whose low byte is 1 to 0x7F. It
        // stops at the first other unit, which also stops at an embedded NUL.
        for (; i < n; ++i) {
            auto lo = static_cast<std::uint8_t>(b[2 * i]);
            if (b[2 * i + 1] != 0 || lo >= 0x80 || lo == 0) break;
            out.push_back(static_cast<char>(lo));
        }
        // The rest, starting at the unit that stopped the fast path, goes through full UTF-16LE
        // decoding, including its surrogate handling.
        if (i < n) append_utf16le(out, b.substr(2 * i));
        return out;
    }
    // Compressed Unicode: one byte per character (its code point) until a zero byte, which switches
    // to two-byte little-endian units until the next zero byte at a unit boundary, and so on.
    bool compressed = true;
    std::size_t i = 2;
    while (i < b.size()) {
        auto c = static_cast<std::uint8_t>(b[i]);
        // A zero byte is consumed as a mode switch and produces no character. For example, FF FE
        // 41 42 00 3A 04 00 43 gives 'A', 'B', U+043A, 'C'.
        if (c == 0) {
            compressed = !compressed;
            ++i;
            continue;
        }
        if (compressed) {
            append_cp(out, c);
            ++i;
        } else {
            // In two-byte mode, a lone final byte ends decoding.
            if (i + 1 >= b.size()) break;
            append_utf16le(out, b.substr(i, 2));
            i += 2;
        }
    }
    return out;
}

// The whole buffer is first tested as UTF-8; only if that fails is it decoded byte by byte.
std::string decode_jet3_text(std::string_view b) {
    std::string raw(b);
    if (!core::codecs::first_invalid_utf8(raw)) {
        raw.erase(std::remove(raw.begin(), raw.end(), '\0'), raw.end());
        return raw;
    }
    std::string out;
    // Each byte of 0x80 or above becomes two or three UTF-8 bytes, so the output is sized at about
    // one and a half times the input.
    out.reserve(b.size() + b.size() / 2);
    for (char ch : b) {
        auto c = static_cast<std::uint8_t>(ch);
        if (c == 0) continue;
        // Below 0x80 and from 0xA0 up, Windows-1252 and Latin-1 give each byte its own value as
        // the code point, so no codec lookup is needed.
        if (c < 0x80 || c >= 0xA0) {
            core::utf8::append(out, c);
            continue;
        }
        std::string one(1, ch);
        auto d = core::codecs::decode(one, core::codecs::Codec::WINDOWS_1252);
        // When the codec cannot map one of the 0x80–0x9F bytes, the byte's own value is used as
        // its code point.
        if (d) {
            out += *d;
        } else {
            core::utf8::append(out, c);
        }
    }
    return out;
}

// 17 bytes: a sign byte, then four 32-bit parts, most significant first; `scale` decimal places.
std::string numeric_text(std::string_view b, int scale) {
    // 128-bit magnitude as four 32-bit limbs; repeated division by 10 gives the digits.
    std::uint32_t limbs[4];
    // This reads offsets 1, 5, 9 and 13, so a buffer shorter than 17 bytes throws Damaged here.
    // That also guarantees b[0] exists when the sign is read below.
    for (int i = 0; i < 4; ++i) limbs[i] = u32(b, 1 + 4 * static_cast<std::size_t>(i));
    std::string digits;
    while (limbs[0] || limbs[1] || limbs[2] || limbs[3]) {
        std::uint64_t rem = 0;
        for (auto& limb : limbs) {
            // The remainder is below 10, so shifting it into the high half of a 64-bit value
            // cannot overflow. This is long division from the most significant limb down.
            std::uint64_t cur = (rem << 32) | limb;
            limb = static_cast<std::uint32_t>(cur / 10);
            rem = cur % 10;
        }
        // Each division yields the lowest remaining digit, so digits are prepended.
        digits.insert(digits.begin(), static_cast<char>('0' + rem));
    }
    if (digits.empty()) digits = "0";
    if (scale > 0) {
        // Pad so small values keep their leading zero ("0.05", not "5").
        if (digits.size() <= static_cast<std::size_t>(scale))
            digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
        // For example, limbs 0,0,0,5 with scale 2 give "5". Padding makes it "005", and the point
        // goes in at size − scale, giving "0.05".
        digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
    }
    bool negative = (static_cast<std::uint8_t>(b[0]) & 0x80) != 0;
    // A magnitude of zero prints without a minus even when the sign byte says negative.
    bool zero = digits.find_first_not_of("0.") == std::string::npos;
    return (negative && !zero ? "-" : "") + digits;
}

}  // namespace detail

namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // The shift counts days from 0000-03-01, so each year ends with its leap day. An era is 400
    // years, or 146097 days. For example, z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10,
    // which is 1 January 1970.
    z += 719468;
    // This makes the division round down for negative day counts.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // This removes the leap days within the era so that dividing by 365 gives the year of the era,
    // from 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // In a March-based year, January and February belong to the next calendar year.
    if (m <= 2) ++y;
}

// Digits of |v| with thousands separators.
std::string grouped(unsigned long long v) {
    std::string digits = std::to_string(v);
    std::string out;
    int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        // A comma goes before each digit that has a multiple of three digits after it; 1234567
        // becomes "1,234,567".
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[static_cast<std::size_t>(i)];
    }
    return out;
}

// |amount| / 10^shift rounded half away from zero to `decimals` places, as "int" and "frac" parts.
void rounded(std::int64_t amount, int shift, int decimals, unsigned long long& whole,
             unsigned long long& frac) {
    // amount has `shift` implied decimals; reduce to `decimals`.
    unsigned long long a =
        amount < 0 ? 0ULL - static_cast<unsigned long long>(amount) : static_cast<unsigned long long>(amount);
    unsigned long long div = 1;
    // div is 10^(shift − decimals). It stays 1 when no digits are dropped, as in the percent case
    // where shift equals decimals.
    for (int i = decimals; i < shift; ++i) div *= 10;
    unsigned long long q = a / div;
    // Rounding works on the magnitude, so halves move away from zero. For example, 12350 at shift
    // 4 with 2 decimals gives q = 124, while 12345 gives 123.
    if ((a % div) * 2 >= div && div > 1) ++q;
    unsigned long long unit = 1;
    for (int i = 0; i < decimals; ++i) unit *= 10;
    whole = q / unit;
    frac = q % unit;
}

// The minus sign is applied only if something nonzero survives rounding; −400 at shift 4 with 1
// decimal prints "0.0".
std::string fixed_text(std::int64_t amount, int shift, int decimals, bool separators) {
    unsigned long long whole = 0, frac = 0;
    rounded(amount, shift, decimals, whole, frac);
    std::string out = separators ? grouped(whole) : std::to_string(whole);
    if (decimals > 0) {
        std::string f = std::to_string(frac);
        out += '.';
        // The fraction is left-padded to `decimals` digits: frac 5 with 2 decimals becomes "05".
        out += std::string(static_cast<std::size_t>(decimals) - f.size(), '0') + f;
    }
    if (amount < 0 && (whole != 0 || frac != 0)) out = "-" + out;
    return out;
}

}  // namespace

std::string format_date(double days) {
    // Day 0, which is 1899-12-30 00:00, is shown as an empty date rather than as a time.
    if (days == 0.0) return "(Empty Date)";
    if (!std::isfinite(days)) return "(Invalid Date)";
    // Access keeps dates before 1899 as negative day numbers whose fraction is still the (positive)
    // time of day: -1.25 is 29 December 1899, 06:00.
    double whole = std::trunc(days);
    double frac = std::fabs(days - whole);
    // A double holds the time of day to well under a millisecond only; round to milliseconds so
    // float noise does not show as microseconds.
    long long micros = std::llround(frac * 86400.0 * 1e3) * 1000;
    long long day_no = static_cast<long long>(whole);
    if (micros >= 86400LL * 1000000LL) {
        micros -= 86400LL * 1000000LL;
        day_no += days < 0 ? -1 : 1;
    }
    // 1899-12-30 is day -25569 from 1970-01-01.
    long long y = 0;
    unsigned m = 0, d = 0;
    // This guard keeps the day count small enough for civil_from_days. The year check then limits
    // output to the four-digit years the format prints.
    if (day_no < -700000 || day_no > 3000000) return "(Invalid Date)";
    civil_from_days(day_no - 25569, y, m, d);
    if (y < 1 || y > 9999) return "(Invalid Date)";
    long long secs = micros / 1000000;
    long long frac_us = micros % 1000000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, secs / 3600,
                  (secs / 60) % 60, secs % 60);
    std::string out(buf);
    if (frac_us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", frac_us);
        out += buf;
    }
    return out;
}

std::string money_plain(std::int64_t ten_thousandths) {
    std::string s = fixed_text(ten_thousandths, 4, 4, false);
    // Keep two decimals at least; drop trailing zeros beyond them.
    while (s.size() > 3 && s.back() == '0' && s[s.size() - 3] != '.') s.pop_back();
    return s;
}

std::string money_exact(std::int64_t ten_thousandths) {
    return fixed_text(ten_thousandths, 4, 4, false);
}

// Formats are matched by prefix. Anything unrecognised falls back to money_plain.
std::string format_money(std::int64_t amount, std::string_view format) {
    auto starts = [&](std::string_view p) { return format.substr(0, p.size()) == p; };
    const bool dollar = starts("$");
    const bool euro = starts("\xE2\x82\xAC");  // €
    const bool percent = starts("Percent");
    const bool general = starts("General Number");
    const bool scientific = starts("Scientific");
    const bool fixed = starts("Fixed") || starts("Standard");
    if (!(dollar || euro || percent || general || scientific || fixed)) return money_plain(amount);
    // Zero gets fixed strings so each format shows a canonical zero.
    if (amount == 0) {
        if (dollar) return "$0.00";
        if (euro)
            return "\xE2\x82\xAC"
                   "0.00";
        if (percent) return "0.00%";
        if (general) return "0";
        if (scientific) return "0.00E+00";
        return "0.00";
    }
    // Reading ten-thousandths as hundredths multiplies by 100: 5000, which is 0.5, prints as
    // "50.00%".
    if (percent) return fixed_text(amount, 2, 2, false) + "%";
    if (dollar || euro) {
        // The magnitude is formatted alone so the sign can go before the currency symbol: −125000
        // gives "-$12.50".
        std::string body = fixed_text(amount < 0 ? -amount : amount, 4, 2, true);
        return std::string(amount < 0 ? "-" : "") + (dollar ? "$" : "\xE2\x82\xAC") + body;
    }
    // General Number rounds to one decimal place with thousands separators.
    if (general) return fixed_text(amount, 4, 1, true);
    if (scientific) {
        char buf[64];
        // Scientific goes through a double and printf's exponent form, for example "1.25E+01".
        std::snprintf(buf, sizeof buf, "%.2E", static_cast<double>(amount) / 10000.0);
        return buf;
    }
    return fixed_text(amount, 4, 2, true);
}

std::string to_text(const Value& v) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        // Booleans print as "1" or "0", not as words.
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(float f) const {
            char buf[64];
            // to_chars with no precision gives the shortest text that reads back as the same
            // float.
            auto r = std::to_chars(buf, buf + sizeof buf, f);
            return std::string(buf, r.ptr);
        }
        std::string operator()(double d) const {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
        }
        std::string operator()(const Money& m) const { return format_money(m.ten_thousandths, m.format); }
        std::string operator()(const DateTime& d) const { return format_date(d.days); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Binary& b) const { return b.bytes; }
    };
    return std::visit(Visitor{}, v);
}

}  // namespace access_reader
