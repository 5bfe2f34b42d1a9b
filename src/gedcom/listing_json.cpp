/*
 * Streams a Listing and its Totals as JSON fields in one pass: the entry array, the totals object,
 * the cap and the counts, the truncated flag and the warning texts. It opens and closes no
 * enclosing object, so the caller must have one open in `w` and close it afterwards.
 */
#include "gedcom/listing_json.h"

namespace gedcom_helper {

void write_listing_fields(core::JsonWriter& w, const Listing& listing, const Totals& totals,
                          bool entry_per_line) {
    w.key("individuals").begin_array();
    for (const IndividualEntry& e : listing.individuals) {
        if (entry_per_line) w.line_break();
        w.begin_object()
            .field("pointer", e.pointer)
            .field("id_number", e.id_number)
            .field("name", e.name)
            .field("birth_date", e.birth_date)
            .field("father_pointer", e.father_pointer)
            .field("mother_pointer", e.mother_pointer)
            .end_object();
    }
    // The closing bracket gets its own line only after at least one entry, so an empty listing
    // stays "[]".
    if (entry_per_line && !listing.individuals.empty()) w.line_break();
    w.end_array();
    if (entry_per_line) w.line_break();
    w.key("totals")
        .begin_object()
        .field("person_count", totals.person_count)
        .field("family_count", totals.family_count)
        .end_object();
    w.field("max_individuals", listing.max_individuals)
        .field("processed_count", listing.individuals.size())
        .field("processed_family_count", listing.processed_families)
        .field("file_person_count", listing.file_individuals)
        .field("truncated", listing.truncated());
    w.key("warnings").begin_array();
    for (const std::string& text : listing.warnings) w.value(text);
    w.end_array();
}

}  // namespace gedcom_helper
