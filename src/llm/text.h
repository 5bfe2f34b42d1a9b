// llm/text.h — what the gateway does to answer text: error-marker tests, the error-envelope test
// and code-fence stripping.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace llm {

// Lower-case substrings that mark a transient provider failure, in an error message or in a short
// text that arrived in place of an answer. The leading blanks of " 429:" and its kin matter.
inline constexpr std::array<std::string_view, 43> RETRYABLE_ERROR_MARKERS{"too busy",
                                                                          "service busy",
                                                                          "service unavailable",
                                                                          "temporarily unavailable",
                                                                          "overloaded",
                                                                          "resource exhausted",
                                                                          "resource_exhausted",
                                                                          "rate limit",
                                                                          "quota exceeded",
                                                                          "http 429",
                                                                          "status 429",
                                                                          "code: 429",
                                                                          " 429:",
                                                                          "http 500",
                                                                          "status 500",
                                                                          "code: 500",
                                                                          " 500:",
                                                                          "http 502",
                                                                          "status 502",
                                                                          "code: 502",
                                                                          " 502:",
                                                                          "http 503",
                                                                          "status 503",
                                                                          "code: 503",
                                                                          " 503:",
                                                                          "http 504",
                                                                          "status 504",
                                                                          "code: 504",
                                                                          " 504:",
                                                                          "internal server error",
                                                                          "bad gateway",
                                                                          "gateway timeout",
                                                                          "internal error",
                                                                          "deadline_exceeded",
                                                                          "deadline exceeded",
                                                                          "stream error",
                                                                          "stream interrupted",
                                                                          "connection reset",
                                                                          "connection closed",
                                                                          "remote end closed",
                                                                          "premature eof",
                                                                          "overloaded_error",
                                                                          "api_error"};

// Texts longer than this (in characters) are always real answers.
inline constexpr std::size_t ERROR_ENVELOPE_MAX_CHARS = 600;

// True when the lower-cased text contains any retryable error marker.
bool has_error_marker(std::string_view text);

// True when a returned text is a provider error that arrived in the answer's place: non-empty, at
// most ERROR_ENVELOPE_MAX_CHARS characters, and carrying an error marker.
bool is_error_envelope(std::string_view text);

// Removes at most one opening fence (a first line of optional white space, three backticks, an
// optional tag of letters, digits, "_" or "-", optional blanks) and one closing fence (a line break,
// three backticks and optional white space at the very end). Fences inside the text stay.
std::string strip_code_fences(std::string_view text);

// True when the text is empty or white space only.
bool is_blank(std::string_view text);

// True when haystack contains needle.
inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace llm
