#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check_fixture.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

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

// Runs `body` in a child process that sees `folder` read-only: as a read-only bind mount in a
// private mount namespace where this runs as root (permission bits stop no write of root's), by
// its permission bits elsewhere. The child's failures come back as text, "" when there are none;
// nothing when the folder could not be made read-only here.
std::optional<std::string> in_read_only_world(const fs::path& folder,
                                              const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    const auto say = [&](const std::string& text, int code) {
      (void)!::write(pipe_ends[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
              0) {
        say("", 77);
      }
    } else if (::chmod(folder.c_str(), 0555) != 0) {
      say("", 77);
    }
    const fs::path probe = folder / "probe";
    if (::mkdir(probe.c_str(), 0700) == 0) say("the folder is not read-only", 1);
    say(body(), 0);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0700);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status)) return "the child ended abnormally";
  return said;
}

// One installer at a time in every state of the folders: whatever stands at the lock file's
// place, and whether or not the updates folder or the data folder can be written.
TEST(InstallLock, IsHadOnceAndSeenHeldInEveryStateOfTheFolders) {
  enum class ReadOnly { none, updates, data };
  struct Case {
    const char* name;
    std::function<void(const fs::path& updates)> setup;
    ReadOnly read_only;
  };
  const Case cases[] = {
      {"a writable folder", [](const fs::path&) {}, ReadOnly::none},
      {"a folder at the lock",
       [](const fs::path& updates) { fs::create_directories(updates / kInstallLockName / "x"); },
       ReadOnly::none},
      {"a FIFO at the lock",
       [](const fs::path& updates) {
         ASSERT_EQ(::mkfifo((updates / kInstallLockName).c_str(), 0600), 0);
       },
       ReadOnly::none},
      {"a link at the lock",
       [](const fs::path& updates) {
         write_file(updates.parent_path() / "elsewhere", "");
         fs::create_symlink(updates.parent_path() / "elsewhere", updates / kInstallLockName);
       },
       ReadOnly::none},
      {"a read-only updates folder", [](const fs::path&) {}, ReadOnly::updates},
      {"a read-only updates folder with its lock file",
       [](const fs::path& updates) { write_file(updates / kInstallLockName, ""); },
       ReadOnly::updates},
      {"a folder at the lock in a read-only updates folder",
       [](const fs::path& updates) { fs::create_directories(updates / kInstallLockName); },
       ReadOnly::updates},
      {"a read-only data folder", [](const fs::path&) {}, ReadOnly::data},
      {"a read-only data folder with the lock file",
       [](const fs::path& updates) { write_file(updates / kInstallLockName, ""); }, ReadOnly::data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data("varnel lock");
    const fs::path updates = data.path() / "updates";
    fs::create_directories(updates);
    c.setup(updates);
    const fs::path installer = updates / "Varnel-setup-0.1.7.exe";
    write_file(installer, "#!/bin/sh\n");
    const auto check = [&]() -> std::string {
      std::string failures;
      const auto expect = [&](bool holds, const char* what) {
        if (!holds) failures += std::string(what) + "; ";
      };
      auto first = take_install_lock(updates);
      expect(first.state == InstallLockState::taken, "the first taker did not get the lock");
      expect(!first.descriptors().empty(), "the lock has no descriptor to hand on");
      expect(installer_still_running(installer), "a held lock was not seen");
      expect(take_install_lock(updates).state == InstallLockState::held_elsewhere,
             "a second taker got the lock");
      first = InstallLock{};
      expect(install_lock_state(installer) == InstallLockState::taken,
             "the lock was not free again");
      return failures;
    };
    if (c.read_only == ReadOnly::none) {
      EXPECT_EQ(check(), "");
      continue;
    }
    const auto said =
        in_read_only_world(c.read_only == ReadOnly::updates ? updates : data.path(), check);
    if (!said) GTEST_SKIP() << "a folder cannot be made read-only here";
    EXPECT_EQ(*said, "");
  }
}

TEST(InstallLock, CannotBeHadWithoutAFolder) {
  testing::TempDir data("varnel lock");
  EXPECT_EQ(take_install_lock(data.path() / "updates").state, InstallLockState::unavailable);
  write_file(data.path() / "updates", "a file");
  EXPECT_EQ(take_install_lock(data.path() / "updates").state, InstallLockState::unavailable);
}

// Nothing can tell whether an installer runs from there: none is run.
TEST_F(InstallTest, WhereNoInstallLockCanBeHadNoInstallerRuns) {
  const fs::path installer = data_.path() / "no such folder" / "Varnel-setup-0.1.7.exe";
  install_update(app_, installer);
  EXPECT_TRUE(app_.exit_requests().empty());
  EXPECT_EQ(app_.runner().generation->load(), 0u) << "the runner was stopped";
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_EQ(app_.dialogs()[0].text,
            "업데이트를 설치하지 못했습니다: no install lock can be had in "
            "the folder " +
                installer.parent_path().string());
}

// The shell holds the lock while the installer runs and lets go of it when the installer ends,
// though a process the installer left behind still runs: that one is no installer.
TEST_F(InstallTest, TheLockIsLetGoWhenTheInstallerEndsThoughWhatItLeftRunsOn) {
  const fs::path left = data_.path() / "left-behind";
  const auto probe = [&](const fs::path& seen) {
    return "flock -n '" + (updates() / kInstallLockName).string() + "' true; a=$?; flock -n '" +
           updates().string() + "' true; echo \"$a $?\" > '" + seen.string() + ".tmp'\nmv '" +
           seen.string() + ".tmp' '" + seen.string() + "'\n";
  };
  const fs::path by_installer = data_.path() / "installer-saw.txt";
  const fs::path by_program = data_.path() / "program-saw.txt";
  const fs::path installer = updates() / "Varnel-setup-0.1.7.exe";
  write_file(installer, "#!/bin/sh\nsleep 30 &\necho $! > '" + left.string() + ".tmp'\nmv '" +
                            left.string() + ".tmp' '" + left.string() + "'\n" +
                            probe(by_installer) + "exit 0\n");
  fs::permissions(installer, fs::perms::owner_all);
  write_file(program_, "#!/bin/sh\n" + probe(by_program));
  fs::permissions(program_, fs::perms::owner_all);

  install_update(app_, installer);
  ASSERT_TRUE(wait_for_file(by_program));
  ASSERT_TRUE(wait_for_file(left));
  const pid_t leftover = std::stoi(read_file(left));
  EXPECT_EQ(::kill(leftover, 0), 0) << "what the installer left has ended already";
  EXPECT_EQ(read_file(by_installer), "1 1\n") << "the installer ran without the lock";
  EXPECT_EQ(read_file(by_program), "0 0\n") << "what the installer left holds the lock";
  EXPECT_EQ(install_lock_state(installer), InstallLockState::taken);
  EXPECT_TRUE(installer_started_before(installer));
  ::kill(leftover, SIGKILL);
}

// A later start runs no installer that has run already; a new download may run again.
TEST_F(InstallTest, AnInstallerIsRememberedAsStartedUntilANewDownloadReplacesIt) {
  const fs::path installer = updates() / "Varnel-setup-0.1.7.exe";
  write_file(installer, installer_);
  fs::permissions(installer, fs::perms::owner_all);
  EXPECT_FALSE(installer_started_before(installer));
  install_update(app_, installer);
  EXPECT_EQ(app_.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(installer_started_before(installer));
  EXPECT_FALSE(installer_started_before(updates() / "Varnel-setup-0.1.8.exe"));

  offer("0.1.7");
  check_for_update(app_, false);
  EXPECT_EQ(item_->text(), kOffered);
  EXPECT_FALSE(installer_started_before(installer));
}

// Clearing a stale download away would remove the lock of an installer that still runs from
// the folder, and a later start would take a new lock beside it.
TEST_F(InstallTest, AStaleDownloadStaysWhileAnInstallerHoldsTheLock) {
  const std::pair<const char*, std::function<std::optional<platform::FileLock>()>> holders[] = {
      {"the lock file",
       [&] {
         auto attempt = platform::FileLock::Attempt::unavailable;
         return platform::FileLock::try_take(updates() / kInstallLockName, true, &attempt);
       }},
      {"the folder",
       [&] {
         auto attempt = platform::FileLock::Attempt::unavailable;
         return platform::FileLock::try_take_folder(updates(), &attempt);
       }},
  };
  for (const auto& [name, hold] : holders) {
    SCOPED_TRACE(name);
    write_file(updates() / "pending.json", R"(["0.1.6","u","s"])");
    write_file(updates() / "Varnel-setup-0.1.6.exe", installer_);
    auto held = hold();
    ASSERT_TRUE(held);
    EXPECT_FALSE(load_pending_update(app_));
    EXPECT_TRUE(fs::exists(updates() / "pending.json"));
    held.reset();
    EXPECT_FALSE(load_pending_update(app_));
    EXPECT_FALSE(fs::exists(updates()));
  }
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
