// The file library: stored names and kinds, the size cap, one row and one file per digest, links
// kept across a re-import that renumbers people, renaming and deleting trees, the download-name
// header, and the path rules for serving files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "trees/file_library.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

// Counts the entries directly inside dir and returns 0 when the directory does not exist yet, so
// checks made before the first successful save, which creates the library folder, still read as
// empty.
std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Calls fn and turns a thrown LibraryError into its status code, or returns 0 when fn finishes
// normally; any other exception type passes through and fails the test.
template <class Fn>
int status_of(Fn fn) {
    try {
        fn();
    } catch (const LibraryError& e) {
        return e.status();
    }
    return 0;
}

TEST(FileLibrary, NamesAndKinds) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string original, stored;
    };
    // Each stored name is the first 16 characters of the digest, an underscore, then the last path
    // component of the original. A run of characters outside the kept set becomes one underscore:
    // "a\r\n\"b;.jpg" gives "a_b_.jpg". Letters such as Ö and Å are kept. An empty name becomes
    // "file", and a long name is cut to 120 characters, which drops its extension here.
    for (const auto& c :
         std::vector<Case>{{"Birth cert (1).pdf", "0123456789abcdef_Birth cert _1_.pdf"},
                           {"C:\\scans\\../x/Ölmä-Ågren.jpg", "0123456789abcdef_Ölmä-Ågren.jpg"},
                           {"a\r\n\"b;.jpg", "0123456789abcdef_a_b_.jpg"},
                           {"???", "0123456789abcdef__"},
                           {"", "0123456789abcdef_file"},
                           {std::string(130, 'x') + ".pdf", "0123456789abcdef_" + std::string(120, 'x')}}) {
        EXPECT_EQ(library_stored_name(hex, c.original), c.stored) << c.original;
    }
    // The kind is image when either the extension (in any case) or the media type marks an image.
    // The .heic file is an image despite its octet-stream type, and .bin is an image because of
    // image/png; anything else, including a name without an extension, is a document.
    EXPECT_EQ(library_kind("scan.JPG", ""), "image");
    EXPECT_EQ(library_kind("scan.heic", "application/octet-stream"), "image");
    EXPECT_EQ(library_kind("scan.bin", "image/png"), "image");
    EXPECT_EQ(library_kind("letter.pdf", "application/pdf"), "document");
    EXPECT_EQ(library_kind("noext", ""), "document");
}

TEST(FileLibrary, SavingOncePerDigestWithinTheCap) {
    core::TempDir dir("file-library-test");
    const std::string store = dir.file("local_data.sqlite3");
    const fs::path lib = dir.path() / "library";

    // Empty content is refused with 422 before the size check is reached.
    EXPECT_EQ(status_of([&] { save_library_file(store, lib, "", "empty.txt", "text/plain"); }), 422);
    std::string big(LIBRARY_MAX_BYTES + 1, 'a');
    // One byte over LIBRARY_MAX_BYTES is refused with 413.
    EXPECT_EQ(status_of([&] { save_library_file(store, lib, big, "big.pdf", "application/pdf"); }), 413);
    EXPECT_EQ(files_in(lib), 0u);  // a refused file leaves nothing behind
    // Dropping that byte leaves exactly LIBRARY_MAX_BYTES, which is accepted, so the cap is
    // inclusive.
    big.pop_back();
    SavedFile cap = save_library_file(store, lib, big, "big.pdf", "application/pdf");
    EXPECT_FALSE(cap.existed);
    EXPECT_EQ(cap.item.size_bytes, static_cast<std::int64_t>(LIBRARY_MAX_BYTES));
    // Releases the cap-sized buffer, since it is not needed again in this test.
    big.clear();
    big.shrink_to_fit();

    // The note is stored trimmed. The stored file name starts with the first 16 characters of the
    // content's own SHA-256.
    SavedFile first =
        save_library_file(store, lib, "photo bytes", "Birth cert (1).jpg", "image/jpeg", " my note ");
    EXPECT_FALSE(first.existed);
    EXPECT_EQ(first.item.kind, "image");
    EXPECT_EQ(first.item.note, "my note");
    EXPECT_EQ(first.item.file_name, first.item.sha256.substr(0, 16) + "_Birth cert _1_.jpg");
    // created_at is written as UTC text ending in 'Z'.
    EXPECT_EQ(first.item.created_at.back(), 'Z');
    // The same bytes again, even under another name: the first item, no new row, no new file.
    SavedFile again = save_library_file(store, lib, "photo bytes", "copy.jpg", "image/jpeg", "other note");
    EXPECT_TRUE(again.existed);
    EXPECT_EQ(again.item.id, first.item.id);
    EXPECT_EQ(again.item.note, "my note");
    // Two items: the cap-sized PDF and the photo. The duplicate save added neither a row nor a
    // file.
    EXPECT_EQ(list_library_items(store).size(), 2u);
    EXPECT_EQ(files_in(lib), 2u);
    EXPECT_EQ(list_library_items(store, "image").size(), 1u);
    EXPECT_EQ(list_library_items(store, "document").size(), 1u);

    // The served media type comes from the stored item. The header keeps the original name as
    // given, not the sanitised stored name, with spaces and parentheses percent-encoded in the
    // filename* form.
    ServedFile served = library_file(store, lib, first.item.id);
    EXPECT_EQ(served.content_type, "image/jpeg");
    EXPECT_EQ(core::read_file(served.path), "photo bytes");
    EXPECT_EQ(served.content_disposition,
              "attachment; filename=\"Birth cert (1).jpg\"; filename*=UTF-8''Birth%20cert%20%281%29.jpg");
    // A row whose file has vanished from disk is served as 404, not as a path to a missing file.
    fs::remove(lib / first.item.file_name);
    EXPECT_EQ(status_of([&] { library_file(store, lib, first.item.id); }), 404);
    // Saving it again restores the missing copy.
    EXPECT_TRUE(save_library_file(store, lib, "photo bytes", "x.jpg", "image/jpeg").existed);
    EXPECT_TRUE(fs::exists(lib / first.item.file_name));

    // Deleting removes both the library file and the row. A second delete and a later fetch are
    // both 404.
    delete_library_item(store, lib, first.item.id);
    EXPECT_FALSE(fs::exists(lib / first.item.file_name));
    EXPECT_FALSE(get_library_item(store, first.item.id));
    EXPECT_EQ(status_of([&] { delete_library_item(store, lib, first.item.id); }), 404);
    EXPECT_EQ(status_of([&] { library_file(store, lib, first.item.id); }), 404);
}

// Ada (@I1@, born 1850) comes before Ben (@I2@), so she is imported first.
constexpr std::string_view TREE = R"(0 HEAD
1 CHAR UTF-8
0 @I1@ INDI
1 NAME Ada /Ash/
1 BIRT
2 DATE 1850
0 @I2@ INDI
1 NAME Ben /Ash/
0 TRLR
)";
// The same people after an edit that puts a new person first: every internal id moves.
constexpr std::string_view TREE_EDITED = R"(0 HEAD
1 CHAR UTF-8
0 @I9@ INDI
1 NAME New /Person/
0 @I2@ INDI
1 NAME Ben /Ash/
0 @I1@ INDI
1 NAME Ada /Ash/
1 BIRT
2 DATE 1850
0 TRLR
)";

TEST(FileLibrary, LinksFollowPeopleAndTrees) {
    core::TempDir dir("file-library-test");
    const std::string store = dir.file("local_data.sqlite3");
    const fs::path lib = dir.path() / "library";
    const std::string tree = dir.file("Ash.sqlite3");
    core::write_file_atomic(dir.path() / "ash.ged", TREE);
    import_gedcom(dir.path() / "ash.ged", tree);
    // Takes the first search hit for the text; at(0) throws if nobody matches.
    auto person = [&](const std::string& name) { return search_individuals(tree, {.text = name}).at(0).id; };
    const std::int64_t ada = person("Ada Ash");

    auto item = save_library_file(store, lib, "certificate", "cert.pdf", "application/pdf").item;
    // Linking to a person id that is not in the tree, or to an unknown library item, is a 404.
    EXPECT_EQ(status_of([&] { link_library_item(store, item.id, "Ash", tree, 999999); }), 404);
    EXPECT_EQ(status_of([&] { link_library_item(store, 999999, "Ash", tree, ada); }), 404);
    // The link records the person's xref and display name read from the tree file.
    LibraryLink link = link_library_item(store, item.id, "Ash", tree, ada);
    EXPECT_EQ(link.person_xref, "@I1@");
    EXPECT_EQ(link.person_name, "Ada Ash");
    EXPECT_EQ(link_library_item(store, item.id, "Ash", tree, ada).id, link.id);  // never duplicated
    EXPECT_EQ(list_tree_links(store, "Ash").size(), 1u);

    // A link whose stored person id still points at the same person is reported as "ok".
    auto files = list_person_files(store, "Ash", tree, ada);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status, "ok");
    EXPECT_EQ(files[0].original_name, "cert.pdf");
    EXPECT_TRUE(list_person_files(store, "Ash", tree, person("Ben Ash")).empty());

    // A re-import renumbers Ada: the link is repaired once, then ok; Ben, who now has Ada's old
    // id, does not inherit it.
    core::write_file_atomic(dir.path() / "ash.ged", TREE_EDITED);
    import_gedcom(dir.path() / "ash.ged", tree);
    const std::int64_t ada2 = person("Ada Ash");
    ASSERT_NE(ada2, ada);
    EXPECT_TRUE(list_person_files(store, "Ash", tree, person("Ben Ash")).empty());
    // After the re-import the link still carries @I1@, which Ada keeps. Listing by her new id
    // finds it, reports "repaired" and stores the new id.
    files = list_person_files(store, "Ash", tree, ada2);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status, "repaired");
    EXPECT_EQ(files[0].ind_id, ada2);
    // The second listing is "ok", so the repair was written back rather than done again on each
    // read.
    files = list_person_files(store, "Ash", tree, ada2);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status, "ok");
    // The repair updated the existing link instead of adding a second one.
    EXPECT_EQ(list_tree_links(store, "Ash").size(), 1u);

    // Renaming the tree moves its links; deleting it removes them, so a new tree of the old
    // name starts with none.
    rename_tree_links(store, "Ash", "Ash family");
    // Links are keyed by tree name, not by the database path, which is passed separately and stays
    // the same here.
    EXPECT_TRUE(list_tree_links(store, "Ash").empty());
    EXPECT_EQ(list_person_files(store, "Ash family", tree, ada2).size(), 1u);
    delete_tree_links(store, "Ash family");
    EXPECT_TRUE(list_person_files(store, "Ash family", tree, ada2).empty());

    // Deleting an item removes its links in every tree; unlinking an unknown link is a 404.
    LibraryLink l1 = link_library_item(store, item.id, "One", tree, ada2);
    link_library_item(store, item.id, "Two", tree, ada2);
    unlink_library_item(store, l1.id);
    EXPECT_EQ(status_of([&] { unlink_library_item(store, l1.id); }), 404);
    delete_library_item(store, lib, item.id);
    EXPECT_TRUE(list_tree_links(store, "Two").empty());
}

TEST(FileLibrary, ServingRules) {
    struct Disp {
        std::string name, header;
    };
    // The quoted filename replaces each CR, LF, double quote and non-ASCII byte with its own
    // underscore, so the two-byte Ö and ä each become "__". The filename* form percent-encodes the
    // UTF-8 bytes along with space, colon and quote. An empty name becomes "download".
    for (const auto& c : std::vector<Disp>{
             {"a.pdf", "attachment; filename=\"a.pdf\"; filename*=UTF-8''a.pdf"},
             {"x\r\nSet-Cookie: y\".pdf",
              "attachment; filename=\"x__Set-Cookie: y_.pdf\"; "
              "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y%22.pdf"},
             {"Ölmä.jpg", "attachment; filename=\"__lm__.jpg\"; filename*=UTF-8''%C3%96lm%C3%A4.jpg"},
             {"", "attachment; filename=\"download\"; filename*=UTF-8''download"}}) {
        EXPECT_EQ(content_disposition("attachment", c.name), c.header) << c.name;
    }
    // The format is matched without regard to case or a leading dot. html, svg and the empty
    // format get no media type, so they are not served.
    for (const auto& [format, type] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"JPG", "image/jpeg"},
                                                                         {".pdf", "application/pdf"},
                                                                         {"tiff", "image/tiff"},
                                                                         {"webp", "image/webp"},
                                                                         {"html", std::nullopt},
                                                                         {"", std::nullopt},
                                                                         {"svg", std::nullopt}}) {
        EXPECT_EQ(servable_media_type(format), type) << format;
    }

    // The layout has one regular file inside media/sub, a file beside media, a file symlink inside
    // media that leads to it, and a directory symlink inside media that leads back up to the
    // parent.
    core::TempDir dir("file-library-test");
    const fs::path media = dir.path() / "media";
    fs::create_directories(media / "sub");
    core::write_file_atomic(media / "sub" / "ok.jpg", "x");
    core::write_file_atomic(dir.path() / "secret.jpg", "key");
    fs::create_symlink(dir.path() / "secret.jpg", media / "link.jpg");
    fs::create_directory_symlink(dir.path(), media / "up");
    EXPECT_TRUE(servable_path(media / "sub" / "ok.jpg", {media}));
    EXPECT_FALSE(servable_path(dir.path() / "secret.jpg", {media}));
    // A path inside media that climbs out with "..", or that leaves through either symlink, is
    // refused just like the outside file itself.
    EXPECT_FALSE(servable_path(media / ".." / "secret.jpg", {media}));
    EXPECT_FALSE(servable_path(media / "link.jpg", {media}));
    EXPECT_FALSE(servable_path(media / "up" / "secret.jpg", {media}));
    // Directories and files that do not exist are refused even when they lie inside the root.
    EXPECT_FALSE(servable_path(media / "sub", {media}));
    EXPECT_FALSE(servable_path(media / "missing.jpg", {media}));
    // The roots are alternatives: a file passes when it lies under any one of them.
    EXPECT_TRUE(servable_path(dir.path() / "secret.jpg", {media, dir.path()}));
}

}  // namespace
