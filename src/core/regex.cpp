// core/regex.cpp — PCRE2 wrapper. Patterns compile once (with JIT where the platform has it);
// matching allocates its match data per call, so one Regex may be shared by many threads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include "core/errors.h"

namespace core {

namespace {

// One JIT stack per thread: big enough for the nested groups of real patterns, where PCRE2's
// 32 KiB default would fail with "JIT stack limit reached".
struct ThreadMatchContext {
    pcre2_match_context* ctx = nullptr;
    pcre2_jit_stack* stack = nullptr;
    ThreadMatchContext() {
        ctx = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (ctx != nullptr && stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~ThreadMatchContext() {
        if (ctx != nullptr) pcre2_match_context_free(ctx);
        if (stack != nullptr) pcre2_jit_stack_free(stack);
    }
    ThreadMatchContext(const ThreadMatchContext&) = delete;
    ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
};

pcre2_match_context* thread_context() {
    thread_local ThreadMatchContext tmc;
    return tmc.ctx;
}

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Length of the UTF-8 sequence starting with byte b (1 for anything that is not a lead byte).
std::size_t sequence_length(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

}  // namespace

struct Regex::Impl {
    std::string pattern;
    pcre2_code* code = nullptr;
    std::uint32_t groups = 0;  // capturing groups, not counting group 0

    ~Impl() {
        if (code != nullptr) pcre2_code_free(code);
    }

    // Runs one match; returns true and fills m on success. Throws on matching errors (such as a
    // resource limit), which mean the pattern cannot decide on this subject.
    bool match(std::string_view subject, std::size_t start, std::uint32_t options, RegexMatch& m) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        if (md == nullptr) throw std::bad_alloc();
        struct Free {
            pcre2_match_data* p;
            ~Free() { pcre2_match_data_free(p); }
        } guard{md};
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                   options, md, thread_context());
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) throw std::runtime_error("regular expression match failed: " + error_text(rc));
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        m.groups.assign(groups + 1, std::nullopt);
        const std::uint32_t pairs = pcre2_get_ovector_count(md);
        for (std::uint32_t i = 0; i <= groups && i < pairs; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) continue;
            m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
        }
        m.start = ov[0];
        m.end = ov[1];
        return true;
    }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(pattern);
    // MATCH_INVALID_UTF: subjects with broken bytes are matched safely instead of being refused.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & ICASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & EXTENDED) options |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                &offset, nullptr);
    if (impl_->code == nullptr) {
        throw InvalidArgument("invalid regular expression \"" + impl_->pattern + "\": " + error_text(err) +
                              " at offset " + std::to_string(offset));
    }
    // JIT is an optimisation: when unavailable the interpreter runs the same pattern.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const {
    return impl_->pattern;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    RegexMatch m;
    if (!impl_->match(subject, start, 0, m)) return std::nullopt;
    return m;
}

bool Regex::full_match(std::string_view subject) const {
    RegexMatch m;
    return impl_->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size()) {
        RegexMatch m;
        // After an empty match, first look for a non-empty match at the same spot; failing that,
        // step over one code point so the scan always moves on.
        const std::uint32_t options = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        if (!impl_->match(subject, pos, options, m)) {
            if (!after_empty) break;
            after_empty = false;
            if (pos >= subject.size()) break;
            pos += sequence_length(static_cast<unsigned char>(subject[pos]));
            if (pos > subject.size()) pos = subject.size();
            continue;
        }
        after_empty = m.start == m.end;
        pos = m.end;
        out.push_back(std::move(m));
    }
    return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& fn) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.start - last));
        out.append(fn(m));
        last = m.end;
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
    return replace(subject, [replacement](const RegexMatch& m) {
        std::string r;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            if (c == '$' && i + 1 < replacement.size()) {
                const char d = replacement[i + 1];
                if (d >= '0' && d <= '9') {
                    r.append(m[static_cast<std::size_t>(d - '0')]);
                    ++i;
                    continue;
                }
                if (d == '$') {
                    r.push_back('$');
                    ++i;
                    continue;
                }
            }
            r.push_back(c);
        }
        return r;
    });
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.emplace_back(subject.substr(last, m.start - last));
        last = m.end;
    }
    out.emplace_back(subject.substr(last));
    return out;
}

}  // namespace core
