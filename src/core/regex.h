// core/regex.h — PCRE2 in UTF mode with JIT, compiled once. Never std::regex on user data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct RegexMatch {
    // groups[0] is the whole match; unmatched groups are std::nullopt.
    std::vector<std::optional<std::string_view>> groups;
    std::size_t start = 0;  // byte offsets of the whole match in the subject
    std::size_t end = 0;

    std::string_view operator[](std::size_t i) const {
        return i < groups.size() && groups[i] ? *groups[i] : std::string_view{};
    }
    bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
  public:
    enum Flags : unsigned {
        NONE = 0,
        ICASE = 1u << 0,      // Unicode case-insensitive
        MULTILINE = 1u << 1,  // ^ and $ at line breaks
        DOTALL = 1u << 2,     // . matches newlines
        EXTENDED = 1u << 3,   // whitespace and # comments in the pattern
    };

    // Compiles the pattern; throws core::InvalidArgument with PCRE2's message on a bad pattern.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Thread safe: match data is per call.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    bool matches(std::string_view subject) const { return search(subject).has_value(); }
    // Anchored at both ends.
    bool full_match(std::string_view subject) const;
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replaces every match by fn(match).
    std::string replace(std::string_view subject,
                        const std::function<std::string(const RegexMatch&)>& fn) const;
    // Replaces every match by a template in which $0..$9 name groups.
    std::string replace(std::string_view subject, std::string_view replacement) const;
    std::vector<std::string> split(std::string_view subject) const;

    const std::string& pattern() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace core
