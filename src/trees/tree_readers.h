// trees/tree_readers.h — reading family-tree files into the normalised tree (trees/tree_types.h):
// GEDCOM (through the gedcom module), RootsMagic (.rmtree, .rmgc: SQLite, opened read-only) and
// Legacy Family Tree (.fdb: an Access database, through trees/access). Also the table of file
// types with their display labels, and the plain-words advice for files we recognise but cannot
// read (Family Tree Maker files, RootsMagic backups).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "trees/tree_types.h"

namespace tree_readers {

// A tree file that cannot be read; the message is for users and names the file or type.
class TreeReadError : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

struct FormatLabel {
    std::string_view extension;  // lower case, with the dot
    std::string_view label;
};
inline constexpr FormatLabel FORMAT_LABELS[] = {
    {".ged", "GEDCOM"},
    {".rmtree", "RootsMagic"},
    {".rmgc", "RootsMagic (4-7)"},
    {".fdb", "Legacy Family Tree"},
    {".ftm", "Family Tree Maker"},
    {".ftmb", "Family Tree Maker backup"},
    {".fbk", "Family Tree Maker backup"},
    {".ftw", "Family Tree Maker (older)"},
    {".rmbackup", "RootsMagic backup"},
};

inline constexpr std::string_view SUPPORTED_TREE_EXTENSIONS[] = {".fdb", ".ged", ".rmgc", ".rmtree"};

inline constexpr std::string_view FTM_EXPORT_ADVICE =
    "Family Tree Maker locks its own files, so they can't be read directly \u2014 this isn't something wrong "
    "with your file. In Family Tree Maker, use File \u2192 Export, choose GEDCOM (.ged), and open that file "
    "here instead.";

// The extension of a path, lower-cased, with its dot ("" when none).
std::string extension_of(const std::filesystem::path& path);
// The supported extensions plus every extension with advice (what a folder scan looks for).
std::vector<std::string> scannable_extensions();
// The label for the file's extension, or "family tree".
std::string format_label(const std::filesystem::path& path);
// The advice for a recognised but unreadable file, or "".
std::string import_advice(const std::filesystem::path& path);
// "Only family tree files can be imported: ...", preceded by the type's advice and a space.
std::string unsupported_message(const std::filesystem::path& path);

// Reads a .ged, .rmtree, .rmgc or .fdb file into the normalised tree. An extension with advice
// fails with that advice; any other with "Unsupported family-tree file type: {ext}". A file that
// cannot be read fails with a TreeReadError naming it and saying why.
NormalisedTree read_tree_file(const std::filesystem::path& path);

NormalisedTree read_gedcom_tree(const std::filesystem::path& path);
NormalisedTree read_rootsmagic(const std::filesystem::path& path);
NormalisedTree read_legacy(const std::filesystem::path& path);

// "8 Mar 1866", "Mar 1866", "1866"; "" without a year. A month outside 1-12 counts as none; the day
// shows only with a month.
std::string partial_date(std::optional<int> day, std::optional<int> month, std::optional<int> year);
// RootsMagic's stored date ("D.+18660308..+00000000..", "TAbout Easter") as display text.
std::string rootsmagic_date(std::string_view stored);
// Legacy's stored date ("501509181309111813", "...\\free text") as display text.
std::string legacy_date(std::string_view stored);

// Where a media file named by a tree file lives on this computer (absolute), or none. `hint` is
// the folder the program stored (possibly with its own tokens: RootsMagic's "*", "?", "~", Legacy's
// "[Family File Folder]"); `file_name` the file's name or path. `home` is the user's home folder
// (empty: none).
std::optional<std::string> resolve_media_path(const std::filesystem::path& tree_file, std::string_view hint,
                                              std::string_view file_name, const std::filesystem::path& home);
// The same with the home folder of the environment ($HOME).
std::optional<std::string> resolve_media_path(const std::filesystem::path& tree_file, std::string_view hint,
                                              std::string_view file_name);

}  // namespace tree_readers
