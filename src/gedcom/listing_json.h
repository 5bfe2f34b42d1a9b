// gedcom/listing_json.h — the JSON of a listing (the person picker's data), written with the
// streaming writer: one pass over the entries, no value tree. The upload answer and
// `quillon gedcom list --json` share it.
#pragma once

#include "core/json_writer.h"
#include "gedcom/gedcom_helper.h"

namespace gedcom_helper {

// Writes, into the object open in `w`: `individuals` (pointer, id_number, name, birth_date,
// father_pointer, mother_pointer per entry), `totals` (person_count, family_count),
// `max_individuals`, `processed_count` (entries kept), `processed_family_count` (families of the
// people kept), `file_person_count` (individuals the file holds), `truncated` (the file holds more
// than were kept) and `warnings` (texts for the user).
// With `entry_per_line`, each entry starts a new line.
void write_listing_fields(core::JsonWriter& w, const Listing& listing, const Totals& totals,
                          bool entry_per_line = false);

}  // namespace gedcom_helper
