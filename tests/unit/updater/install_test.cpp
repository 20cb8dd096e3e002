#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check_fixture.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "updater/install.hpp"

namespace varnel {
namespace {
using testing::read_file;
using testing::write_file;

// The installer records its arguments; the program records that it started and with how many.
// Both live under folders whose names hold blanks, quotes and shell syntax, which must reach
// the system as they are.
class InstallTest : public UpdateCheckTest {
 public:
  InstallTest() {
    reset_install_guard();
    installer_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_.string() + "'\n";
    host_.put("/files/setup", installer_);
    write_file(program_,
               "#!/bin/sh\nprintf 'started %s\\n' \"$#\" >> '" + started_.string() + "'\n");
    fs::permissions(program_, fs::perms::owner_all);
    app_.set_executable_path(program_);
  }

  // Generous: the detached shell runs on its own schedule.
  static bool wait_for_file(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(path) && !read_file(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path record_ = data_.path() / "installer-args.txt";
  fs::path started_ = data_.path() / "program-started.txt";
  fs::path program_ = data_.path() / "my prog" / "var nel's \"app\" $(touch pwned);x";
};

TEST_F(InstallTest, AnInteractiveCheckInstallsTheVerifiedDownloadAndRestartsTheProgram) {
  offer("0.1.7");
  check_for_update(app_, true);

  EXPECT_TRUE(app_.dialogs().empty());
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  EXPECT_GE(app_.runner().generation->load(), 1u) << "the runner was not stopped first";
  ASSERT_TRUE(wait_for_file(started_));
  EXPECT_EQ(read_file(record_), "/S\n");
  EXPECT_EQ(read_file(started_), "started 0\n");
  EXPECT_FALSE(fs::exists("pwned"));
  // The download stays until a later start finds it no longer newer.
  EXPECT_TRUE(fs::exists(updates() / "pending.json"));
  EXPECT_EQ(host_.requests().size(), 2u);
}

TEST_F(InstallTest, APendingDownloadIsInstalledWithoutGoingToTheNetwork) {
  write_file(updates() / "pending.json", R"(["0.1.7","u","s"])");
  write_file(updates() / "Varnel-setup-0.1.7.exe", installer_);
  fs::permissions(updates() / "Varnel-setup-0.1.7.exe", fs::perms::owner_all);
  check_for_update(app_, true);

  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  ASSERT_TRUE(wait_for_file(started_));
  EXPECT_EQ(read_file(record_), "/S\n");
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(InstallTest, ASecondInstallWhileOneIsUnderWayIsRefused) {
  write_file(updates() / "Varnel-setup-0.1.7.exe", installer_);
  fs::permissions(updates() / "Varnel-setup-0.1.7.exe", fs::perms::owner_all);
  install_update(app_, updates() / "Varnel-setup-0.1.7.exe");
  install_update(app_, updates() / "Varnel-setup-0.1.7.exe");
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(app_.runner().generation->load(), 1u);
  ASSERT_TRUE(wait_for_file(started_));
}

TEST_F(InstallTest, OverlappingChecksInstallOnce) {
  offer("0.1.7");
  std::thread first([&] { check_for_update_now(app_); });
  std::thread second([&] { check_for_update_now(app_); });
  first.join();
  second.join();
  EXPECT_TRUE(app_.dialogs().empty());
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  ASSERT_TRUE(wait_for_file(started_));
  EXPECT_EQ(read_file(updates() / "Varnel-setup-0.1.7.exe"), installer_);
}

TEST_F(InstallTest, AnUnknownProgramPathStillRunsTheInstaller) {
  app_.set_executable_path(std::nullopt);
  offer("0.1.7");
  check_for_update(app_, true);
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(wait_for_file(record_));
  EXPECT_EQ(read_file(record_), "/S\n");
}

TEST_F(InstallTest, TheProgramStartedAgainLearnsWhichInstallerRanAndHowItEnded) {
  const fs::path seen = data_.path() / "outcome.txt";
  write_file(program_, "#!/bin/sh\nprintf '%s' \"$VARNEL_INSTALL_OUTCOME\" > '" + seen.string() +
                           ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'\n");
  fs::permissions(program_, fs::perms::owner_all);
  const fs::path installer = updates() / "Varnel-setup-0.1.7.exe";
  for (const auto& [script, status] : std::vector<std::pair<std::string, std::string>>{
           {"#!/bin/sh\nexit 3\n", "3"}, {"#!/bin/sh\nexit 0\n", "0"}}) {
    SCOPED_TRACE(script);
    reset_install_guard();
    fs::remove(seen);
    write_file(installer, script);
    fs::permissions(installer, fs::perms::owner_all);
    install_update(app_, installer);
    ASSERT_TRUE(wait_for_file(seen));
    EXPECT_EQ(read_file(seen), status + ":" + installer.string());
    const auto outcome = parse_install_outcome(read_file(seen));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->installer, installer);
  }
}

// The program asking for the install must be gone before the installer runs, or an installer
// that writes over the program's file fails ("Text file busy"), and before the new start, or
// the new start would only hand over to it and end.
TEST_F(InstallTest, TheLineRunsTheInstallerAndTheProgramOnlyOnceTheAskingProcessHasGone) {
  const pid_t asking = ::fork();
  ASSERT_GE(asking, 0);
  if (asking == 0) {
    ::usleep(500'000);
    ::_exit(0);
  }
  std::thread reap([asking] { ::waitpid(asking, nullptr, 0); });
  const auto observer = [&](const fs::path& seen) {
    return "#!/bin/sh\nif kill -0 " + std::to_string(asking) +
           " 2>/dev/null; then s=running; else s=gone; fi\necho $s >> '" + seen.string() + "'\n";
  };
  const fs::path by_installer = data_.path() / "installer-saw.txt";
  const fs::path by_program = data_.path() / "program-saw.txt";
  write_file(program_, observer(by_program));
  fs::permissions(program_, fs::perms::owner_all);
  const fs::path installer = record_.parent_path() / "observing.sh";
  write_file(installer, observer(by_installer));
  fs::permissions(installer, fs::perms::owner_all);
  platform::SpawnOptions line;
  line.program = "/bin/sh";
  line.args = {
      "-c", kInstallShellLine, "sh", installer.string(), program_.string(), std::to_string(asking)};
  line.pipe_output = false;
  auto shell = platform::spawn_process(line);
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_TRUE(wait_for_file(by_program));
  reap.join();
  EXPECT_EQ(read_file(by_installer), "gone\n");
  EXPECT_EQ(read_file(by_program), "gone\n");
}

// The installer holds the lock for as long as it runs; the program started after it does not.
TEST_F(InstallTest, TheInstallerHoldsTheInstallLockAndTheProgramStartedAfterItDoesNot) {
  const fs::path lock = updates() / kInstallLockName;
  const auto probe = [&](const fs::path& seen) {
    return "#!/bin/sh\nflock -n '" + lock.string() + "' true; echo $? > '" + seen.string() +
           ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'\n";
  };
  const fs::path by_installer = data_.path() / "installer-saw.txt";
  const fs::path by_program = data_.path() / "program-saw.txt";
  write_file(program_, probe(by_program));
  fs::permissions(program_, fs::perms::owner_all);
  const fs::path installer = updates() / "Varnel-setup-0.1.7.exe";
  write_file(installer, probe(by_installer));
  fs::permissions(installer, fs::perms::owner_all);
  install_update(app_, installer);
  ASSERT_TRUE(wait_for_file(by_program));
  EXPECT_EQ(read_file(by_installer), "1\n") << "the installer ran without the lock";
  EXPECT_EQ(read_file(by_program), "0\n") << "the program started again holds the lock";
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
}

// A later start found the same update pending while its installer still ran: no second one,
// the runner goes on, and the user learns why.
TEST_F(InstallTest, AnInstallWhileAnInstallerOfTheDownloadStillRunsStartsNothing) {
  const fs::path installer = updates() / "Varnel-setup-0.1.7.exe";
  write_file(installer, installer_);
  fs::permissions(installer, fs::perms::owner_all);
  auto attempt = platform::FileLock::Attempt::unavailable;
  auto held = platform::FileLock::try_take(updates() / kInstallLockName, true, &attempt);
  ASSERT_TRUE(held);
  EXPECT_TRUE(installer_still_running(installer));

  install_update(app_, installer);
  EXPECT_TRUE(app_.exit_requests().empty());
  EXPECT_EQ(app_.runner().generation->load(), 0u) << "the runner was stopped";
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_EQ(app_.dialogs()[0].text, "업데이트를 설치하지 못했습니다: the installer " +
                                        installer.string() + " is still running");

  held.reset();  // that installer has ended
  EXPECT_FALSE(installer_still_running(installer));
  install_update(app_, installer);
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(wait_for_file(record_));
  EXPECT_EQ(read_file(record_), "/S\n");
}

TEST(InstallOutcome, ReadsTheStatusAndThePathOrNothing) {
  const std::pair<std::string, std::optional<InstallOutcome>> cases[] = {
      {"1:/data/updates/Varnel-setup-0.1.7.exe",
       InstallOutcome{1, "/data/updates/Varnel-setup-0.1.7.exe"}},
      {"126:/a b/c:d", InstallOutcome{126, "/a b/c:d"}},
      {"0:x", InstallOutcome{0, "x"}},
      {"", std::nullopt},
      {"1:", std::nullopt},
      {":/x", std::nullopt},
      {"256:/x", std::nullopt},
      {"1000:/x", std::nullopt},
      {"-1:/x", std::nullopt},
      {"/x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = parse_install_outcome(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (!got) continue;
    EXPECT_EQ(got->exit_status, expected->exit_status) << text;
    EXPECT_EQ(got->installer, expected->installer) << text;
  }
}

TEST(InstallOutcome, TheReasonNamesTheInstallerAndHowItEnded) {
  const std::pair<int, std::string> cases[] = {
      {1, "failed with exit status 1"}, {126, "could not be run"}, {127, "was not found"},
      {137, "ended by signal 9"},       {0, "without installing"},
  };
  for (const auto& [status, part] : cases) {
    const std::string reason = install_failure_reason({status, "/u/Varnel-setup-0.1.7.exe"});
    EXPECT_NE(reason.find(part), std::string::npos) << reason;
    EXPECT_NE(reason.find("/u/Varnel-setup-0.1.7.exe"), std::string::npos) << reason;
  }
}

// Checks, from inside the change, that it runs on the main thread with the item's lock held.
class WitnessItem : public testing::FakeMenuItem {
 public:
  WitnessItem(platform::App& app) : FakeMenuItem("update", kFirstItemText, false), app_(app) {}
  Result<void> set_text(const std::string& text) override {
    on_main = app_.on_main_thread();
    lock_held = !app_.update_item().mutex.try_lock();
    if (!lock_held) app_.update_item().mutex.unlock();
    return FakeMenuItem::set_text(text);
  }
  platform::App& app_;
  bool on_main = false;
  bool lock_held = false;
};

TEST_F(InstallTest, TheTrayTextChangesOnTheMainThreadUnderTheItemLock) {
  auto item = std::make_shared<WitnessItem>(app_);
  app_.update_item().item = item;
  set_update_item_text(app_, "0.1.7");
  EXPECT_EQ(item->text(), kOffered);
  EXPECT_TRUE(item->on_main);
  EXPECT_TRUE(item->lock_held);
}

}  // namespace
}  // namespace varnel
