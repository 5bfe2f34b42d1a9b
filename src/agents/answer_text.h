// agents/answer_text.h — reading structured data out of what a model actually wrote.
//
// Models asked for "only a JSON object" still wrap it in code fences, put a sentence in front of
// it, leave a comma before the closing brace or type typographic quotes. These helpers find the
// object the model meant, and give nothing rather than a guess when there is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace agents {

// The first JSON object in the text that parses, after removing code fences, skipping prose
// before and after it, dropping trailing commas and, failing that, straightening typographic
// quotes. Nothing when the text holds no readable object.
std::optional<core::Json> read_json_object(std::string_view answer);

// Drops every comma that is followed (after white space) by "}" or "]", outside JSON strings.
std::string remove_trailing_commas(std::string_view json_text);

// Replaces typographic double quotes (U+201C, U+201D, U+201E, U+201F, U+2033) by '"' and single
// ones (U+2018, U+2019, U+201A, U+201B) by '\''.
std::string straighten_quotes(std::string_view text);

// The byte offset of the "}" closing the object that opens at `open` (a "{"), skipping braces
// inside strings; nothing when it is never closed.
std::optional<std::size_t> matching_brace(std::string_view text, std::size_t open);

}  // namespace agents
