#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "runner/lines.hpp"
#include "support/fake_app.hpp"
#include "update_host.hpp"
#include "updater/release.hpp"

namespace varnel {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct GoodCase {
  std::string json;
  Release expected;
};

TEST(ParseRelease, AcceptsEitherFormWithAnyMemberOrderAndSkippedMembers) {
  std::string deep = "{\"x\":";
  for (int i = 0; i < 10000; ++i) deep += '[';
  for (int i = 0; i < 10000; ++i) deep += ']';
  deep += R"(,"version":"1","url":"u","sha256":"s"})";
  const GoodCase cases[] = {
      {R"({"version":"0.1.7","url":"https://h/a","sha256":"ab"})", {"0.1.7", "https://h/a", "ab"}},
      {R"({"sha256":"ab","url":"https://h/a","version":"0.1.7"})", {"0.1.7", "https://h/a", "ab"}},
      {" \t\r\n{ \"version\" : \"0.1.7\" ,\n  \"extra\": [1, {\"a\": [null, true, 2.5e3]}, "
       "\"x\"],\n"
       "  \"url\": \"u\",\n  \"sha256\": \"s\"\n}\n\t",
       {"0.1.7", "u", "s"}},
      {R"(["0.1.7","u","s"])", {"0.1.7", "u", "s"}},
      {R"([ "0.1.7" , "u" , "s" ])", {"0.1.7", "u", "s"}},
      {R"({"vers\u0069on":"1","url":"a\/b\u00e9\n","sha256":"\t S "})",
       {"1", "a/b\xC3\xA9\n", "\t S "}},
      {R"({"Version":1,"version":"1","url":"u","sha256":"s","URL":null})", {"1", "u", "s"}},
      {deep, {"1", "u", "s"}},
      // Valid JSON, though beyond a double's range: skipped like any other value.
      {R"({"size":1e400,"version":"1","url":"u","sha256":"s","n":[-2E+9999,1e-400]})",
       {"1", "u", "s"}},
  };
  for (const auto& c : cases) {
    const auto release = parse_release(c.json);
    ASSERT_TRUE(release) << c.json.substr(0, 80) << "\n" << release.error();
    EXPECT_EQ(release->version, c.expected.version);
    EXPECT_EQ(release->url, c.expected.url);
    EXPECT_EQ(release->sha256, c.expected.sha256);
  }
}

struct BadCase {
  std::string json;
  std::string message_part;
};

TEST(ParseRelease, RefusesWithAMessageNamingTheFaultAndItsPlace) {
  const BadCase cases[] = {
      {"", "parse error"},
      {" \n\t ", "parse error"},
      {"\xEF\xBB\xBF{\"version\":\"1\",\"url\":\"u\",\"sha256\":\"s\"}", "byte-order mark"},
      {R"({"version":"1","url":"u","sha256":"s"} x)", "parse error"},
      {R"({"version":"1","url":"u","sha256":"s"}{})", "parse error"},
      {R"({"version":"1","url":"u","sha256":"s",})", "parse error"},
      {R"({"version":"1","url":"u","url":"v","sha256":"s"})", "duplicate field `url`"},
      {R"({"version":"1","sha256":"s","url":"u","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1","url":"u"})", "missing field `sha256`"},
      {R"({})", "missing field `version`"},
      {R"({"sha256":"s"})", "missing field `version`"},
      {R"({"version":"1","sha256":"s"})", "missing field `url`"},
      {R"({"Version":"1","url":"u","sha256":"s"})", "missing field `version`"},
      {R"({"version":1,"url":"u","sha256":"s"})", "invalid type: integer, expected a string"},
      {R"({"version":"1","url":null,"sha256":"s"})", "invalid type: null, expected a string"},
      {R"({"version":"1","url":["u"],"sha256":"s"})", "expected a string"},
      {R"({"version":"1","url":"u","sha256":{}})", "expected a string"},
      {R"({"version":"1","url":"u","sha256":true})", "expected a string"},
      {R"(["0.1.7","u"])", "struct Release with 3 elements"},
      {R"([])", "struct Release with 3 elements"},
      {R"(["0.1.7","u","s","x"])", "struct Release with 3 elements"},
      {R"(["0.1.7","u","s",["x"]])", "struct Release with 3 elements"},
      {R"(["0.1.7","u","s",])", "parse error"},
      {R"(["0.1.7",1,"s"])", "expected a string"},
      {R"("0.1.7")", "expected struct Release"},
      {"7", "expected struct Release"},
      {"true", "expected struct Release"},
      {"null", "expected struct Release"},
      {"{\"version\":\"1\x01\",\"url\":\"u\",\"sha256\":\"s\"}", "parse error"},
      {"{\"version\":\"1\xFF\",\"url\":\"u\",\"sha256\":\"s\"}", "parse error"},
      {R"({"version":1e400,"url":"u","sha256":"s"})", "invalid type: floating point"},
      {R"(["1","u",1e400])", "expected a string"},
      {R"({"version":"1","url":"u","sha256":"s","n":1e400} x)", "parse error"},
      {" \xEF\xBB\xBF{\"version\":\"1\",\"url\":\"u\",\"sha256\":\"s\"}", "parse error"},
  };
  for (const auto& c : cases) {
    const auto release = parse_release(c.json);
    ASSERT_FALSE(release) << c.json;
    EXPECT_NE(release.error().find(c.message_part), std::string::npos) << c.json << "\n"
                                                                       << release.error();
    EXPECT_NE(release.error().find("line "), std::string::npos) << release.error();
    EXPECT_NE(release.error().find(", column "), std::string::npos) << release.error();
  }
}

TEST(ParseRelease, PlacesItsOwnErrorsWhereTheReaderStood) {
  EXPECT_EQ(parse_release("{\n\"url\":\"a\",\n\"url\":\"b\"}").error(),
            "duplicate field `url` at line 3, column 5");
  EXPECT_EQ(parse_release("[\"1\",\n \"u\"]").error(),
            "invalid length 2, expected struct Release with 3 elements at line 2, column 5");
}

TEST(ParseRelease, QuotesOnlyAShortPieceOfTheInputAsValidText) {
  const std::string endless(9'000'000, 'a');
  const std::string raw_byte = "\xFF" + std::string(100, 'b');
  const std::string cases[] = {
      R"({"version":"1","url":")" + endless,
      R"({"version":"1","url":)" + endless,
      "{\"version\":\"1\",\"url\":\"" + raw_byte + "\"}",
      "[\"" + std::string(500, '\x01') + "\"]",
  };
  for (const auto& json : cases) {
    const auto release = parse_release(json);
    ASSERT_FALSE(release);
    const std::string& error = release.error();
    EXPECT_LE(error.size(), 400u) << error.substr(0, 400);
    EXPECT_EQ(decode_utf8_lossy(error), error);
    EXPECT_NE(error.find("line 1, column "), std::string::npos) << error;
  }
  // The piece that is quoted ends in an ellipsis where it was cut.
  EXPECT_NE(
      parse_release(R"({"url":")" + endless).error().find("'\"" + std::string(59, 'a') + "…'"),
      std::string::npos);
}

TEST(VersionTextRule, AllowsOnlyDigitsAndFullStops) {
  const std::pair<std::string, bool> cases[] = {
      {"0.1.7", true},     {"1..2", true},        {".", true},       {"10", true},
      {"", false},         {"0.1.7-beta", false}, {"0.1.5a", false}, {" 0.1", false},
      {"0.1/../x", false}, {"\xD9\xA3", false},   {"1+2", false},    {"0.1.7\n", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_version_text(text), safe) << text;
}

TEST(PendingJson, IsCompactSortedEscapedAndWithoutALineBreak) {
  const Release release{"0.1.7", "https://h/a\"b\\c\x01\xC3\xA9/\x7F", " ABC\t"};
  EXPECT_EQ(pending_json_text(release),
            "{\"sha256\":\" ABC\\t\",\"url\":\"https://h/a\\\"b\\\\c\\u0001\xC3\xA9/\x7F\","
            "\"version\":\"0.1.7\"}");
  const auto back = parse_release(pending_json_text(release));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, release.url);
  EXPECT_EQ(back->sha256, release.sha256);
}

class PendingUpdateTest : public ::testing::Test {
 public:
  fs::path updates() const { return data_.path() / "updates"; }
  fs::path installer(const std::string& version) const {
    return updates() / ("Varnel-setup-" + version + ".exe");
  }
  void pending(const std::string& json) const { write_file(updates() / "pending.json", json); }
  static std::string release_json(const std::string& version) {
    return R"({"sha256":"ab","url":"https://h/i","version":")" + version + "\"}";
  }

  testing::TempDir data_{"varnel-data"};
  testing::ScopedEnv env_{"VARNEL_DATA_DIR", data_.path().string()};
  testing::FakeApp app_;
};

TEST_F(PendingUpdateTest, NamesTheFolderAndTheInstaller) {
  EXPECT_EQ(updates_dir(app_), updates());
  EXPECT_EQ(installer_path(app_, "0.1.7"), installer("0.1.7"));
  EXPECT_EQ(installer_file_name("0.1.7"), "Varnel-setup-0.1.7.exe");
}

struct PendingCase {
  const char* name;
  std::function<void(const PendingUpdateTest&)> setup;
  std::optional<std::string> found;  // the version of the PendingUpdate
  bool folder_kept;
};

TEST_F(PendingUpdateTest, KeepsFindsOrClearsByTheTable) {
  const auto with = [](std::string json, bool make_installer = true) {
    return [json, make_installer](const PendingUpdateTest& t) {
      t.pending(json);
      if (make_installer) {
        write_file(t.installer("0.1.7"), "setup");
        write_file(t.installer("0.1.6"), "setup");
      }
    };
  };
  const std::string extras =
      "{\n  \"version\" : \"0.1.7\",\n  \"url\" : \"u\",\n  \"sha256\" : \"s\",\n"
      "  \"notes\" : [1, [2, {\"x\": []}]]\n}";
  const PendingCase cases[] = {
      {"newer with its installer", with(release_json("0.1.7")), "0.1.7", true},
      {"the running version", with(release_json("0.1.6")), std::nullopt, false},
      {"older", with(release_json("0.1.5")), std::nullopt, false},
      {"newer without installer", with(release_json("0.1.7"), false), std::nullopt, false},
      {"empty file", with(""), std::nullopt, true},
      {"byte-order mark", with("\xEF\xBB\xBF" + release_json("0.1.7")), std::nullopt, true},
      {"array of two", with(R"(["0.1.7","u"])"), std::nullopt, true},
      {"array of three", with(R"(["0.1.7","u","s"])"), "0.1.7", true},
      {"no sha256", with(R"({"version":"0.1.7","url":"u"})"), std::nullopt, true},
      {"other order, extras, blanks", with(extras), "0.1.7", true},
      {"url twice", with(R"({"version":"0.1.7","url":"u","url":"u","sha256":"s"})"), std::nullopt,
       true},
      {"beta version", with(release_json("0.1.7-beta"), false), std::nullopt, true},
      {"letter in version", with(release_json("0.1.5a")), std::nullopt, true},
      {"not UTF-8", with("{\"version\":\"0.1.7\",\"url\":\"\xC0\x80\",\"sha256\":\"s\"}"),
       std::nullopt, true},
      {"pending.json is a folder",
       [](const PendingUpdateTest& t) { fs::create_directories(t.updates() / "pending.json"); },
       std::nullopt, true},
      {"installer is a folder",
       [](const PendingUpdateTest& t) {
         t.pending(release_json("0.1.7"));
         fs::create_directories(t.installer("0.1.7"));
       },
       "0.1.7", true},
      {"installer is a link to a file",
       [](const PendingUpdateTest& t) {
         t.pending(release_json("0.1.7"));
         write_file(t.data_.path() / "elsewhere", "setup");
         fs::create_symlink(t.data_.path() / "elsewhere", t.installer("0.1.7"));
       },
       "0.1.7", true},
      {"installer is a dangling link",
       [](const PendingUpdateTest& t) {
         t.pending(release_json("0.1.7"));
         fs::create_symlink(t.data_.path() / "gone", t.installer("0.1.7"));
       },
       std::nullopt, false},
      {"no folder at all", [](const PendingUpdateTest&) {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(updates(), ec);
    c.setup(*this);
    const bool existed = fs::exists(fs::symlink_status(updates()));
    const auto before = existed ? read_file(updates() / "pending.json") : "";

    const auto result = load_pending_update(app_);

    ASSERT_EQ(result.has_value(), c.found.has_value());
    if (result) {
      EXPECT_EQ(result->version, *c.found);
      EXPECT_EQ(result->installer, installer(*c.found));
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(updates())), existed && c.folder_kept);
    if (existed && c.folder_kept && fs::is_regular_file(updates() / "pending.json")) {
      EXPECT_EQ(read_file(updates() / "pending.json"), before);
    }
  }
}

TEST_F(PendingUpdateTest, RemovesLinksAsLinksAndLeavesTheirTargets) {
  const fs::path outside = data_.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  pending(release_json("0.1.6"));
  fs::create_directories(updates() / "sub");
  fs::create_directory_symlink(outside, updates() / "sub" / "link");

  EXPECT_FALSE(load_pending_update(app_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(updates())));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

  // The updates folder itself a link: the link goes, the folder it names stays whole.
  write_file(outside / "pending.json", release_json("0.1.6"));
  fs::create_directory_symlink(outside, updates());
  EXPECT_FALSE(load_pending_update(app_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(updates())));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside / "pending.json"));
}

TEST_F(PendingUpdateTest, AnEmptyDataDirectoryMeansUpdatesUnderTheWorkingFolder) {
  testing::ScopedEnv empty("VARNEL_DATA_DIR", "");
  const fs::path before = fs::current_path();
  fs::current_path(data_.path());
  EXPECT_EQ(updates_dir(app_), fs::path("updates"));
  pending(release_json("0.1.7"));
  write_file(installer("0.1.7"), "setup");
  const auto found = load_pending_update(app_);
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->installer, fs::path("updates") / "Varnel-setup-0.1.7.exe");
}

TEST(WriteFileReplacing, ReplacesWholeAndLeavesNoTemporaryBehind) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "pending.json";
  write_file(target, "old content that is longer");
  ASSERT_TRUE(write_file_replacing(target, "new", false));
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(write_file_replacing(dir.path() / "setup.exe", std::string(3, '\0'), true));
  EXPECT_EQ(fs::status(dir.path() / "setup.exe").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  fs::create_directories(dir.path() / "a folder");
  const auto refused = write_file_replacing(dir.path() / "a folder", "x", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("a folder"), std::string::npos) << refused.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// The setup hook reads pending.json on the main thread: whatever stands there, it must not wait.
TEST_F(PendingUpdateTest, AFifoOrADeviceAtPendingJsonIsNoPendingUpdateAndNoHang) {
  fs::create_directories(updates());
  write_file(installer("0.1.7"), "#!/bin/sh\n");
  const fs::path json = updates() / "pending.json";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    fs::remove(json);
    if (fifo) {
      ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", json);
    }
    auto loaded = std::async(std::launch::async, [&] { return load_pending_update(app_); });
    if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "reading pending.json blocked";
      const int release = ::open(json.c_str(), O_WRONLY | O_NONBLOCK);
      (void)loaded.get();
      if (release >= 0) ::close(release);
      continue;
    }
    EXPECT_FALSE(loaded.get().has_value());
    EXPECT_TRUE(fs::exists(installer("0.1.7"))) << "the folder was cleared";
  }
}

}  // namespace
}  // namespace varnel
