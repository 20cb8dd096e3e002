#include "updater/install.hpp"

#include <atomic>
#include <thread>

#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "shell/update_item.hpp"
#include "updater/update_check.hpp"

namespace varnel {
namespace {

// Two checks may reach an install close together; only the first starts an installer. It stays
// set after a successful start, since the application is then on its way out.
std::atomic<bool> g_install_under_way{false};

}  // namespace

void install_update(platform::App& app, const std::filesystem::path& installer) {
  if (g_install_under_way.exchange(true)) return;
  kill_runner(app);

  const std::filesystem::path program = app.executable_path().value_or(std::filesystem::path());
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", kInstallShellLine, "sh", installer.string(), program.string()};
  options.pipe_output = false;
  options.new_session = true;

  auto child = platform::spawn_process(options);
  if (child) {
    app.request_exit(0);
    return;  // the handle is released here; the shell goes on by itself and is reaped
  }
  // The dialog blocks until it is closed, which the main thread must never do (the setup hook
  // installs from there); the runner starts again only once the user has closed it.
  auto report = [&app, text = "업데이트를 설치하지 못했습니다: " + child.error()] {
    show_update_message(app, text);
    spawn_runner(app, false);
    g_install_under_way = false;
  };
  if (app.on_main_thread()) {
    std::thread(report).detach();
  } else {
    report();
  }
}

void reset_install_guard() {
  g_install_under_way = false;
}

void set_update_item_text(platform::App& app, const std::string& version) {
  UpdateItem& shared = app.update_item();
  std::lock_guard lock(shared.mutex);
  if (!shared.item) return;
  const std::string text = "업데이트 " + version + " 설치 (다시 시작)";
  auto item = shared.item;
  // Waited for while the lock is held; the main thread takes this lock only in the setup hook,
  // before any update thread exists.
  app.post_and_wait([item, text] { (void)item->set_text(text); });
}

}  // namespace varnel
