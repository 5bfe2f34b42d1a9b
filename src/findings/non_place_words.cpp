// findings/non_place_words.cpp — the never-a-place vocabulary, shared with the auditor jury.
#include "findings/non_place_words.h"

#include <unordered_set>

#include "agents/auditor_jury.h"

namespace verification {

bool is_non_place_word(std::string_view text) {
    static const std::unordered_set<std::string_view> words(agents::NON_PLACE_TOKENS.begin(),
                                                            agents::NON_PLACE_TOKENS.end());
    return words.count(text) > 0;
}

}  // namespace verification
