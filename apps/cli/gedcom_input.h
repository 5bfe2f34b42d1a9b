// Reading a GEDCOM file named on the command line: the checks an upload passes (first bytes, at
// least one individual), worded for a file on this machine rather than an upload.
#pragma once

#include <string>

#include "gedcom/gedcom_helper.h"

namespace cli {

// Loads and lists the file. Throws std::runtime_error with a sentence about the file when it is
// missing, a folder, empty, not a GEDCOM (its first bytes shown as printable text) or holds no
// individual; other load failures propagate with the reader's message.
gedcom_helper::Listing read_gedcom_listing(const std::string& path);

}  // namespace cli
