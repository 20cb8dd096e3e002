#include "support/fake_app.hpp"

#include <thread>

namespace varnel::testing {

void FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeWindow::load_url(const std::string& href) {
  std::lock_guard lock(mutex_);
  calls_.push_back("load " + href);
  loads_.push_back(href);
}

void FakeWindow::unminimize() { record("unminimize"); }

void FakeWindow::show() {
  std::lock_guard lock(mutex_);
  calls_.push_back("show");
  visible_ = true;
}

void FakeWindow::focus() { record("focus"); }

Result<void> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  calls_.push_back("hide");
  visible_ = false;
  return {};
}

std::vector<std::string> FakeWindow::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

std::string FakeMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Result<void> FakeMenuItem::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  return {};
}

bool FakeMenuItem::checked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

Result<void> FakeMenuItem::set_checked(bool checked) {
  if (fail_set_checked) return fail("check mark refused");
  std::lock_guard lock(mutex_);
  checked_ = checked;
  return {};
}

Result<bool> FakeAutostart::is_enabled() {
  ++query_calls;
  if (fail_query) return fail("autostart query failed");
  return enabled.load();
}

Result<void> FakeAutostart::enable() {
  ++enable_calls;
  if (fail_change) return fail("autostart enable failed");
  enabled = true;
  return {};
}

Result<void> FakeAutostart::disable() {
  ++disable_calls;
  if (fail_change) return fail("autostart disable failed");
  enabled = false;
  return {};
}

FakeApp::FakeApp() : FakeApp(build_app_context(PageTable{})) {}

FakeApp::FakeApp(AppContext context) : context_(std::move(context)) {
  executable_path_ = std::filesystem::path(VARNEL_BINARY_DIR) / "varnel";
  loop_thread_ = std::thread([this] { loop(); });
}

FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  loop_thread_.join();
}

void FakeApp::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == loop_thread_.get_id(); }

bool FakeApp::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool FakeApp::post_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool posted = post([&] {
    fn();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
  return true;
}

void FakeApp::run_on_main(const std::function<void()>& fn) { post_and_wait(fn); }

void FakeApp::drain() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

std::shared_ptr<platform::Window> FakeApp::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (main_window_ && main_window_->label() == label) return main_window_;
  return nullptr;
}

void FakeApp::remove_main_window() {
  std::lock_guard lock(mutex_);
  main_window_.reset();
}

void FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

void FakeApp::show_message(const platform::MessageDialog& dialog) {
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
  }
  if (on_dialog) on_dialog(dialog);
}

Result<std::shared_ptr<platform::MenuItem>> FakeApp::create_menu_item(const std::string& id,
                                                                      const std::string& text,
                                                                      bool enabled,
                                                                      bool check_item,
                                                                      bool checked) {
  std::lock_guard lock(mutex_);
  if (!fail_menu_item_id.empty() && fail_menu_item_id == id) return fail("menu item refused");
  auto item = std::make_shared<FakeMenuItem>(id, text, check_item && checked);
  item->enabled = enabled;
  item->check_item = check_item;
  menu_items_.push_back(item);
  return std::shared_ptr<platform::MenuItem>(item);
}

Result<void> FakeApp::build_tray(platform::TrayConfig config) {
  if (on_build_tray) on_build_tray(config);
  if (fail_tray) return fail("tray refused");
  std::lock_guard lock(mutex_);
  tray_ = std::move(config);
  return {};
}

Result<void> FakeApp::open_in_browser(const std::string& address) {
  if (fail_browser) return fail("no browser");
  std::lock_guard lock(mutex_);
  browser_opens_.push_back(address);
  return {};
}

std::optional<std::filesystem::path> FakeApp::executable_path() {
  std::lock_guard lock(mutex_);
  return executable_path_;
}

std::optional<std::filesystem::path> FakeApp::home_dir() {
  std::lock_guard lock(mutex_);
  return home_dir_;
}

void FakeApp::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(path);
}

void FakeApp::set_home_dir(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  home_dir_ = std::move(path);
}

void FakeApp::sleep_for(std::chrono::milliseconds duration) {
  if (on_sleep) on_sleep(duration);
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  slept_ms_ += duration.count();
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * time_scale_));
}

std::vector<std::chrono::milliseconds> FakeApp::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::vector<platform::MessageDialog> FakeApp::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::string> FakeApp::browser_opens() const {
  std::lock_guard lock(mutex_);
  return browser_opens_;
}

std::optional<platform::TrayConfig> FakeApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::shared_ptr<FakeMenuItem>> FakeApp::menu_items() const {
  std::lock_guard lock(mutex_);
  return menu_items_;
}

}  // namespace varnel::testing
