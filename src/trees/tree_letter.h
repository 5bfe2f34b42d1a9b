// trees/tree_letter.h — the English records-request letter to an archive or registry, assembled
// locally from the fields the interface sends (nothing leaves the computer). The letter states
// the facts it is given verbatim and never adds a record type, place or jurisdiction of its own.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace genealogy_db {

// The letter for a request object (every field optional): `request` (what is asked for), `facts`
// (a list of {label, value, items} or one plain text), `note`, `sender` (signature lines) and
// `assumptions` (caveats). Fields of the wrong type count as absent. Lines are joined with line
// feeds; there is no final line feed.
std::string records_request_letter(const core::Json& request);

// A request about one person of a tree, for the command line: `request` as given (empty = the
// letter's default), and facts taken verbatim from the tree — the name, the birth and death as
// recorded (date and place), the parents and the spouses — with a caveat for each approximate
// date. Throws PersonNotFound for a person the tree does not hold.
core::Json person_letter_request(const std::string& db_path, std::int64_t person_id,
                                 const std::string& request);

}  // namespace genealogy_db
