// service/gedcom_upload.h — what the upload-session cache keeps of one uploaded GEDCOM: the parsed
// tree (shared read-only by later person-details requests), its individuals by pointer and totals.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "gedcom/gedcom_helper.h"

namespace service {

struct GedcomUpload {
    std::shared_ptr<const gedcom_helper::GedcomTree> tree;
    std::unordered_map<std::string, gedcom_helper::IndividualEntry> individuals;  // by pointer
    gedcom_helper::Totals totals;
};

}  // namespace service
