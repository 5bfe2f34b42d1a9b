// findings/auto_link.h — linking the known repositories that task cards name without a link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "findings/known_repositories.h"

namespace link_tester {

inline constexpr const char* AUTO_LINK_CLASS =
    "text-indigo-400 hover:text-indigo-300 underline font-semibold transition-colors duration-200";

// The anchor written for an entry (address and label HTML-escaped).
std::string repository_anchor(const AutoLink& entry);

// In every element marked data-task-field="repository", and in every list item (or, without list
// items, the whole body) of an element marked data-task-field="steps": the first known repository
// named as a whole word in the text (not inside a tag) becomes a link, unless the body already has
// a link or says there is none. Only texts holding "data-task-field" are looked at.
std::string auto_link_known_repositories(std::string_view html);
std::string auto_link_known_repositories(std::string_view html, const std::vector<AutoLink>& table);

}  // namespace link_tester
