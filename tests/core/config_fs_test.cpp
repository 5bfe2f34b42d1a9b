/*
 * Tests the configuration and file helpers in core/config.h and core/fs.h. These cover .env
 * parsing and loading, typed environment readers, and the JSON keys file with its lookup order.
 * They also cover folder discovery, atomic writes, self-removing temporary directories and file
 * guards, and path checks for bare names and joins under a base. Every test that changes the
 * environment does so through ScopedEnv, which puts the old values back when it leaves scope.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/fs.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Binary mode writes the text byte for byte, so a CRLF or other bytes reach the parser unchanged.
void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(Dotenv, ParsesQuotesCommentsAndExport) {
    // Rules shown: export and surrounding spaces are stripped, and double quotes keep # and expand
    // backslash-n and backslash-quote escapes. Single quotes are literal, and in unquoted values
    // only a # after a space starts a comment. A trailing CR is dropped, and lines with no = or
    // with a key starting with a digit are skipped.
    const auto vars = core::parse_dotenv(
        "# a comment\n"
        "\n"
        "PLAIN=value\n"
        "export EXPORTED=yes\n"
        "  SPACED  =  padded value  \n"
        "DQ=\"two words # not a comment\"\n"
        "SQ='single $quoted'\n"
        "ESC=\"line\\nbreak \\\"q\\\"\"\n"
        "INLINE=kept # dropped\n"
        "HASHED=a#b\n"
        "EMPTY=\n"
        "CRLF=windows\r\n"
        "no equals sign here\n"
        "1BAD=x\n");
    const std::map<std::string, std::string> expected = {
        {"PLAIN", "value"},
        {"EXPORTED", "yes"},
        {"SPACED", "padded value"},
        {"DQ", "two words # not a comment"},
        {"SQ", "single $quoted"},
        {"ESC", "line\nbreak \"q\""},
        {"INLINE", "kept"},
        {"HASHED", "a#b"},
        {"EMPTY", ""},
        {"CRLF", "windows"},
    };
    EXPECT_EQ(vars, expected);
}

TEST(Dotenv, NeverOverridesTheEnvironment) {
    core::TempDir dir;
    const auto file = dir.path() / ".env";
    write(file, "QTEST_ALREADY=from-file\nQTEST_EMPTY_SET=from-file\nQTEST_FRESH=\"from file\"\n");
    testsupport::ScopedEnv env;
    env.set("QTEST_ALREADY", "from-env");
    env.set("QTEST_EMPTY_SET", "");
    env.unset("QTEST_FRESH");

    // Returns how many variables it set, here only QTEST_FRESH, since a variable already present
    // is left alone even when empty. A missing file yields 0 rather than an error.
    EXPECT_EQ(core::load_dotenv(file), 1);
    EXPECT_EQ(core::env("QTEST_ALREADY"), "from-env");
    EXPECT_EQ(core::env("QTEST_EMPTY_SET"), "");
    EXPECT_EQ(core::env("QTEST_FRESH"), "from file");
    EXPECT_EQ(core::load_dotenv(dir.path() / "missing.env"), 0);
}

TEST(EnvReaders, TypedValuesAndFallbacks) {
    struct Case {
        const char* value;  // nullptr = unset
        long long as_int;
        double as_double;
        bool as_bool;
    };
    // Unset, empty or unparsable values give the fallback, and spaces around a number are trimmed.
    // 2.5 is not an integer, so env_int falls back to 7 while env_double reads 2.5. off, FALSE and
    // 0 read false, while Yes and 42 read true.
    const Case cases[] = {
        {nullptr, 7, 1.5, true}, {"", 7, 1.5, true},    {"42", 42, 42.0, true}, {" 12 ", 12, 12.0, true},
        {"2.5", 7, 2.5, true},   {"abc", 7, 1.5, true}, {"off", 7, 1.5, false}, {"FALSE", 7, 1.5, false},
        {"Yes", 7, 1.5, true},   {"0", 0, 0.0, false},
    };
    testsupport::ScopedEnv env;
    for (const auto& c : cases) {
        if (c.value) {
            env.set("QTEST_TYPED", c.value);
        } else {
            env.unset("QTEST_TYPED");
        }
        const char* label = c.value ? c.value : "(unset)";
        EXPECT_EQ(core::env_int("QTEST_TYPED", 7), c.as_int) << label;
        EXPECT_DOUBLE_EQ(core::env_double("QTEST_TYPED", 1.5), c.as_double) << label;
        EXPECT_EQ(core::env_bool("QTEST_TYPED", true), c.as_bool) << label;
    }
    env.unset("QTEST_TYPED");
    EXPECT_EQ(core::env_or("QTEST_TYPED", "fallback"), "fallback");
    EXPECT_FALSE(core::env("QTEST_TYPED").has_value());
}

TEST(KeysFile, ParsesJsonObjectOnly) {
    // Only string members are kept, so count is dropped and the size is 2. Values are trimmed and
    // an empty string survives. Any text that is not a JSON object gives an empty map.
    const auto keys = core::parse_keys_file(R"({"gemini_api_key": "  g-key  ", "count": 3, "empty": ""})");
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.at("gemini_api_key"), "g-key");
    EXPECT_EQ(keys.at("empty"), "");
    for (const char* text : {"", "[1, 2]", "GEMINI_API_KEY=abc", "{broken"}) {
        EXPECT_TRUE(core::parse_keys_file(text).empty()) << text;
    }
}

TEST(KeysFile, EnvironmentTakesPrecedence) {
    core::TempDir dir;
    const auto file = dir.path() / "keys.txt";
    write(file, R"({"qtest_provider_key": "from-file", "QTEST_EXACT": "exact", "qtest_blank": ""})");
    testsupport::ScopedEnv env;
    // QUILLON_KEYS_FILE points lookup_key at this file. The lowercase file key is found by its
    // uppercase name, and a blank value in the file counts as absent.
    env.set("QUILLON_KEYS_FILE", file.string());
    env.unset("QTEST_PROVIDER_KEY");
    env.unset("QTEST_BLANK");

    EXPECT_EQ(core::lookup_key("QTEST_PROVIDER_KEY"), "from-file");
    EXPECT_EQ(core::lookup_key("QTEST_EXACT"), "exact");
    EXPECT_FALSE(core::lookup_key("QTEST_BLANK").has_value());
    EXPECT_FALSE(core::lookup_key("QTEST_ABSENT").has_value());
    // A non-empty environment value wins over the file, while an empty one falls through to the
    // file again.
    env.set("QTEST_PROVIDER_KEY", "from-env");
    EXPECT_EQ(core::lookup_key("QTEST_PROVIDER_KEY"), "from-env");
    env.set("QTEST_PROVIDER_KEY", "");  // empty counts as missing
    EXPECT_EQ(core::lookup_key("QTEST_PROVIDER_KEY"), "from-file");
}

TEST(Folders, ExecutableDataAndConfigDirs) {
    const auto exe = core::executable_dir();
    EXPECT_TRUE(exe.is_absolute());
    // program_invocation_short_name is the glibc global holding the running program's name, so
    // this checks that the binary sits in executable_dir.
    EXPECT_TRUE(fs::is_regular_file(exe / program_invocation_short_name)) << exe;
    core::TempDir dir;
    testsupport::ScopedEnv env;
    // These variables replace the default data and config folders.
    env.set("QUILLON_DATA_DIR", dir.path().string());
    env.set("QUILLON_CONFIG_DIR", dir.path().string());
    EXPECT_EQ(core::data_dir(), dir.path());
    EXPECT_EQ(core::config_dir(), dir.path());
}

TEST(Files, AtomicWriteReadBack) {
    core::TempDir dir;
    const auto file = dir.path() / "data.json";
    core::write_file_atomic(file, "first");
    // The length is passed explicitly so the embedded NUL and the bytes after it are written and
    // must read back intact.
    core::write_file_atomic(file, std::string("second\0bin", 10));
    EXPECT_EQ(core::read_file(file), std::string("second\0bin", 10));
    // Only the target remains: no temporary files left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(core::read_file(dir.path() / "missing"), std::runtime_error);
    // write_file_atomic does not create a missing parent folder; it throws instead.
    EXPECT_THROW(core::write_file_atomic(dir.path() / "no-such-dir" / "x", "y"), std::runtime_error);
}

TEST(Files, TempDirAndGuardCleanUp) {
    fs::path kept;
    {
        core::TempDir dir("qtest");
        kept = dir.path();
        EXPECT_TRUE(fs::is_directory(kept));
        write(kept / "inner.txt", "x");
        const auto guarded = kept / "guarded.txt";
        write(guarded, "x");
        { core::FileGuard g(guarded); }
        EXPECT_FALSE(fs::exists(guarded));
        const auto released = kept / "released.txt";
        write(released, "x");
        {
            core::FileGuard g(released);
            g.release();
        }
        EXPECT_TRUE(fs::exists(released));
    }
    // TempDir removes its folder, with everything inside, when it goes out of scope.
    EXPECT_FALSE(fs::exists(kept));
}

TEST(SafePaths, BareNamesAndJoins) {
    // Names may contain or begin with dots. An empty name, . or .., any slash or backslash, an
    // absolute path or an embedded NUL is refused.
    for (const char* ok : {"tree.ged", "..hidden", "a b.txt", "x..y"})
        EXPECT_TRUE(core::is_bare_file_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/etc"})
        EXPECT_FALSE(core::is_bare_file_name(bad)) << bad;
    EXPECT_FALSE(core::is_bare_file_name(std::string("a\0b", 3)));

    const fs::path base = "/srv/uploads";
    struct Case {
        std::string rel;
        std::string out;  // "" = refused
    };
    // safe_join collapses ., empty segments and any .. that stays inside the base, and treats
    // backslash as a separator. It returns an empty path for anything reaching above the base,
    // absolute or drive-letter paths, and embedded NULs.
    const Case cases[] = {
        {"a/b.txt", "/srv/uploads/a/b.txt"},
        {"./a//b.txt", "/srv/uploads/a/b.txt"},
        {"a/../b.txt", "/srv/uploads/b.txt"},
        {"a\\b.txt", "/srv/uploads/a/b.txt"},
        {"../secret", ""},
        {"a/../../secret", ""},
        {"..\\secret", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"C:\\Windows", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(core::safe_join(base, c.rel).string(), c.out) << c.rel;
}

}  // namespace
