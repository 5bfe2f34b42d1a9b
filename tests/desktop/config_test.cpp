#include "desktop/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets its own data root and a clean variant environment.
class DesktopConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", tmp_.path().string());
        for (const char* name : {"GENEALOGY_ADMIN_MODE", "GENEALOGY_BETA_MODE", "GENEALOGY_ADMIN_CODE",
                                 "GENEALOGY_USE_KEYCHAIN"}) {
            env_.unset(name);
        }
    }
    fs::path user_dir() const { return tmp_.path() / "Varrowmere"; }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    static json read_json(const fs::path& p) { return json::parse(core::read_file(p)); }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    core::TempDir tmp_{"desktop-config"};
    testsupport::ScopedEnv env_;
};

TEST_F(DesktopConfigTest, FirstStartWritesTheSevenDefaultsInAnOwnerOnlyFolder) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{});
    const json loaded = cfg.load_config();
    const json expected = {{"droplet_url", "http://127.0.0.1:8000"},
                           {"droplet_url_baked_at", "http://127.0.0.1:8000"},
                           {"local_url", "http://127.0.0.1:8000"},
                           {"use_local_server", false},
                           {"beta_droplet_url", ""},
                           {"beta_droplet_url_baked_at", ""},
                           {"server_target", ""}};
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(read_json(user_dir() / "config.json"), expected);
    // Two-space indentation.
    EXPECT_NE(core::read_file(user_dir() / "config.json").find("\n  \"droplet_url\""), std::string::npos);
    EXPECT_EQ(mode_of(user_dir()), 0700u);

    // A folder left wider by something else is narrowed again.
    ::chmod(user_dir().c_str(), 0755);
    cfg.app_data_dir();
    EXPECT_EQ(mode_of(user_dir()), 0700u);
}

TEST_F(DesktopConfigTest, DamagedOrOddFilesFallBackToDefaultsWithoutRewriting) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{.droplet_url = "https://d.example/p"});
    for (const std::string text : {"{not json", "[1,2]", "\"text\"", ""}) {
        write(user_dir() / "config.json", text);
        EXPECT_EQ(cfg.load_config(), cfg.default_config()) << text;
        EXPECT_EQ(core::read_file(user_dir() / "config.json"), text) << "left as it was";
    }
    // A null value does not override the default; other keys survive.
    write(user_dir() / "config.json", R"({"droplet_url": null, "current_genealogy_db": "smith"})");
    const json loaded = cfg.load_config();
    EXPECT_EQ(loaded["droplet_url"], "https://d.example/p");
    EXPECT_EQ(loaded["current_genealogy_db"], "smith");
}

TEST_F(DesktopConfigTest, ProductionAndBetaAddressSelfHeal) {
    struct Case {
        const char* name;
        json file;
        const char* want_url;
        bool saved;  // healing saves the whole merged map; otherwise the file is left as it was
    };
    const desktop::BuildRecord rec{.droplet_url = "https://new.example/s",
                                   .beta_droplet_url = "https://beta.example/s"};
    const std::vector<Case> cases = {
        {"baked equals value follows the build",
         {{"droplet_url", "https://old.example/s"}, {"droplet_url_baked_at", "https://old.example/s"}},
         "https://new.example/s",
         true},
        {"changed by hand stays",
         {{"droplet_url", "https://mine.example"}, {"droplet_url_baked_at", "https://old.example/s"}},
         "https://mine.example",
         false},
        {"no baked-at and not the legacy address stays",
         {{"droplet_url", "https://mine.example"}},
         "https://mine.example",
         false},
    };
    for (const auto& c : cases) {
        write(user_dir() / "config.json", c.file.dump());
        desktop::DesktopConfig cfg(rec);
        const json loaded = cfg.load_config();
        EXPECT_EQ(loaded["droplet_url"], c.want_url) << c.name;
        EXPECT_EQ(loaded["beta_droplet_url"], "https://beta.example/s") << c.name;
        const json on_disk = read_json(user_dir() / "config.json");
        EXPECT_EQ(on_disk, c.saved ? loaded : c.file) << c.name;
    }
    // A beta address changed away from its baked-at value is left alone, and nothing is rewritten.
    const json custom_beta = {{"droplet_url", "https://new.example/s"},
                              {"droplet_url_baked_at", "https://new.example/s"},
                              {"beta_droplet_url", "https://mybeta.example"},
                              {"beta_droplet_url_baked_at", "https://beta-old.example"}};
    write(user_dir() / "config.json", custom_beta.dump());
    desktop::DesktopConfig cfg(rec);
    EXPECT_EQ(cfg.load_config()["beta_droplet_url"], "https://mybeta.example");
    EXPECT_EQ(core::read_file(user_dir() / "config.json"), custom_beta.dump());
}

TEST_F(DesktopConfigTest, ServerTargetAndActiveAddress) {
    struct Case {
        json file;
        const char* target;
        const char* url;
        const char* slot;
    };
    const std::vector<Case> cases = {
        {json::object(), "droplet", "https://d.example/p", "droplet_session_token"},
        {{{"server_target", " beta "}, {"beta_droplet_url", ""}}, "beta", "", "droplet_session_token_beta"},
        {{{"server_target", ""}, {"use_local_server", true}},
         "local",
         "http://127.0.0.1:8000",
         "droplet_session_token_local"},
        {{{"server_target", "local"}, {"local_url", " http://localhost:9000 "}},
         "local",
         "http://localhost:9000",
         "droplet_session_token_local"},
        {{{"server_target", "bogus"}, {"use_local_server", false}},
         "droplet",
         "https://d.example/p",
         "droplet_session_token"},
        // Plain http to another machine would carry the token in the clear: not an address.
        {{{"droplet_url", "http://203.0.113.5:8000/p"}, {"droplet_url_baked_at", "x"}},
         "droplet",
         "",
         "droplet_session_token"},
        {{{"server_target", "local"}, {"local_url", "http://192.168.1.2:8000"}},
         "local",
         "",
         "droplet_session_token_local"},
    };
    for (const auto& c : cases) {
        write(user_dir() / "config.json", c.file.dump());
        desktop::DesktopConfig cfg(desktop::BuildRecord{.droplet_url = "https://d.example/p"});
        EXPECT_EQ(cfg.server_target(), c.target) << c.file;
        EXPECT_EQ(cfg.active_server_url(), c.url) << c.file;
        EXPECT_EQ(cfg.token_slot(), c.slot) << c.file;
    }
}

TEST(DesktopServerUrl, HttpsUnlessLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{"https://x.example/secret", true},
                                           {"http://127.0.0.1:8000", true},
                                           {"http://localhost:5000/p", true},
                                           {"http://[::1]:8000", true},
                                           {"http://x.example", false},
                                           {"http://127.0.0.1.evil.example", false},
                                           {"http://10.0.0.1", false},
                                           {"ftp://x.example", false},
                                           {"https://user@x.example", false},
                                           {"", false},
                                           {"/relative", false}}) {
        EXPECT_EQ(desktop::is_allowed_server_url(c.url), c.allowed) << c.url;
    }
}

TEST_F(DesktopConfigTest, AdminCodeAndKeychainSwitchOrder) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{.admin_code = " baked "});
    EXPECT_EQ(cfg.admin_account_code(), "baked");
    write(user_dir() / "config.json", R"({"admin_account_code": " fromfile ", "use_system_keychain": true})");
    EXPECT_EQ(cfg.admin_account_code(), "fromfile");
    env_.set("GENEALOGY_ADMIN_CODE", "  ");
    EXPECT_EQ(cfg.admin_account_code(), "fromfile") << "blank environment value is not a code";
    env_.set("GENEALOGY_ADMIN_CODE", " fromenv ");
    EXPECT_EQ(cfg.admin_account_code(), "fromenv");

    struct Case {
        const char* env;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{"off", false},
                                           {" OFF ", false},
                                           {"no", false},
                                           {"0", false},
                                           {"Yes", true},
                                           {"maybe", true /* defers to the file */}}) {
        env_.set("GENEALOGY_USE_KEYCHAIN", c.env);
        EXPECT_EQ(cfg.use_system_keychain(), c.on) << c.env;
    }
}

TEST_F(DesktopConfigTest, TokensAreOwnerOnlyPerSlotAndBoundToTheirAddress) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{.droplet_url = "https://d.example/p"});
    EXPECT_EQ(cfg.get_session_token(), "");
    cfg.set_session_token("  tok-1  ");
    const fs::path file = user_dir() / "session_token.txt";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(cfg.get_session_token(), "tok-1");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(user_dir())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    // A fresh process reads it from the file.
    EXPECT_EQ(desktop::DesktopConfig(desktop::BuildRecord{.droplet_url = "https://d.example/p"})
                  .get_session_token(),
              "tok-1");

    // The admin console shares the folder but not the slot.
    env_.set("GENEALOGY_ADMIN_MODE", "1");
    EXPECT_EQ(cfg.token_slot(), "droplet_session_token_admin");
    EXPECT_EQ(cfg.get_session_token(), "");
    cfg.set_session_token("admin-tok");
    EXPECT_TRUE(fs::exists(user_dir() / "session_token_admin.txt"));
    env_.unset("GENEALOGY_ADMIN_MODE");
    EXPECT_EQ(cfg.get_session_token(), "tok-1");

    // Repointing the droplet: the stored token is not offered to the new address.
    cfg.update_config([](json& s) { s["droplet_url"] = "https://other.example"; });
    EXPECT_EQ(cfg.get_session_token(), "");
    EXPECT_EQ(desktop::DesktopConfig(desktop::BuildRecord{.droplet_url = "https://d.example/p"})
                  .get_session_token(),
              "");
    cfg.update_config([](json& s) { s["droplet_url"] = "https://d.example/p/"; });
    EXPECT_EQ(cfg.get_session_token(), "tok-1") << "a trailing slash is the same address";

    // Blanks only clear the token and delete the file.
    cfg.set_session_token("   ");
    EXPECT_EQ(cfg.get_session_token(), "");
    EXPECT_FALSE(fs::exists(file));
    // A damaged (unreadable) token file reads as signed out.
    fs::create_directory(file);
    EXPECT_EQ(desktop::DesktopConfig(desktop::BuildRecord{}).get_session_token(), "");
}

TEST_F(DesktopConfigTest, TokenWriteFailuresAreErrors) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{});
    const fs::path dir = cfg.app_data_dir();
    // Something that is not a file sits where the token goes (a rename over it fails).
    fs::create_directories(dir / "session_token.txt" / "inside");
    EXPECT_THROW(cfg.set_session_token("tok"), std::runtime_error);
    EXPECT_THROW(desktop::write_private_file(dir / "missing" / "t.txt", "x"), std::runtime_error);
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
            << "left behind: " << e.path();
    }
}

TEST_F(DesktopConfigTest, ConcurrentUpdatesLoseNoKey) {
    desktop::DesktopConfig a(desktop::BuildRecord{}), b(desktop::BuildRecord{});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                (i % 2 ? a : b).update_config([&](json& s) {
                    s["k" + std::to_string(i) + "_" + std::to_string(j)] = j;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    const json on_disk = read_json(user_dir() / "config.json");
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(on_disk.value("k" + std::to_string(i) + "_" + std::to_string(j), -1), j);
    }
}

TEST_F(DesktopConfigTest, BetaCarryOver) {
    write(user_dir() / "session_token.txt", " user-tok \n");
    write(user_dir() / "config.json", R"({"droplet_url": "https://prod.example"})");
    write(user_dir() / "window_geometry.json",
          R"({"user": {"width": 900, "height": 700}, "beta": {"width": 1000, "height": 800, "x": 5}})");
    env_.set("GENEALOGY_BETA_MODE", "1");
    {
        desktop::DesktopConfig cfg(desktop::BuildRecord{});
        const fs::path beta = cfg.app_data_dir();
        EXPECT_EQ(beta.filename(), "Varrowmere Beta");
        EXPECT_EQ(core::read_file(beta / "session_token.txt"), "user-tok");
        EXPECT_EQ(mode_of(beta / "session_token.txt"), 0600u);
        EXPECT_EQ(read_json(beta / "window_geometry.json"),
                  json::parse(R"({"beta": {"width": 1000, "height": 800, "x": 5}})"));
        EXPECT_FALSE(fs::exists(beta / "config.json")) << "settings are not copied";
    }
    // A beta folder that already has a config.json but no token gets nothing.
    const fs::path beta = tmp_.path() / "Varrowmere Beta";
    fs::remove_all(beta);
    write(beta / "config.json", "{}");
    desktop::DesktopConfig cfg(desktop::BuildRecord{});
    cfg.app_data_dir();
    EXPECT_FALSE(fs::exists(beta / "session_token.txt"));
    EXPECT_FALSE(fs::exists(beta / "window_geometry.json"));
    // Admin wins over beta: the shared folder.
    env_.set("GENEALOGY_ADMIN_MODE", "1");
    EXPECT_EQ(cfg.app_data_dir().filename(), "Varrowmere");
}

TEST_F(DesktopConfigTest, WindowGeometry) {
    desktop::DesktopConfig cfg(desktop::BuildRecord{});
    EXPECT_FALSE(cfg.load_window_geometry("user"));
    struct Case {
        const char* mode;
        json w, h;
        bool saved;
    };
    for (const Case& c : std::vector<Case>{{"user", 99, 500, false},
                                           {"user", 500, 99, false},
                                           {"user", "500", 500, false},
                                           {"other", 500, 500, false},
                                           {"user", 100, 100.9, true}}) {
        fs::remove(user_dir() / "window_geometry.json");
        cfg.save_window_geometry(c.mode, c.w, c.h, 10.7, "x");
        const auto g = cfg.load_window_geometry("user");
        EXPECT_EQ(g.has_value(), c.saved) << c.w << "x" << c.h;
        if (g) {
            EXPECT_EQ(g->width, 100);
            EXPECT_EQ(g->height, 100);
            EXPECT_EQ(g->x, 10);
            EXPECT_FALSE(g->y);
        }
    }
    cfg.save_window_geometry("admin", 1440, 920, nullptr, -20);
    EXPECT_TRUE(cfg.load_window_geometry("user")) << "other modes kept";
    EXPECT_EQ(cfg.load_window_geometry("admin")->y, -20);
    for (const std::string text : {"garbage", R"({"user": 5})", R"({"user": {"width": 500}})"}) {
        write(user_dir() / "window_geometry.json", text);
        EXPECT_FALSE(cfg.load_window_geometry("user")) << text;
    }
}

}  // namespace
