// trees/tree_json.cpp — JSON of the tree database's rows.
#include "trees/tree_json.h"

#include <nlohmann/json.hpp>

namespace genealogy_db {

namespace {

// Turns an optional into its value's JSON, or into JSON null when it is empty, so the key is
// always present.
template <class T>
core::Json or_null(const std::optional<T>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// A birth or death detail becomes {"date", "place"} with both strings as stored, which may be
// empty, or null when there is no detail.
core::Json detail_or_null(const std::optional<LifeDetail>& d) {
    if (!d) return nullptr;
    return {{"date", d->date}, {"place", d->place}};
}

}  // namespace

// These seven count keys are the base object that the ImportStats and RefreshStats forms extend,
// so renaming one here renames it in all three.
core::Json to_json(const TreeStats& s) {
    return {
        {"individuals", s.individuals}, {"families", s.families}, {"events", s.events},    {"notes", s.notes},
        {"sources", s.sources},         {"media", s.media},       {"analyses", s.analyses}};
}

core::Json to_json(const ImportStats& s) {
    // The cast selects the TreeStats overload; called with the ImportStats itself, overload
    // resolution would pick this very function again.
    core::Json j = to_json(static_cast<const TreeStats&>(s));
    j["duplicates_skipped"] = s.duplicates_skipped;
    j["dangling_links"] = s.dangling_links;
    // The problems are written as a JSON array of the stored problem list, which import caps at
    // MAX_PROBLEMS entries.
    j["problems"] = s.problems;
    return j;
}

core::Json to_json(const RefreshStats& s) {
    // The cast is needed for the same reason as above. The carry-over counts are added as further
    // keys, so a refresh reports every import key as well.
    core::Json j = to_json(static_cast<const ImportStats&>(s));
    j["analyses_kept"] = s.analyses_kept;
    j["analyses_unlinked"] = s.analyses_unlinked;
    j["helpers_kept"] = s.helpers_kept;
    j["helpers_unlinked"] = s.helpers_unlinked;
    j["dismissals_kept"] = s.dismissals_kept;
    j["dismissals_dropped"] = s.dismissals_dropped;
    j["bookmarks_kept"] = s.bookmarks_kept;
    j["bookmarks_dropped"] = s.bookmarks_dropped;
    j["excluded_targets_dropped"] = s.excluded_targets_dropped;
    j["hidden_media_kept"] = s.hidden_media_kept;
    j["hidden_media_dropped"] = s.hidden_media_dropped;
    j["home_person_kept"] = s.home_person_kept;
    j["lds_setting_kept"] = s.lds_setting_kept;
    j["people_unconfirmed"] = s.people_unconfirmed;
    return j;
}

// Every field goes out as stored, with no null mapping, so an unknown source still has all five
// keys.
core::Json to_json(const SourceStatus& s) {
    return {{"known", s.known},
            {"changed", s.changed},
            {"missing", s.missing},
            {"path", s.path},
            {"changed_at", s.changed_at}};
}

// All four fields are plain values, never null.
core::Json to_json(const PersonRef& r) {
    return {{"id", r.id}, {"name", r.name}, {"lifespan", r.lifespan}, {"birth_place", r.birth_place}};
}

// The same shape as a PersonRef, except that sex replaces birth_place.
core::Json to_json(const Card& c) {
    return {{"id", c.id}, {"name", c.name}, {"lifespan", c.lifespan}, {"sex", c.sex}};
}

// Only birth_year can be null, when the search found no year in the birth date. The dates and
// place are empty strings when there is no event.
core::Json to_json(const SearchRow& r) {
    return {{"id", r.id},
            {"xref", r.xref},
            {"name", r.name},
            {"given", r.given},
            {"surname", r.surname},
            {"lifespan", r.lifespan},
            {"rin", r.rin},
            {"birth_year", or_null(r.birth_year)},
            {"birth_place", r.birth_place},
            {"birth_date", r.birth_date},
            {"death_date", r.death_date}};
}

core::Json to_json(const PlaceCount& p) {
    return {{"place", p.place}, {"count", p.count}};
}

core::Json to_json(const DecadeCount& d) {
    return {{"decade", d.decade}, {"label", d.label}, {"count", d.count}};
}

// Nests the person's names, events, parents, families, analyses and helper runs. Nested people
// (parents, spouses and children) use the PersonRef form.
core::Json to_json(const PersonRecord& p) {
    core::Json names = core::Json::array();
    // The name fields are plain strings, so a missing given name or nickname appears as an empty
    // string, never null.
    for (const auto& n : p.names)
        names.push_back({{"name_display", n.name_display},
                         {"given", n.given},
                         {"surname", n.surname},
                         {"nickname", n.nickname},
                         {"is_primary", n.is_primary}});
    core::Json events = core::Json::array();
    // The event fields other than tag are written as null when the database column was NULL.
    for (const auto& e : p.events)
        events.push_back({{"tag", e.tag},
                          {"descriptor", or_null(e.descriptor)},
                          {"value", or_null(e.value)},
                          {"date_original", or_null(e.date_original)},
                          {"place_name", or_null(e.place_name)}});
    core::Json families = core::Json::array();
    // The spouse is null for a family whose other partner is not recorded.
    for (const auto& f : p.families)
        families.push_back({{"spouse", f.spouse ? to_json(*f.spouse) : core::Json(nullptr)},
                            {"marriage_date", or_null(f.marriage_date)},
                            {"marriage_place", or_null(f.marriage_place)},
                            {"children", to_json_list(f.children)}});
    core::Json analyses = core::Json::array();
    // completed_at is null until an analysis completes. plan_progress is written as the object
    // already parsed from the stored JSON.
    for (const auto& a : p.analyses)
        analyses.push_back({{"id", a.id},
                            {"analysis_type", a.analysis_type},
                            {"status", a.status},
                            {"run_id", a.run_id},
                            {"summary", a.summary},
                            {"created_at", a.created_at},
                            {"completed_at", or_null(a.completed_at)},
                            {"work_status", a.work_status},
                            {"ai_option", a.ai_option},
                            {"user_input", a.user_input},
                            {"plan_progress", a.plan_progress}});
    core::Json helpers = core::Json::array();
    // media_id and library_id are null when the helper run was not about a tree media item or a
    // library file.
    for (const auto& h : p.helper_runs)
        helpers.push_back({{"id", h.id},
                           {"tool_id", h.tool_id},
                           {"title", h.title},
                           {"created_at", h.created_at},
                           {"media_id", or_null(h.media_id)},
                           {"library_id", or_null(h.library_id)}});
    // sex is null when the individual row has no value; notes is the list of non-blank note texts.
    return {{"id", p.id},
            {"xref_id", p.xref_id},
            {"sex", or_null(p.sex)},
            {"name", p.name},
            {"lifespan", p.lifespan},
            {"names", names},
            {"events", events},
            {"parents", to_json_list(p.parents)},
            {"families", families},
            {"notes", p.notes},
            {"citation_count", p.citation_count},
            {"analyses", analyses},
            {"helper_runs", helpers}};
}

core::Json to_json(const PedigreeNode& n) {
    // The father and mother are serialized by this same function, so the object nests as deep as
    // get_pedigree built it, at most six levels.
    return {{"id", n.id},
            {"name", n.name},
            {"lifespan", n.lifespan},
            {"sex", n.sex},
            {"analyzed", n.analyzed},
            {"has_image", n.has_image},
            {"has_document", n.has_document},
            {"has_helper", n.has_helper},
            {"birth", detail_or_null(n.birth)},
            {"death", detail_or_null(n.death)},
            {"father", n.father ? to_json(*n.father) : core::Json(nullptr)},
            {"mother", n.mother ? to_json(*n.mother) : core::Json(nullptr)}};
}

core::Json to_json(const Relatives& r) {
    core::Json families = core::Json::array();
    // Each family carries its own spouse and children, alongside the deduplicated spouses and
    // children lists.
    for (const auto& f : r.families)
        families.push_back({{"family_id", f.family_id},
                            {"spouse", f.spouse ? to_json(*f.spouse) : core::Json(nullptr)},
                            {"children", to_json_list(f.children)}});
    // The flat lists and the per-family lists use the Card form.
    return {
        {"spouses", to_json_list(r.spouses)}, {"children", to_json_list(r.children)}, {"families", families}};
}

core::Json to_json(const AnalyzedPerson& p) {
    return {{"id", p.id},
            {"name", p.name},
            {"given", p.given},
            {"surname", p.surname},
            {"lifespan", p.lifespan},
            {"sex", p.sex},
            {"analysis_count", p.analysis_count},
            {"helper_count", p.helper_count},
            {"action_count", p.action_count},
            {"last_analysis_at", p.last_analysis_at},
            {"last_analysis_type", p.last_analysis_type},
            {"work_statuses", p.work_statuses},
            {"work_status", p.work_status}};
}

core::Json to_json(const MediaItem& m) {
    core::Json owners = core::Json::array();
    // Each owner carries its type ("INDI" or "FAM"), its id and its display name; a family's name
    // is its partners joined with " & ".
    for (const auto& o : m.owners) owners.push_back({{"type", o.type}, {"id", o.id}, {"name", o.name}});
    return {{"id", m.id},
            {"file", m.file},
            {"format", m.format},
            {"title", m.title},
            {"original_path", m.original_path},
            {"exists", m.exists},
            {"kind", m.kind},
            {"owners", owners}};
}

core::Json to_json(const FamilyData& f) {
    // comprehensive_data is copied as is.
    return {{"name", f.name}, {"comprehensive_data", f.comprehensive_data}};
}

core::Json to_json(const LdsSetting& s) {
    // is_set tells an explicit choice apart from the default, since enabled is false in both cases
    // when nothing is stored.
    return {{"enabled", s.enabled}, {"is_set", s.is_set}};
}

core::Json to_json(const AnalysisRecord& a) {
    // The person (ind_id), completed_at and last_viewed_at can be null. result, params and
    // plan_progress are copied as is.
    return {{"id", a.id},
            {"ind_id", or_null(a.ind_id)},
            {"analysis_type", a.analysis_type},
            {"status", a.status},
            {"run_id", a.run_id},
            {"summary", a.summary},
            {"created_at", a.created_at},
            {"completed_at", or_null(a.completed_at)},
            {"last_viewed_at", or_null(a.last_viewed_at)},
            {"work_status", a.work_status},
            {"result", a.result},
            {"params", a.params},
            {"plan_progress", a.plan_progress}};
}

core::Json to_json(const RecentAnalysis& a) {
    // ind_id is the only field written as null; last_viewed_at here is written as stored.
    return {{"id", a.id},
            {"ind_id", or_null(a.ind_id)},
            {"person", a.person},
            {"lifespan", a.lifespan},
            {"analysis_type", a.analysis_type},
            {"status", a.status},
            {"created_at", a.created_at},
            {"summary", a.summary},
            {"last_viewed_at", a.last_viewed_at},
            {"ai_option", a.ai_option},
            {"user_input", a.user_input},
            {"plan_progress", a.plan_progress}};
}

core::Json to_json(const HelperRun& h, bool with_body) {
    core::Json j = {{"id", h.id},
                    {"tool_id", h.tool_id},
                    {"title", h.title},
                    {"created_at", h.created_at},
                    {"ind_id", or_null(h.ind_id)},
                    {"media_id", or_null(h.media_id)},
                    {"library_id", or_null(h.library_id)},
                    {"person_name", h.person_name}};
    // Without the body only the list fields are written; the three body keys are then absent
    // rather than null.
    if (with_body) {
        j["inputs"] = h.inputs;
        j["result_text"] = h.result_text;
        j["render_html"] = h.render_html;
    }
    return j;
}

}  // namespace genealogy_db
