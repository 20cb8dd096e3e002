#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "check_fixture.hpp"
#include "platform/digest.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "runner/lines.hpp"
#include "support/fake_app.hpp"
#include "update_host.hpp"
#include "updater/install.hpp"
#include "updater/update_check.hpp"

namespace varnel {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

TEST_F(UpdateCheckTest, SilentCheckStoresAVerifiedDownloadAndOffersItInTheTray) {
  offer("0.1.7");
  check_for_update(app_, false);

  EXPECT_TRUE(app_.dialogs().empty());
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_EQ(read_file(updates() / "Varnel-setup-0.1.7.exe"), installer_);
  EXPECT_EQ(fs::status(updates() / "Varnel-setup-0.1.7.exe").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(read_file(updates() / "pending.json"),
            R"({"sha256":")" + platform::sha256_hex(installer_) + R"(","url":")" +
                host_.url("/files/setup") + R"(","version":"0.1.7"})");
  EXPECT_EQ(host_.requests(),
            (std::vector<std::string>{"GET /download/latest.json", "GET /files/setup"}));
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(updates()), fs::directory_iterator()), 2);

  // The next silent check finds the download pending and goes nowhere near the network.
  item_->set_text(kFirstItemText).ok();
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_EQ(host_.requests().size(), 2u);
  EXPECT_TRUE(app_.exit_requests().empty());
}

TEST_F(UpdateCheckTest, NoNewerReleaseIsReportedOnlyWhenAsked) {
  for (const char* version : {"0.1.6", "0.1.5", "0.1", "0.0.99"}) {
    SCOPED_TRACE(version);
    testing::FakeApp app;
    offer(version);
    check_for_update(app, false);
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    EXPECT_EQ(app.dialogs()[0].text, "최신 버전입니다 (0.1.6).");
    EXPECT_FALSE(fs::exists(updates()));
  }
  for (const auto& request : host_.requests()) EXPECT_EQ(request, "GET /download/latest.json");
}

TEST_F(UpdateCheckTest, FollowsTenRedirectsAndDecodesGzip) {
  // latest.json -> /redirect/9 -> ... -> /redirect/0: ten redirects in a row.
  host_.put("/files/latest.json",
            manifest("0.1.7", platform::sha256_hex(installer_), host_.url("/gzip/files/setup")));
  host_.redirect("/download/latest.json", "/redirect/9/gzip/files/latest.json");
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_EQ(read_file(updates() / "Varnel-setup-0.1.7.exe"), installer_);
}

TEST_F(UpdateCheckTest, AcceptsTheManifestInItsArrayForm) {
  host_.put("/download/latest.json", "[\"0.1.7\", \"" + host_.url("/files/setup") + "\", \"" +
                                         platform::sha256_hex(installer_) + "\"]");
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
}

TEST_F(UpdateCheckTest, AManifestJustBelowItsLimitIsRead) {
  std::string body = manifest("0.1.6", "00", "https://h/i");
  body.resize(kManifestBodyLimit - 1, ' ');
  host_.put("/download/latest.json", body);
  EXPECT_EQ(check_both_ways(), std::vector<std::string>{"최신 버전입니다 (0.1.6)."});
}

struct DigestCase {
  const char* name;
  std::function<std::string(const std::string& hex)> make;
  std::function<std::string(const std::string& hex)> stored_json;  // as pending.json holds it
};

TEST_F(UpdateCheckTest, DigestIsComparedTrimmedAndWithoutCaseButKeptAsGiven) {
  const auto upper = [](std::string hex) {
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  const DigestCase cases[] = {
      {"upper case", upper, upper},
      {"blank padded", [](auto hex) { return "  " + hex + " "; },
       [](auto hex) { return "  " + hex + " "; }},
      {"line break after", [](auto hex) { return hex + "\\n"; },
       [](auto hex) { return hex + "\\n"; }},
      {"tab and upper", [&](auto hex) { return "\\t" + upper(hex) + "\\r\\n"; },
       [&](auto hex) { return "\\t" + upper(hex) + "\\r\\n"; }},
      // U+3000 and U+00A0 are White_Space; U+2028 escaped in the manifest, raw in the file.
      {"wide blanks", [](auto hex) { return "\xE3\x80\x80" + hex + "\xC2\xA0\\u2028"; },
       [](auto hex) { return "\xE3\x80\x80" + hex + "\xC2\xA0\xE2\x80\xA8"; }},
  };
  const std::string hex = platform::sha256_hex(installer_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    item_->set_text(kFirstItemText).ok();
    offer("0.1.7", c.make(hex));
    check_for_update(app_, false);
    EXPECT_EQ(item_->text(), kOffered);
    EXPECT_EQ(read_file(updates() / "pending.json"),
              R"({"sha256":")" + c.stored_json(hex) + R"(","url":")" + host_.url("/files/setup") +
                  R"(","version":"0.1.7"})");
  }
}

struct FailureCase {
  const char* name;
  std::function<void(UpdateCheckTest&)> setup;
  enum { could_not_check, alone, damaged } kind;
  std::string contains;
};

// Every way a check can fail: the interactive check says so, the silent one shows nothing,
// nothing is written and the tray keeps its text.
TEST_F(UpdateCheckTest, FailuresAreShownOnlyWhenAskedAndWriteNothing) {
  const std::string hex = platform::sha256_hex(installer_);
  const FailureCase cases[] = {
      {"manifest missing (404)", [](auto&) {}, FailureCase::could_not_check, "404 Not Found"},
      {"eleven redirects",
       [](UpdateCheckTest& t) {
         t.host_.put("/files/latest.json", t.manifest("0.1.7", platform::sha256_hex(t.installer_),
                                                      t.host_.url("/files/setup")));
         t.host_.redirect("/download/latest.json", "/redirect/10/files/latest.json");
       },
       FailureCase::could_not_check, "redirects"},
      {"manifest of exactly 10 MiB",
       [](UpdateCheckTest& t) {
         std::string body = t.manifest("0.1.7", "00", "https://h/i");
         body.resize(kManifestBodyLimit, ' ');
         t.host_.put("/download/latest.json", body);
       },
       FailureCase::could_not_check, "too large"},
      {"manifest redirected to http",
       [](UpdateCheckTest& t) {
         t.offer("0.1.7");
         t.host_.redirect("/download/latest.json",
                          "http://" + t.host_.authority() + "/download/latest.json");
       },
       FailureCase::could_not_check, "http"},
      {"beta version", [](UpdateCheckTest& t) { t.offer("0.1.7-beta"); },
       FailureCase::could_not_check, "\"0.1.7-beta\""},
      {"four elements",
       [&](UpdateCheckTest& t) {
         t.host_.put("/download/latest.json",
                     "[\"0.1.7\",\"" + t.host_.url("/files/setup") + "\",\"" + hex + "\",\"x\"]");
       },
       FailureCase::could_not_check, "3 elements at line 1"},
      {"no sha256",
       [](UpdateCheckTest& t) {
         t.host_.put("/download/latest.json",
                     R"({"version":"0.1.7","url":")" + t.host_.url("/files/setup") + "\"}");
       },
       FailureCase::could_not_check, "missing field `sha256`"},
      {"not JSON", [](UpdateCheckTest& t) { t.host_.put("/download/latest.json", "<html>"); },
       FailureCase::could_not_check, "line 1, column 1"},
      {"no server",
       [](UpdateCheckTest&) {
         setenv("VARNEL_UPDATE_HOST",
                ("127.0.0.1:" + std::to_string(testing::unused_port())).c_str(), 1);
       },
       FailureCase::could_not_check, "127.0.0.1"},
      {"update host with a path",
       [](UpdateCheckTest&) { setenv("VARNEL_UPDATE_HOST", "127.0.0.1/evil?", 1); },
       FailureCase::could_not_check, "VARNEL_UPDATE_HOST"},
      {"installer missing (404)",
       [](UpdateCheckTest& t) { t.offer("0.1.7", std::nullopt, t.host_.url("/files/gone")); },
       FailureCase::alone, "404 Not Found"},
      {"installer address not a URL",
       [](UpdateCheckTest& t) { t.offer("0.1.7", std::nullopt, "not a url"); }, FailureCase::alone,
       "not a url"},
      {"installer from a file URL",
       [](UpdateCheckTest& t) { t.offer("0.1.7", std::nullopt, "file:///etc/passwd"); },
       FailureCase::alone, "file"},
      {"installer address without a scheme",
       [](UpdateCheckTest& t) {
         t.offer("0.1.7", std::nullopt, t.host_.authority() + "/files/setup");
       },
       FailureCase::alone, "is not a URL"},
      {"installer address whose host reads as a scheme",
       [](UpdateCheckTest& t) {
         t.offer("0.1.7", std::nullopt,
                 "localhost:" + t.host_.authority().substr(10) + "/files/setup");
       },
       FailureCase::alone, "not an http or https URL"},
      {"a Windows program",
       [](UpdateCheckTest& t) {
         t.installer_ = "MZ\x90" + std::string(300, '\0') + "This program cannot be run";
         t.host_.put("/files/setup", t.installer_);
         t.offer("0.1.7");
       },
       FailureCase::alone, "not a program for this system"},
      {"digest of 63 characters", [&](UpdateCheckTest& t) { t.offer("0.1.7", hex.substr(0, 63)); },
       FailureCase::damaged, ""},
      {"digest of 65 characters", [&](UpdateCheckTest& t) { t.offer("0.1.7", hex + "0"); },
       FailureCase::damaged, ""},
      {"blank inside the digest",
       [&](UpdateCheckTest& t) { t.offer("0.1.7", hex.substr(0, 32) + " " + hex.substr(33)); },
       FailureCase::damaged, ""},
      {"digest of other bytes",
       [](UpdateCheckTest& t) { t.offer("0.1.7", platform::sha256_hex("other")); },
       FailureCase::damaged, ""},
      {"non-ASCII look-alike digit",
       [&](UpdateCheckTest& t) { t.offer("0.1.7", hex.substr(0, 63) + "\xEF\xBC\x90"); },
       FailureCase::damaged, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    auto item = std::make_shared<testing::FakeMenuItem>("update", kFirstItemText, false);
    app.update_item().item = item;
    ScopedEnv host_env("VARNEL_UPDATE_HOST", host_.authority());
    host_.clear();
    host_.put("/files/setup", installer_);
    c.setup(*this);

    check_for_update(app, false);
    EXPECT_TRUE(app.dialogs().empty());
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    const std::string text = app.dialogs()[0].text;
    switch (c.kind) {
      case FailureCase::could_not_check:
        EXPECT_TRUE(starts_with(text, kCouldNotCheck)) << text;
        break;
      case FailureCase::alone:
        EXPECT_FALSE(starts_with(text, kCouldNotCheck)) << text;
        EXPECT_NE(text, kDamaged);
        break;
      case FailureCase::damaged:
        EXPECT_EQ(text, kDamaged);
        break;
    }
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(updates()));
    EXPECT_EQ(item->text(), kFirstItemText);
    EXPECT_TRUE(app.exit_requests().empty());
  }
}

// Streamed in chunks, so only the count taken while receiving can stop it.
TEST_F(UpdateCheckTest, AnInstallerOfExactly200MiBIsRefusedWithTheClientsTextAlone) {
  offer("0.1.7", std::nullopt, host_.url("/stream/" + std::to_string(kInstallerBodyLimit)));
  check_for_update(app_, true);
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_FALSE(starts_with(app_.dialogs()[0].text, kCouldNotCheck));
  EXPECT_NE(app_.dialogs()[0].text.find("too large"), std::string::npos) << app_.dialogs()[0].text;
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_EQ(item_->text(), kFirstItemText);
}

TEST_F(UpdateCheckTest, AFileNamedUpdatesStopsTheCheckWithTheSystemsText) {
  write_file(updates(), "not a folder");
  offer("0.1.7");
  const auto texts = check_both_ways();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_FALSE(starts_with(texts[0], kCouldNotCheck)) << texts[0];
  EXPECT_NE(texts[0].find(updates().string()), std::string::npos) << texts[0];
  EXPECT_EQ(read_file(updates()), "not a folder");
  EXPECT_EQ(item_->text(), kFirstItemText);
}

TEST_F(UpdateCheckTest, TheBetaVersionIsNeverDownloaded) {
  offer("0.1.7-beta");
  check_both_ways();
  for (const auto& request : host_.requests()) EXPECT_EQ(request, "GET /download/latest.json");
}

TEST_F(UpdateCheckTest, APendingDownloadIsOfferedWithoutARequest) {
  write_file(updates() / "pending.json", R"({"version":"0.1.7","url":"u","sha256":"s"})");
  write_file(updates() / "Varnel-setup-0.1.7.exe", installer_);
  check_for_update(app_, false);
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(app_.dialogs().empty());
}

TEST_F(UpdateCheckTest, RetitlingWithoutAStoredItemDoesNothing) {
  app_.update_item().item.reset();
  offer("0.1.7");
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kFirstItemText);
  EXPECT_TRUE(fs::exists(updates() / "pending.json"));
}

TEST_F(UpdateCheckTest, TwoQuickChecksWithoutNetworkEachSayTheirOwn) {
  setenv("VARNEL_UPDATE_HOST", ("127.0.0.1:" + std::to_string(testing::unused_port())).c_str(), 1);
  std::thread first([&] { check_for_update_now(app_); });
  std::thread second([&] { check_for_update_now(app_); });
  first.join();
  second.join();
  ASSERT_EQ(app_.dialogs().size(), 2u);
  for (const auto& dialog : app_.dialogs()) EXPECT_TRUE(starts_with(dialog.text, kCouldNotCheck));
}

// The periodic thread: 15 s, a silent check, 21,600 s, for ever.
class ScheduleApp : public testing::FakeApp {
 public:
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex);
    asked.push_back(duration);
    item_text_at_sleep.push_back(update_item().item->text());
    changed.notify_all();
    if (asked.size() == 3) {
      // Park the thread for the rest of the process; the schedule has shown itself.
      changed.wait(lock, [] { return false; });
    }
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> asked;
  std::vector<std::string> item_text_at_sleep;
};

TEST_F(UpdateCheckTest, ThePeriodicThreadWaitsThenChecksSilentlyThenWaitsSixHours) {
  write_file(updates() / "pending.json", R"({"version":"0.1.7","url":"u","sha256":"s"})");
  write_file(updates() / "Varnel-setup-0.1.7.exe", installer_);
  // Never destroyed: the thread it serves never ends.
  static ScheduleApp* app = new ScheduleApp;
  app->update_item().item =
      std::make_shared<testing::FakeMenuItem>("update", kFirstItemText, false);
  std::thread([] { update_check_loop(*app); }).detach();

  std::unique_lock lock(app->mutex);
  ASSERT_TRUE(
      app->changed.wait_for(lock, std::chrono::seconds(30), [] { return app->asked.size() == 3; }));
  using std::chrono::milliseconds;
  EXPECT_EQ(app->asked, (std::vector<milliseconds>{milliseconds(15'000), milliseconds(21'600'000),
                                                   milliseconds(15'000)}));
  EXPECT_EQ(app->item_text_at_sleep,
            (std::vector<std::string>{kFirstItemText, kOffered, kOffered}));
  EXPECT_TRUE(app->dialogs().empty());
}

TEST_F(UpdateCheckTest, TheInstallerAddressIsReadAsTheUrlStandardReadsIt) {
  // No scheme: refused before any request for it.
  offer("0.1.7", std::nullopt, host_.authority() + "/files/setup");
  check_for_update(app_, true);
  EXPECT_EQ(host_.requests(), std::vector<std::string>{"GET /download/latest.json"});
  EXPECT_FALSE(fs::exists(updates()));

  // A blank is sent percent-encoded and backslashes are slashes, as a browser sends them.
  const std::pair<std::string, std::string> fetched[] = {
      {host_.url("/files/set up"), "GET /files/set%20up"},
      {"https://" + host_.authority() + "\\files\\setup", "GET /files/setup"},
  };
  host_.put("/files/set%20up", installer_);
  for (const auto& [address, request] : fetched) {
    SCOPED_TRACE(address);
    testing::FakeApp app;
    host_.put("/download/latest.json", nlohmann::json{{"version", "0.1.7"},
                                                      {"url", address},
                                                      {"sha256", platform::sha256_hex(installer_)}}
                                           .dump());
    check_for_update(app, false);
    EXPECT_TRUE(app.dialogs().empty());
    EXPECT_EQ(host_.requests().back(), request);
    EXPECT_EQ(read_file(updates() / "Varnel-setup-0.1.7.exe"), installer_);
    // pending.json keeps the manifest's text, not the serialization.
    EXPECT_NE(read_file(updates() / "pending.json").find(nlohmann::json(address).dump()),
              std::string::npos);
    fs::remove_all(updates());
  }
}

// However the installer's address fails, the dialog names its host and never its user name or
// password: as given, after a redirect, unreachable, not a URL or not an http one.
TEST_F(UpdateCheckTest, NoDialogShowsTheUserOrPasswordOfAnAddress) {
  const std::string with = "user:secret@" + host_.authority();
  const std::string unreachable = "127.0.0.1:" + std::to_string(testing::unused_port());
  host_.redirect("/files/moved", "https://other:hidden@" + host_.authority() + "/files/none");
  host_.put("/files/big", std::string(1000, 'x'));
  const std::pair<std::string, std::string> cases[] = {
      {"https://" + with + "/files/none",
       "404 Not Found for url (https://" + host_.authority() + "/files/none)"},
      {"https://" + with + "/files/moved",
       "for url (https://" + host_.authority() + "/files/none)"},
      {"https://user:secret@" + unreachable + "/x", "for url (https://" + unreachable + "/x)"},
      {"https://user:secret@127.0.0.1:99999/x", "\"https://127.0.0.1:99999/x\" is not a URL"},
      {"ftp://user:secret@" + host_.authority() + "/x",
       "\"ftp://" + host_.authority() + "/x\" is not an http or https URL"},
  };
  for (const auto& [address, part] : cases) {
    SCOPED_TRACE(address);
    testing::FakeApp app;
    offer("0.1.7", std::nullopt, address);
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    const std::string text = app.dialogs()[0].text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
    for (const char* secret : {"secret", "hidden", "user", "other"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

TEST_F(UpdateCheckTest, EveryDialogTextIsShortAndValidWhateverTheManifestHolds) {
  const std::string endless =
      R"({"version":"0.1.7","sha256":"x","url":")" + std::string(9'000'000, 'a');
  const std::string raw_byte = "{\"version\":\"0.1.7\",\"url\":\"\xFF\",\"sha256\":\"x\"}";
  const std::string long_address =
      manifest("0.1.7", "x",
               "https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/" +
                   std::string(20'000, 'p'));
  const std::string long_version =
      manifest(std::string(301, '1'), platform::sha256_hex(installer_), host_.url("/files/setup"));
  for (const auto& body : {endless, raw_byte, long_address, long_version}) {
    SCOPED_TRACE(body.substr(0, 60));
    testing::FakeApp app;
    host_.put("/download/latest.json", body);
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    const std::string text = app.dialogs()[0].text;
    EXPECT_LE(characters(text), kDialogTextLimit + 1) << text.substr(0, 200);
    EXPECT_EQ(decode_utf8_lossy(text), text);
    EXPECT_FALSE(fs::exists(updates() / "pending.json"));
  }
}

TEST(DialogText, IsCutAtTheLimitAndMadeValid) {
  EXPECT_EQ(dialog_text("짧은 글"), "짧은 글");
  EXPECT_EQ(dialog_text(std::string(kDialogTextLimit, 'x')), std::string(kDialogTextLimit, 'x'));
  EXPECT_EQ(dialog_text(std::string(kDialogTextLimit + 1, 'x')),
            std::string(kDialogTextLimit, 'x') + "…");
  EXPECT_EQ(dialog_text("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(TextWithoutCredentials, LeavesOutTheUserAndPasswordOfEveryAddressAndHostSetting) {
  const std::pair<std::string, std::string> cases[] = {
      {"for url (https://user:secret@host/files/none)", "for url (https://host/files/none)"},
      {R"(is not a host[:port]: "user:secret@127.0.0.1:8443")",
       R"(is not a host[:port]: "127.0.0.1:8443")"},
      {R"(last read: '"https://user:secret@…')", R"(last read: '"https://…')"},
      // Cut before its "@": what is left may be the password.
      {R"(last read: '"https://someone-with-a-long-name:sec…')", R"(last read: '"https://…')"},
      // No URL: the password holds "?" and "#".
      {R"(address "https://user:pa?ss@127.0.0.1/x" is not a URL)",
       R"(address "https://127.0.0.1/x" is not a URL)"},
      {"https://user:p#w@host/", "https://host/"},
      {"https://a@b:c%40d@host/ and ftp://u:p@other", "https://host/ and ftp://other"},
      {"https:user:secret@host/x", "https:host/x"},
      {"https:\\\\user:secret@host\\x", "https:\\\\host\\x"},
      {R"({"url":"https://user:se\"cret@host/"})", R"({"url":"https://host/"})"},
      {R"("user:se\"cret@host:1")", R"("host:1")"},
      {"socks5h://user:secret@proxy:1080 refused", "socks5h://proxy:1080 refused"},
      {"x=https://user:secret@host", "x=https://host"},
      // Nothing to leave out.
      {"https://host/files/a@b", "https://host/files/a@b"},
      {"the installer /tmp/a@b/Varnel-setup-0.1.7.exe failed",
       "the installer /tmp/a@b/Varnel-setup-0.1.7.exe failed"},
      {"https://host:8443/x…", "https://host:8443/x…"},
      {"line 1, column 5: syntax error", "line 1, column 5: syntax error"},
      {"업데이트를 확인하지 못했습니다: x", "업데이트를 확인하지 못했습니다: x"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(text_without_credentials(text), shown) << text;
    EXPECT_EQ(dialog_text(text), shown) << text;
  }
}

// The user name and password never reach a dialog, whichever of the update host setting, the
// manifest's text or an address that is no URL holds them.
TEST_F(UpdateCheckTest, NoDialogHoldsTheUserOrPasswordOfAnAddressOrHostSetting) {
  const std::pair<const char*, std::function<void(UpdateCheckTest&)>> cases[] = {
      {"update host setting",
       [](UpdateCheckTest& t) {
         setenv("VARNEL_UPDATE_HOST", ("someone:s3cret@" + t.host_.authority()).c_str(), 1);
       }},
      {"quoted by the JSON reader",
       [](UpdateCheckTest& t) {
         t.host_.put("/download/latest.json",
                     R"({"version":"0.1.7","sha256":"x","url":"https://someone:s3cret@)" +
                         t.host_.authority() + R"(/x\u12x"})");
       }},
      {"quoted by the JSON reader, cut before the @",
       [](UpdateCheckTest& t) {
         t.host_.put("/download/latest.json",
                     R"({"version":"0.1.7","sha256":"x","url":"https://someone:s3cret)" +
                         std::string(80, 'x') + "@" + t.host_.authority() + R"(/x\u12x"})");
       }},
      {"an address that is no URL",
       [](UpdateCheckTest& t) {
         t.offer("0.1.7", std::nullopt, "https://someone:s3?cret@127.0.0.1/x");
       }},
      {"a refused download",
       [](UpdateCheckTest& t) {
         t.offer("0.1.7", std::nullopt, "https://someone:s3cret@" + t.host_.authority() + "/gone");
       }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    testing::FakeApp app;
    ScopedEnv host_env("VARNEL_UPDATE_HOST", host_.authority());
    host_.clear();
    setup(*this);
    check_for_update(app, true);
    ASSERT_EQ(app.dialogs().size(), 1u);
    const std::string text = app.dialogs()[0].text;
    EXPECT_EQ(text.find("someone"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3"), std::string::npos) << text;
    EXPECT_EQ(text.find("cret"), std::string::npos) << text;
  }
}

std::string own_elf_header() {
  std::string header = read_file("/proc/self/exe");
  header.resize(4096);
  return header;
}

TEST(RunnableProgram, OnlyAnExecutableOfThisMachineOrAScriptIsTaken) {
  const std::string elf = own_elf_header();
  auto with_byte = [&](std::size_t at, char value) {
    std::string changed = elf;
    changed[at] = value;
    return changed;
  };
  // e_type at 16, e_machine at 18 (little-endian here), EI_CLASS at 4.
  const std::pair<std::string, bool> cases[] = {
      {"#!/bin/sh\nexit 0\n", true},
      {"#!", true},
      {elf, true},
      {with_byte(18, static_cast<char>(elf[18] == 0x3E ? 0xB7 : 0x3E)), false},
      {with_byte(4, elf[4] == 1 ? 2 : 1), false},
      {with_byte(16, 1), false},  // a relocatable object
      {elf.substr(0, 20), false},
      {"MZ\x90\x00", false},
      {"# !/bin/sh\n", false},
      {"", false},
  };
  for (const auto& [bytes, runnable] : cases) {
    const auto result = platform::check_runnable_program(bytes);
    EXPECT_EQ(result.ok(), runnable) << bytes.substr(0, 20);
    if (!runnable) {
      EXPECT_NE(result.error().find("not a program for this system"), std::string::npos);
    }
  }
}

TEST(ManifestAddress, IsHttpsOnTheBuiltInOrConfiguredHostWithTheFixedPath) {
  {
    ScopedEnv unset("VARNEL_UPDATE_HOST", std::nullopt);
    EXPECT_EQ(manifest_url().value(), "https://updates.varnel.app/download/latest.json");
  }
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"127.0.0.1:8443", "https://127.0.0.1:8443/download/latest.json"},
      {"updates.example", "https://updates.example/download/latest.json"},
      {"[::1]:9", "https://[::1]:9/download/latest.json"},
      {"", "https://updates.varnel.app/download/latest.json"},
      {"host/path", std::nullopt},
      {"user@host", std::nullopt},
      {"host:80?x", std::nullopt},
      {"host:", std::nullopt},
      {"https://host", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VARNEL_UPDATE_HOST", value);
    const auto url = manifest_url();
    ASSERT_EQ(url.ok(), expected.has_value()) << value;
    if (expected) {
      EXPECT_EQ(*url, *expected);
    }
  }
}

TEST(DigestCheck, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  const std::string hex = platform::sha256_hex("abc");
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::pair<std::string, bool> cases[] = {
      {hex, true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {"\x09\x0A\x0B\x0C\x0D\x20" + hex, true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80" + hex + "\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8", true},
      {hex + "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},
      {"\xE2\x80\x8B" + hex, false},  // U+200B is not White_Space
      {hex.substr(0, 63), false},
      {hex + "a", false},
      {hex.substr(0, 10) + " " + hex.substr(11), false},
      {"", false},
  };
  for (const auto& [text, good] : cases) EXPECT_EQ(digest_matches(hex, text), good) << text;
}

}  // namespace
}  // namespace varnel
