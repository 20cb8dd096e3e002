/*
 * Tests how settings come from the environment. hub_url reads VARNEL_HUB, and data_dir reads
 * VARNEL_DATA_DIR or falls back under the home directory. has_runner_config looks for runner.json
 * in that data directory, and RunnerConfigTest gives each run a fresh scratch folder to point it
 * at.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/settings.hpp"
#include "support/fake_app.hpp"
#include "support/scratch.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::FakeApp;

TEST(SettingsTest, HubAddress) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://hub.varnel.app"},
      {"", ""},
      {"  https://example.test/  ", "  https://example.test/  "},
      {"https://example.test/", "https://example.test/"},
      {"not a url", "not a url"},
      {"https://h\xC3\xA9.test", "https://h\xC3\xA9.test"},
      // Not UTF-8: a lone continuation byte, an overlong form, a surrogate.
      {"https://a\x80.test", "https://hub.varnel.app"},
      {"https://\xC0\xAF", "https://hub.varnel.app"},
      {"https://\xED\xA0\x80", "https://hub.varnel.app"},
  };
  // Any set value that is valid UTF-8 is returned as is, even when it is empty, padded or not a
  // URL. An unset variable or invalid UTF-8 gives the default hub.
  for (const auto& c : cases) {
    ScopedEnv hub("VARNEL_HUB", c.value);
    EXPECT_EQ(hub_url(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(SettingsTest, DataDirectory) {
  FakeApp app;
  app.set_home_dir(fs::path("/home/someone"));
  {
    ScopedEnv dir("VARNEL_DATA_DIR", std::nullopt);
    EXPECT_EQ(data_dir(app), fs::path("/home/someone/.varnel"));
    // Without a home directory, the fallback is the relative path .varnel.
    app.set_home_dir(std::nullopt);
    EXPECT_EQ(data_dir(app), fs::path(".varnel"));
  }
  app.set_home_dir(fs::path("/home/someone"));
  // A set value is taken verbatim, with no tilde expansion, trimming or check that the folder
  // exists.
  for (const char* raw : {"", "relative/dir", "~/x", "/no/such/folder", " padded "}) {
    ScopedEnv dir("VARNEL_DATA_DIR", std::string(raw));
    EXPECT_EQ(data_dir(app), fs::path(raw)) << raw;
  }
}

class RunnerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart, and any leftover folder is removed
    // first.
    root = fs::temp_directory_path() / ("varnel-settings-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  FakeApp app;
};

TEST_F(RunnerConfigTest, AnyEntryNamedRunnerJsonCounts) {
  ScopedEnv dir("VARNEL_DATA_DIR", root.string());
  EXPECT_FALSE(has_runner_config(app));
  // Only the entry's presence counts. An empty file or a directory both count, but a link whose
  // target is missing does not.
  std::ofstream(root / "runner.json").close();  // empty file
  EXPECT_TRUE(has_runner_config(app));
  fs::remove(root / "runner.json");
  fs::create_directory(root / "runner.json");
  EXPECT_TRUE(has_runner_config(app));
  fs::remove(root / "runner.json");
  fs::create_symlink(root / "elsewhere.json", root / "runner.json");  // dangling link
  EXPECT_FALSE(has_runner_config(app));
}

TEST_F(RunnerConfigTest, MissingFolderAndEmptyPath) {
  {
    ScopedEnv dir("VARNEL_DATA_DIR", (root / "missing").string());
    EXPECT_FALSE(has_runner_config(app));
    // The check does not create a missing data folder.
    EXPECT_FALSE(fs::exists(root / "missing"));
  }
  // The empty data directory is the working directory itself.
  auto cwd = fs::current_path();
  // The working directory moves into the scratch folder so that the empty path looks there. It is
  // restored at the end, which still runs because EXPECT failures do not stop the test.
  fs::current_path(root);
  ScopedEnv dir("VARNEL_DATA_DIR", std::string());
  EXPECT_FALSE(has_runner_config(app));
  std::ofstream(root / "runner.json").close();
  EXPECT_TRUE(has_runner_config(app));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace varnel
