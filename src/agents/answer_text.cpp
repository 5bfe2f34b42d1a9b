// agents/answer_text.cpp — tolerant reading of JSON objects in model answers.
#include "agents/answer_text.h"

#include <nlohmann/json.hpp>

#include "llm/text.h"

namespace agents {

namespace {

// How many "{" positions are tried before giving up: an answer is prose with one object in it,
// not a document to search exhaustively.
constexpr int MAX_OBJECT_STARTS = 64;

// Gives a value only when the whole text parses to a JSON object; arrays, scalars and parse
// failures all give nothing, so the caller can move on to its next candidate.
std::optional<core::Json> parse_object(const std::string& text) {
    core::Json value = core::parse_json_or_discarded(text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// The content of the first fenced block ("```json ... ```"), or the text itself when it has none.
std::string_view fenced_content(std::string_view text) {
    // The opening fence's info string (such as "json") is skipped up to a line break or the first
    // "{" or "[", so "```json{...}```" still yields the object; an unclosed fence yields
    // everything after it.
    const std::size_t open = text.find("```");
    if (open == std::string_view::npos) return text;
    std::size_t start = open + 3;
    while (start < text.size() && text[start] != '\n' && text[start] != '{' && text[start] != '[') ++start;
    const std::size_t close = text.find("```", start);
    if (close == std::string_view::npos) return text.substr(start);
    return text.substr(start, close - start);
}

std::optional<core::Json> first_object(const std::string& text) {
    // Each "{" is a candidate start, tried left to right, nested ones included: in `see {x} then
    // {"a":1}` the first candidate fails to parse and the second succeeds. A start whose braces
    // never balance is skipped but still counts toward MAX_OBJECT_STARTS.
    int tried = 0;
    for (std::size_t open = text.find('{'); open != std::string::npos && tried < MAX_OBJECT_STARTS;
         open = text.find('{', open + 1), ++tried) {
        const auto close = matching_brace(text, open);
        if (!close) continue;
        const std::string candidate = text.substr(open, *close - open + 1);
        if (auto obj = parse_object(candidate)) return obj;
        // The trailing-comma repair runs only on a candidate that failed as written, so a valid
        // object is never rewritten.
        if (auto obj = parse_object(remove_trailing_commas(candidate))) return obj;
    }
    return std::nullopt;
}

}  // namespace

// Depth counts only braces outside strings; brackets are not counted. Inside a string a backslash
// skips the next character, so an escaped quote does not end the string. The first brace counted
// must be the "{" at `open`, or the depth never returns to zero as intended.
std::optional<std::size_t> matching_brace(std::string_view text, std::size_t open) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::nullopt;
}

std::string remove_trailing_commas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // String bytes are copied unchanged; an escape is copied as a pair so a backslash-quote
        // does not end the string.
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < s.size()) {
                out += s[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        // The comma is dropped when the next non-blank byte closes an object or array: "[1, 2,\n]"
        // becomes "[1, 2\n]". A comma at the very end of the input is kept.
        if (c == ',') {
            std::size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
            if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
        }
        out += c;
    }
    return out;
}

std::string straighten_quotes(std::string_view text) {
    struct Swap {
        std::string_view from;
        char to;
    };
    static constexpr Swap swaps[] = {
        {"\xE2\x80\x9C", '"'},  {"\xE2\x80\x9D", '"'},  {"\xE2\x80\x9E", '"'},
        {"\xE2\x80\x9F", '"'},  {"\xE2\x80\xB3", '"'},  {"\xE2\x80\x98", '\''},
        {"\xE2\x80\x99", '\''}, {"\xE2\x80\x9A", '\''}, {"\xE2\x80\x9B", '\''},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool swapped = false;
        // Only positions holding byte 0xE2 are compared against the table; every other byte is
        // copied one at a time.
        if (static_cast<unsigned char>(text[i]) == 0xE2) {
            for (const Swap& s : swaps) {
                if (text.substr(i, s.from.size()) == s.from) {
                    out += s.to;
                    i += s.from.size();
                    swapped = true;
                    break;
                }
            }
        }
        if (!swapped) out += text[i++];
    }
    return out;
}

std::optional<core::Json> read_json_object(std::string_view answer) {
    const std::string text = llm::strip_code_fences(answer);
    // When the text holds no fence, `fenced` is the whole text, which the break at the end of the
    // loop relies on.
    const std::string fenced(fenced_content(text));
    for (const std::string* body : {&fenced, &text}) {
        if (auto obj = first_object(*body)) return obj;
        // Typographic quotes last: straightening them also breaks quotes a model used inside a string.
        const std::string straight = straighten_quotes(*body);
        // Straightening is skipped when it changed nothing, since the search would only repeat the
        // one just made.
        if (straight != *body) {
            if (auto obj = first_object(straight)) return obj;
        }
        // A view equal in size to its source is the source, so the second pass over the whole text
        // would repeat the first.
        if (fenced.size() == text.size()) break;
    }
    return std::nullopt;
}

}  // namespace agents
