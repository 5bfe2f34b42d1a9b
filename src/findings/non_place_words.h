// findings/non_place_words.h — words and phrases of the pipeline's own vocabulary that are never
// place names (section titles, roles, events, weekdays, months). Place candidates made only of
// them are not looked up.
#pragma once

#include <string_view>

namespace verification {

// `text` lower-case: true when it is one of the words.
bool is_non_place_word(std::string_view text);

}  // namespace verification
