// trees/tree_types.h — the normalised family tree: what every tree-file reader returns (GEDCOM,
// RootsMagic, Legacy Family Tree) and what the tree-database import, refresh, health checks and the
// desktop data API build on. Include this (or trees/tree_readers.h, which reads files into it).
//
// Persons, families and media keep the numbers the source program gave them (a RootsMagic person
// id, a Legacy record number), so a later refresh of the same file can match them again. Legacy has
// no stable media numbers: its media are numbered 1, 2, ... in the order first met.
//
// Text is UTF-8 exactly as the file holds it (trimmed); an absent text is std::nullopt, never "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tree_readers {

using OptText = std::optional<std::string>;

struct TreeName {
    OptText given, surname, prefix, suffix, nickname;
    bool primary = false;
};

struct TreeEvent {
    std::string tag = "EVEN";  // GEDCOM tag; "EVEN" for custom facts
    OptText descriptor;        // the fact's name ("Birth", "Graduation"), or none
    std::string date;          // display text ("8 Mar 1866", "about 1850"), empty when none
    OptText place, value, cause;
};

struct TreePerson {
    std::int64_t pid = 0;   // the program's own person number
    std::string sex = "U";  // "M", "F" or "U"
    OptText note;
    std::vector<TreeName> names;
    std::vector<TreeEvent> events;
};

struct ChildLink {
    std::int64_t pid = 0;
    std::int64_t order = 0;  // sort order as the program keeps it (0 when it keeps none)
};

struct TreeFamily {
    std::int64_t fid = 0;
    std::optional<std::int64_t> husb, wife;  // known persons only
    std::vector<ChildLink> children;         // in order
    std::vector<TreeEvent> events;
    OptText note;
};

struct MediaLink {
    std::string owner_type;  // "INDI" or "FAM"
    std::int64_t owner_id = 0;
    bool operator==(const MediaLink&) const = default;
};

struct TreeMedia {
    std::int64_t mid = 0;
    std::string file_original;  // the path as the program stored it
    OptText file_resolved;      // an existing file on this computer (absolute), or none
    OptText format;             // file extension, lower case, without the dot
    OptText title, description;
    std::vector<MediaLink> links;  // distinct
};

struct NormalisedTree {
    std::string source_file;  // the tree file's name
    std::vector<TreePerson> people;
    std::vector<TreeFamily> families;
    std::vector<TreeMedia> media;
    // Things the reader met and worked around (a table it could not read, links to unknown
    // people dropped), worded for users, in the order met.
    std::vector<std::string> problems;

    std::size_t event_count() const {
        std::size_t n = 0;
        for (const auto& p : people) n += p.events.size();
        for (const auto& f : families) n += f.events.size();
        return n;
    }
};

}  // namespace tree_readers
