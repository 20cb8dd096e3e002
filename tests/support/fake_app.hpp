#pragma once
// A fake application handle for unit tests: records what the logic asks of the shell and runs
// "main-thread" work on a loop thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "platform/app.hpp"
#include "runner/runner.hpp"
#include "shell/update_item.hpp"

namespace varnel::testing {

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void load_url(const std::string& href) override;
  void unminimize() override;
  void show() override;
  void focus() override;
  Result<void> hide() override;

  std::vector<std::string> loads() const;
  // "unminimize", "show", "focus", "hide" and "load <href>" in call order.
  std::vector<std::string> calls() const;
  bool visible() const;

 private:
  void record(std::string call);
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> loads_;
  bool visible_ = true;
};

class FakeMenuItem : public platform::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool checked)
      : id_(std::move(id)), text_(std::move(text)), checked_(checked) {}
  const std::string& id() const override { return id_; }
  std::string text() const override;
  Result<void> set_text(const std::string& text) override;
  bool checked() const override;
  Result<void> set_checked(bool checked) override;
  std::atomic<bool> fail_set_checked{false};
  // How the item was asked for; set by FakeApp::create_menu_item before the item is shared.
  bool enabled = true;
  bool check_item = false;

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool checked_ = false;
};

class FakeAutostart : public platform::Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  std::atomic<bool> enabled{false};
  std::atomic<bool> fail_query{false};
  std::atomic<bool> fail_change{false};
  std::atomic<int> query_calls{0};
  std::atomic<int> enable_calls{0};
  std::atomic<int> disable_calls{0};
};

class FakeApp : public platform::App {
 public:
  // The context is built from an empty page table unless one is given.
  FakeApp();
  explicit FakeApp(AppContext context);
  ~FakeApp() override;

  Runner& runner() override { return runner_; }
  UpdateItem& update_item() override { return update_item_; }
  const AppContext& context() const override { return context_; }
  bool on_main_thread() const override;
  bool post(std::function<void()> fn) override;
  bool post_and_wait(std::function<void()> fn) override;
  std::shared_ptr<platform::Window> window(const std::string& label) override;
  void request_exit(int code) override;
  void show_message(const platform::MessageDialog& dialog) override;
  platform::Autostart& autostart() override { return autostart_; }
  Result<std::shared_ptr<platform::MenuItem>> create_menu_item(const std::string& id,
                                                               const std::string& text,
                                                               bool enabled, bool check_item,
                                                               bool checked) override;
  Result<void> build_tray(platform::TrayConfig config) override;
  Result<void> open_in_browser(const std::string& address) override;
  std::optional<std::filesystem::path> executable_path() override;
  std::optional<std::filesystem::path> home_dir() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Runs fn as the main thread would and waits for it.
  void run_on_main(const std::function<void()>& fn);
  // Waits until every queued main-thread task has run.
  void drain();

  // Test controls.
  std::shared_ptr<FakeWindow> main_window() const { return main_window_; }
  void remove_main_window();
  void set_executable_path(std::optional<std::filesystem::path> path);
  void set_home_dir(std::optional<std::filesystem::path> path);
  // Real sleeps last duration * scale (default 1/1000); the asked total is recorded.
  void set_time_scale(double scale) { time_scale_ = scale; }
  std::chrono::milliseconds slept() const { return std::chrono::milliseconds(slept_ms_.load()); }
  std::vector<std::chrono::milliseconds> sleeps() const;

  std::vector<int> exit_requests() const;
  std::vector<platform::MessageDialog> dialogs() const;
  std::vector<std::string> browser_opens() const;
  std::optional<platform::TrayConfig> tray() const;
  std::vector<std::shared_ptr<FakeMenuItem>> menu_items() const;

  std::atomic<bool> fail_browser{false};
  std::atomic<bool> fail_tray{false};
  std::string fail_menu_item_id;  // creating the item with this id fails
  // Called (on the asking thread) when a dialog is shown, before show_message returns.
  std::function<void(const platform::MessageDialog&)> on_dialog;
  // Called with the config when a tray is built (before fail_tray is looked at).
  std::function<void(const platform::TrayConfig&)> on_build_tray;
  // Called (on the sleeping thread) at the start of every sleep_for, with the asked duration.
  // Set it before any thread can sleep.
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  void loop();

  AppContext context_;
  Runner runner_;
  UpdateItem update_item_;
  FakeAutostart autostart_;
  std::shared_ptr<FakeWindow> main_window_ = std::make_shared<FakeWindow>("main");

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::thread loop_thread_;

  std::optional<std::filesystem::path> executable_path_;
  std::optional<std::filesystem::path> home_dir_;
  double time_scale_ = 0.001;
  std::atomic<long long> slept_ms_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<int> exit_requests_;
  std::vector<platform::MessageDialog> dialogs_;
  std::vector<std::string> browser_opens_;
  std::optional<platform::TrayConfig> tray_;
  std::vector<std::shared_ptr<FakeMenuItem>> menu_items_;
};

}  // namespace varnel::testing
