// The real program's tray, as a desktop panel and the user meet it: run inside Xvfb with a
// private session bus (xvfb-run -a dbus-run-session), with our own StatusNotifierWatcher, a hub
// on loopback, a `node` that only sleeps, and an update host where nothing listens.

#include <arpa/inet.h>
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbus_test_support.hpp"
#include "update_host.hpp"

// Last: Xlib's macros (Status, Bool, None) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varnel {
namespace {

using namespace varnel::testing;
using namespace std::chrono_literals;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
const std::string kOffered = "업데이트 0.1.7 설치 (다시 시작)";
const std::vector<std::string> kLabels = {
    "Varnel 열기", "PC 연결 상태", "로그인할 때 실행", "업데이트 확인", "", "종료"};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Ended, or a zombie nobody has reaped yet: either way no runner is left working.
bool process_ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---------------------------------------------------------------------------------------------
// A hub on loopback that records the request lines it gets.

class LoopbackHub {
 public:
  LoopbackHub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHub() {
    stop_ = true;
    thread_.join();
    for (auto& client : clients_) client.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hub/"; }
  // The request lines that arrived ("GET /hub/ HTTP/1.1").
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) clients_.emplace_back([this, client] { serve(client); });
    }
  }

  // One connection, one request: browsers open connections ahead of need, so one may stay
  // silent for a long time and others must not wait for it.
  void serve(int client) {
    std::string request;
    char buffer[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      const int ready = ::poll(&readable, 1, 50);
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (request.find("\r\n") != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string body = "<html><head><title>hub</title></head><body>hub</body></html>";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      (void)!::write(client, reply.data(), reply.size());
    }
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;  // only the accepting thread adds to it
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// ---------------------------------------------------------------------------------------------
// The program's window on the X server.

class XWindows {
 public:
  XWindows() : display_(XOpenDisplay(nullptr)) {
    // Windows of the program come and go while we look: an error about one that has just gone
    // must not end the test process (Xlib's default handler exits).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindows() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Top-level windows whose title is exactly `title`.
  std::vector<Window> titled(const std::string& title) {
    std::vector<Window> found;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return found;
    }
    for (unsigned i = 0; i < count; ++i) {
      if (title_of(children[i]) == title) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
  }

  bool mapped(Window window) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    return attributes.map_state == IsViewable;
  }

  int mapped_titled(const std::string& title) {
    int count = 0;
    for (Window window : titled(title)) count += mapped(window) ? 1 : 0;
    return count;
  }

  // Mapped message dialogs (not the main window) with this title.
  std::vector<Window> dialogs(const std::string& title) {
    std::vector<Window> found;
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    for (Window window : titled(title)) {
      if (!mapped(window)) continue;
      Atom actual = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, window, type, 0, 16, False, XA_ATOM, &actual, &format,
                             &items, &after, &data) == Success &&
          data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < items; ++i) {
          if (atoms[i] == dialog) found.push_back(window);
        }
        XFree(data);
      }
    }
    return found;
  }

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Box box(Window window) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (!XGetWindowAttributes(display_, window, &attributes)) return {};
    return {attributes.x, attributes.y, attributes.width, attributes.height};
  }
  Box screen() {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::string title_of(Window window) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
      return title;
    }
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  Display* display_;
};

// ---------------------------------------------------------------------------------------------
// One run of the program in its own little world.

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VARNEL_TEST_PROGRAM)) {
      GTEST_SKIP() << "the program is not built: " << VARNEL_TEST_PROGRAM;
    }
    bus_ = private_session_connection();
    ASSERT_TRUE(bus_) << "no session bus: run under dbus-run-session";
    std::random_device random;
    root_ =
        std::filesystem::temp_directory_path() / ("varnel-e2e-tray-" + std::to_string(random()));
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "home" / "data");
    std::filesystem::create_directories(root_ / "home" / "cache");
    write_text(root_ / "bin" / "node",
               "#!/bin/sh\necho $$ >> \"$VARNEL_TEST_NODE_PIDS\"\nexec sleep 300\n", 0700);
  }

  void TearDown() override {
    // What would start an instance once the rest has gone (an install line) goes first.
    for (int pid : kill_first_) ::kill(pid, SIGKILL);
    if (process_) {
      if (!exited_) g_subprocess_force_exit(process_);
      spin_until([this] { return exited_; }, 20s);
      g_object_unref(process_);
    }
    // Instances started again by an install line are no children of ours.
    for (int pid : program_pids()) ::kill(pid, SIGKILL);
    for (int pid : node_pids()) {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
    std::error_code error;
    if (!root_.empty()) std::filesystem::remove_all(root_, error);
  }

  std::filesystem::path autostart_entry() const {
    return root_ / "config" / "autostart" / "Varnel.desktop";
  }

  // A later start of the program (the one before has ended).
  void start_again() {
    if (process_) {
      ASSERT_TRUE(exited_) << "the program before still runs";
      g_object_unref(process_);
      process_ = nullptr;
    }
    exited_ = false;
    start_program();
  }

  // The program with this test's environment.
  GSubprocess* launch(GError** error) const {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    const std::string path = (root_ / "bin").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const std::pair<const char*, std::string> env[] = {
        {"VARNEL_DATA_DIR", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
        {"XDG_CACHE_HOME", (root_ / "home" / "cache").string()},
        {"HOME", (root_ / "home").string()},
        {"VARNEL_HUB", hub_.url()},
        {"VARNEL_UPDATE_HOST", "127.0.0.1:1"},
        {"VARNEL_TEST_NODE_PIDS", (root_ / "node-pids").string()},
        {"PATH", path},
        {"MESA_SHADER_CACHE_DISABLE", "true"},
    };
    for (const auto& [name, value] : env)
      g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);
    for (const auto& [name, value] : extra_env_)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const char*> argv;
    for (const auto& word : launch_prefix_) argv.push_back(word.c_str());
    argv.push_back(program_.c_str());
    argv.push_back(nullptr);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), error);
    g_object_unref(launcher);
    return process;
  }

  void start_program() {
    GError* error = nullptr;
    process_ = launch(&error);
    ASSERT_TRUE(process_) << (error ? error->message : "");
    pid_ = std::stoi(g_subprocess_get_identifier(process_));
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<TrayE2E*>(data);
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          self->exited_ = true;
        },
        this);
  }

  // One more start beside the running one, waited for until it ends: its exit status, or -1
  // when it was still running after the bound (and is then ended).
  int start_beside(std::chrono::seconds bound) {
    GError* error = nullptr;
    GSubprocess* process = launch(&error);
    EXPECT_TRUE(process) << (error ? error->message : "");
    if (!process) return -1;
    // Shared with the callback, which may outlive this call if the process never ends.
    const auto ended = std::make_shared<bool>(false);
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          auto* flag = static_cast<std::shared_ptr<bool>*>(data);
          **flag = true;
          delete flag;
        },
        new std::shared_ptr<bool>(ended));
    if (!spin_until([&] { return *ended; }, bound)) {
      g_subprocess_force_exit(process);
      spin_until([&] { return *ended; }, 20s);
    }
    const int status =
        *ended && g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_object_unref(process);
    return status;
  }

  std::string item_name() const { return std::string(kItem) + "-" + std::to_string(pid_) + "-1"; }

  bool wait_for_item() {
    return spin_until([this] { return exited_ || name_has_owner(bus_.get(), item_name()); }, 90s) &&
           !exited_;
  }

  VariantPtr item_property(const char* name) {
    std::string error;
    auto value = get_property(bus_.get(), item_name(), "/StatusNotifierItem", kItem, name, &error);
    EXPECT_TRUE(value) << name << ": " << error;
    return value;
  }

  std::string menu_path() { return string_of(item_property("Menu").get()); }

  std::vector<LayoutEntry> layout() {
    std::string error;
    auto entries = menu_layout(bus_.get(), item_name(), menu_path(), &error);
    EXPECT_TRUE(entries) << error;
    return entries.value_or(std::vector<LayoutEntry>{});
  }

  std::int32_t entry_id(const std::string& label) {
    for (const auto& entry : layout()) {
      if (entry.label == label) return entry.id;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }

  void choose(const std::string& label) {
    std::string error;
    EXPECT_TRUE(click_menu_entry(bus_.get(), item_name(), menu_path(), entry_id(label), &error))
        << label << ": " << error;
  }

  void item_call(const char* method, GVariant* parameters) {
    std::string error;
    EXPECT_TRUE(
        call(bus_.get(), item_name(), "/StatusNotifierItem", kItem, method, parameters, &error))
        << method << ": " << error;
  }

  std::int32_t autostart_mark() {
    for (const auto& entry : layout()) {
      if (entry.label == kLabels[2]) return entry.toggle_state;
    }
    return -2;
  }

  std::vector<int> node_pids() const {
    std::vector<int> pids;
    std::istringstream in(read_text(root_ / "node-pids"));
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  bool a_runner_runs() const {
    for (int pid : node_pids()) {
      if (!process_ended(pid)) return true;
    }
    return false;
  }

  int exit_status() const {
    return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
  }

  // The main window, once it is on the screen.
  Window main_window(XWindows& x) {
    Window found = 0;
    spin_until(
        [&] {
          for (Window window : x.titled("Varnel")) {
            if (x.mapped(window)) found = window;
          }
          return found != 0 || exited_;
        },
        60s);
    return found;
  }

  // Running instances of the program in this test's world (started by us or by an install),
  // told apart from other tests' by their data folder.
  std::vector<int> program_pids() const {
    std::vector<int> pids;
    const std::string marker = "VARNEL_DATA_DIR=" + (root_ / "data").string();
    const auto program = std::filesystem::canonical(program_);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      if (std::filesystem::read_symlink(entry.path() / "exe", link_error) != program) continue;
      const std::string environ = read_text(entry.path() / "environ");
      std::size_t at = 0;
      bool ours = false;
      for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
        if (environ.compare(at, end - at, marker) == 0) ours = true;
      }
      if (ours && !process_ended(std::stoi(name))) pids.push_back(std::stoi(name));
    }
    // A child an instance has forked but not yet exec'd (WebKit's helpers, the runner, the
    // install line) is the program's image for a moment; an instance's parent is never one.
    std::vector<int> instances;
    for (int pid : pids) {
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      int parent = 0;
      if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 1));
        char state = '?';
        rest >> state >> parent;
      }
      if (std::find(pids.begin(), pids.end(), parent) == pids.end()) instances.push_back(pid);
    }
    return instances;
  }

  std::string item_name_of(int pid) const {
    return std::string(kItem) + "-" + std::to_string(pid) + "-1";
  }

  std::map<std::string, std::string> extra_env_;
  // Words before the program's path in every start (entering another mount namespace).
  std::vector<std::string> launch_prefix_;
  std::filesystem::path program_ = VARNEL_TEST_PROGRAM;
  std::vector<int> kill_first_;
  ConnectionPtr bus_;
  LoopbackHub hub_;
  std::filesystem::path root_;
  GSubprocess* process_ = nullptr;
  int pid_ = 0;
  bool exited_ = false;
};

TEST_F(TrayE2E, RegistersWithTheWatcherAndShowsIconTooltipAndMenu) {
  TestWatcher watcher(bus_.get());
  ASSERT_TRUE(watcher.start());
  start_program();
  ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty() || exited_; }, 90s));
  ASSERT_FALSE(exited_) << "exit status " << exit_status();
  EXPECT_EQ(watcher.registrations()[0].service, item_name());

  EXPECT_EQ(string_of(item_property("Id").get()), "varnel");
  EXPECT_EQ(string_of(item_property("Title").get()), "Varnel");
  EXPECT_EQ(string_of(item_property("Status").get()), "Active");
  EXPECT_EQ(string_of(item_property("Category").get()), "ApplicationStatus");
  auto is_menu = item_property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  auto tooltip = read_tooltip(item_property("ToolTip").get());
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip->title, "Varnel 0.1.6");

  // The program icon, pixel for pixel, as ARGB in network byte order.
  auto pixmaps = read_pixmaps(item_property("IconPixmap").get());
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  ASSERT_EQ(pixmaps[0].argb.size(), 32u * 32u * 4u);
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VARNEL_SOURCE_DIR "/icons/32x32.png", nullptr);
  ASSERT_TRUE(png);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  ASSERT_EQ(gdk_pixbuf_get_width(png), 32);
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  std::size_t differing = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const guchar* rgba = pixels + y * stride + x * 4;
      const std::uint8_t* argb = &pixmaps[0].argb[(y * 32 + x) * 4];
      if (argb[0] != rgba[3] || argb[1] != rgba[0] || argb[2] != rgba[1] || argb[3] != rgba[2]) {
        ++differing;
      }
    }
  }
  g_object_unref(png);
  EXPECT_EQ(differing, 0u);

  auto entries = layout();
  ASSERT_EQ(entries.size(), kLabels.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(entries[i].enabled);
    EXPECT_TRUE(entries[i].visible);
    if (i == 4) {
      EXPECT_EQ(entries[i].type, "separator");
      continue;
    }
    EXPECT_EQ(entries[i].type, "standard");
    EXPECT_EQ(entries[i].label, kLabels[i]);
    EXPECT_EQ(entries[i].toggle_type, i == 2 ? "checkmark" : "");
  }
  EXPECT_EQ(entries[2].toggle_state, 0);  // no start-at-login entry
}

TEST_F(TrayE2E, AWatcherStartingAfterTheProgramStillGetsTheItem) {
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  spin_for(300ms);
  TestWatcher watcher(bus_.get());
  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
  EXPECT_EQ(watcher.registrations()[0].service, item_name());
  // And the next panel too.
  watcher.stop();
  TestWatcher next(bus_.get());
  ASSERT_TRUE(next.start());
  ASSERT_TRUE(spin_until([&] { return !next.registrations().empty(); }));
  EXPECT_EQ(next.registrations()[0].service, item_name());
}

TEST_F(TrayE2E, StartAtLoginEntryDrivesTheMarkAndTheEntrySwitchesIt) {
  write_text(autostart_entry(),
             "[Desktop Entry]\nType=Application\nName=Varnel\nExec=/somewhere/varnel\n");
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  EXPECT_EQ(autostart_mark(), 1);

  choose(kLabels[2]);
  EXPECT_TRUE(spin_until([&] { return !std::filesystem::exists(autostart_entry()); }));
  EXPECT_TRUE(spin_until([&] { return autostart_mark() == 0; }));

  choose(kLabels[2]);
  EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(autostart_entry()); }));
  EXPECT_TRUE(spin_until([&] { return autostart_mark() == 1; }));
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, autostart_entry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  ASSERT_TRUE(exec);
  EXPECT_EQ(std::string(exec), std::filesystem::canonical(VARNEL_TEST_PROGRAM).string());
  g_free(exec);
  g_key_file_free(file);
}

TEST_F(TrayE2E, ActivateBringsTheHiddenWindowBackAndSecondaryActivateDoesNot) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  const Window window = main_window(x);
  ASSERT_NE(window, 0u);

  x.request_close(window);  // closing only hides it
  ASSERT_TRUE(spin_until([&] { return !x.mapped(window); }));
  EXPECT_FALSE(exited_);

  item_call("SecondaryActivate", g_variant_new("(ii)", 0, 0));
  item_call("ContextMenu", g_variant_new("(ii)", 0, 0));
  (void)item_property("Id");  // a round trip after both
  spin_for(500ms);
  EXPECT_FALSE(x.mapped(window));

  item_call("Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(spin_until([&] { return x.mapped(window); }));
}

TEST_F(TrayE2E, OpenAndStatusBringTheWindowForwardAndOpenLoadsTheHub) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  const Window window = main_window(x);
  ASSERT_NE(window, 0u);
  spin_for(500ms);
  EXPECT_TRUE(hub_.requests().empty());  // no runner.json: the status page stays

  x.request_close(window);
  ASSERT_TRUE(spin_until([&] { return !x.mapped(window); }));
  choose(kLabels[0]);
  EXPECT_TRUE(spin_until([&] { return x.mapped(window); }));
  EXPECT_TRUE(spin_until([&] {
    for (const auto& request : hub_.requests()) {
      if (request.rfind("GET /hub/ ", 0) == 0) return true;
    }
    return false;
  })) << ::testing::PrintToString(hub_.requests());

  x.request_close(window);
  ASSERT_TRUE(spin_until([&] { return !x.mapped(window); }));
  choose(kLabels[1]);
  EXPECT_TRUE(spin_until([&] { return x.mapped(window); }));
}

TEST_F(TrayE2E, RunnerConfigLoadsTheHubAtStart) {
  write_text(root_ / "data" / "runner.json", "{}");
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  EXPECT_TRUE(spin_until([&] { return !hub_.requests().empty(); }, 60s));
  EXPECT_TRUE(spin_until([&] { return !node_pids().empty(); }));
}

TEST_F(TrayE2E, UpdateRunsACheckThatReportsItsFailureInADialog) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  ASSERT_NE(main_window(x), 0u);
  const int before = x.mapped_titled("Varnel");
  choose(kLabels[3]);
  // Nothing listens on the update host: the interactive check says so in its own window.
  EXPECT_TRUE(spin_until([&] { return x.mapped_titled("Varnel") > before; }, 60s));
  EXPECT_FALSE(exited_);
}

TEST_F(TrayE2E, QuitEndsTheProgramWithZeroAndLeavesNoRunner) {
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  ASSERT_TRUE(spin_until([&] { return !node_pids().empty(); })) << "the runner never started";
  choose(kLabels[5]);
  ASSERT_TRUE(spin_until([&] { return exited_; }));
  EXPECT_EQ(exit_status(), 0);
  for (int pid : node_pids()) {
    EXPECT_TRUE(spin_until([&] { return process_ended(pid); })) << "runner " << pid << " left";
  }
  EXPECT_FALSE(name_has_owner(bus_.get(), item_name()));
}

// ---------------------------------------------------------------------------------------------
// Updates that cannot be installed, hostile manifests and odd files, met by the real program.

// A pending update at start-up, as a check stores it.
void add_pending_update(const std::filesystem::path& data, const std::string& installer) {
  write_text(data / "updates" / "Varnel-setup-0.1.7.exe", installer, 0700);
  write_text(data / "updates" / "pending.json",
             R"({"sha256":")" + std::string(64, 'a') +
                 R"(","url":"https://127.0.0.1:1/x","version":"0.1.7"})");
}

std::string sha256_of(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = hex;
  g_free(hex);
  return text;
}

class UpdateE2E : public TrayE2E {
 protected:
  // From the first start until one instance serves with its runner and tray item after showing
  // `dialogs` dialogs (bounded), then 5 s more: every instance seen, the most dialogs at once
  // and in all. Waiting for the outcome rather than for a fixed span keeps a slow start from
  // looking like a missing dialog; the extra seconds catch a second dialog or start.
  struct Watch {
    std::set<int> instances;
    std::set<Window> dialogs;
    std::size_t most_at_once = 0;
  };
  Watch watch_for(XWindows& x, std::size_t dialogs) {
    Watch seen;
    auto look = [&] {
      for (int pid : program_pids()) seen.instances.insert(pid);
      const auto now = x.dialogs("Varnel");
      seen.most_at_once = std::max(seen.most_at_once, now.size());
      seen.dialogs.insert(now.begin(), now.end());
    };
    auto serves = [&] {
      if (seen.dialogs.size() < dialogs) return false;
      const auto pids = program_pids();
      return pids.size() == 1 && a_runner_runs() &&
             name_has_owner(bus_.get(), item_name_of(pids[0]));
    };
    const auto bound = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < bound) {
      look();
      if (serves()) break;
      spin_for(100ms);
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      look();
      spin_for(100ms);
    }
    return seen;
  }

  // The one instance left, its runner running and its tray answering.
  void expect_one_running_instance_with_its_runner(const Watch& seen) {
    std::vector<int> left;
    EXPECT_TRUE(spin_until(
        [&] {
          left = program_pids();
          return left.size() == 1;
        },
        30s))
        << left.size() << " instances";
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LE(seen.instances.size(), 2u) << "the program kept starting itself again";
    EXPECT_TRUE(spin_until([&] { return a_runner_runs(); }, 30s)) << "no runner is running";
    EXPECT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), item_name_of(left[0])); }, 30s));
  }

  // With a pending update whose installer never ends (it records "<pid> <parent>" in
  // installer-runs): the first start installs and ends, the next comes up as usual offering the
  // update, and `later - 1` more starts hand over to it. One installer runs in all.
  void expect_one_installer_beside_a_hanging_one(int later) {
    const auto runs = root_ / "installer-runs";
    start_program();
    // The first start installs and ends; its installer never does.
    ASSERT_TRUE(spin_until([&] { return exited_; }, 60s)) << "the install did not end the program";
    EXPECT_EQ(exit_status(), 0);
    ASSERT_TRUE(spin_until([&] { return !read_text(runs).empty(); }, 60s)) << "no installer ran";
    int installer = 0, line = 0;
    std::istringstream(read_text(runs)) >> installer >> line;
    ASSERT_GT(installer, 0);
    kill_first_ = {line, installer};

    start_again();
    ASSERT_TRUE(wait_for_item()) << "the second start did not come up: exit status "
                                 << exit_status();
    EXPECT_TRUE(spin_until([&] { return a_runner_runs(); }, 60s)) << "no runner is running";
    EXPECT_TRUE(spin_until([&] { return layout().size() > 3 && layout()[3].label == kOffered; }))
        << "the tray does not offer the update";
    // The later ones hand over to the second and end.
    for (int start = 2; start <= later; ++start) EXPECT_EQ(start_beside(90s), 0) << start;

    std::vector<int> left;
    EXPECT_TRUE(spin_until(
        [&] {
          left = program_pids();
          return left == std::vector<int>{pid_};
        },
        30s))
        << left.size() << " instances";
    const std::string ran = read_text(runs);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
    EXPECT_FALSE(process_ended(installer)) << "the hanging installer was ended";
    EXPECT_TRUE(name_has_owner(bus_.get(), item_name()));
    EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "updates" / "pending.json"));
  }
};

TEST_F(UpdateE2E, AnInstallerThatFailsIsRunOnceAndReportedOnce) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  const auto runs = root_ / "installer-runs";
  add_pending_update(root_ / "data", "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nexit 1\n");
  start_program();
  const Watch seen = watch_for(x, 1);

  const std::string ran = read_text(runs);
  EXPECT_LE(std::count(ran.begin(), ran.end(), '\n'), 2);
  EXPECT_GE(ran.size(), 1u) << "the installer never ran";
  EXPECT_EQ(seen.dialogs.size(), 1u);
  EXPECT_EQ(seen.most_at_once, 1u);
  expect_one_running_instance_with_its_runner(seen);
  // The update stays offered, and the download pending.
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "updates" / "pending.json"));
}

TEST_F(UpdateE2E, APendingWindowsProgramIsTriedAtMostOnce) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  add_pending_update(root_ / "data", "MZ\x90" + std::string(200, '\0') + "This program cannot");
  start_program();
  const Watch seen = watch_for(x, 1);
  EXPECT_EQ(seen.dialogs.size(), 1u);
  expect_one_running_instance_with_its_runner(seen);
}

// An installer that never ends; it records "<pid> <parent>" in `runs`.
std::string hanging_installer(const std::filesystem::path& runs) {
  return "#!/bin/sh\necho \"$$ $PPID\" >> '" + runs.string() + "'\nexec sleep 1000\n";
}

// An installer that never ends holds the install lock: later starts run no second one beside it
// and come up as usual, offering the update.
TEST_F(UpdateE2E, AHangingInstallerAndTwoLaterStartsLeaveOneInstallerOneInstanceAndItsRunner) {
  add_pending_update(root_ / "data", hanging_installer(root_ / "installer-runs"));
  expect_one_installer_beside_a_hanging_one(2);
}

// The same in every state of the folders the lock lives in: whatever stands at the lock file's
// place, and whether or not the updates folder or the data folder can be written.
struct FolderState {
  const char* name;
  std::function<void(const std::filesystem::path& data)> setup;
  const char* read_only;  // below the data folder; nullptr for none
};
const FolderState kFolderStates[] = {
    {"FolderAtTheLock",
     [](const std::filesystem::path& data) {
       std::filesystem::create_directories(data / "updates" / "install.lock" / "inside");
     },
     nullptr},
    {"ReadOnlyUpdatesFolder", [](const std::filesystem::path&) {}, "updates"},
    {"ReadOnlyDataFolder", [](const std::filesystem::path&) {}, ""},
};

class InstallLockE2E : public UpdateE2E, public ::testing::WithParamInterface<FolderState> {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    if (!read_only_.empty()) ::chmod(read_only_.c_str(), 0700);
    UpdateE2E::TearDown();
  }

  // Makes the folder read-only for every start of the program from here on: a read-only bind
  // mount in a private mount namespace that a sleeping process keeps, which each start enters,
  // where this runs as root (whose writes no permission bits stop); its permission bits
  // elsewhere. False when neither can be had here.
  bool make_read_only(const std::filesystem::path& folder) {
    if (::geteuid() != 0) {
      read_only_ = folder;
      return ::chmod(folder.c_str(), 0555) == 0;
    }
    holder_ = ::fork();
    if (holder_ == 0) {
      ::execlp("unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
               "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec sleep 600",
               folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (holder_ < 0) return false;
    const auto comm = "/proc/" + std::to_string(holder_) + "/comm";
    const bool ready = spin_until(
        [&] { return read_text(comm) == "sleep\n" || ::waitpid(holder_, nullptr, WNOHANG) != 0; },
        30s);
    if (!ready || read_text(comm) != "sleep\n") return false;
    launch_prefix_ = {"nsenter", "-t", std::to_string(holder_), "-m", "--"};
    return true;
  }

  pid_t holder_ = 0;
  std::filesystem::path read_only_;
};

TEST_P(InstallLockE2E, AHangingInstallerAndThreeLaterStartsLeaveOneInstaller) {
  const FolderState& state = GetParam();
  const auto data = root_ / "data";
  std::filesystem::create_directories(data / "updates");
  state.setup(data);
  add_pending_update(data, hanging_installer(root_ / "installer-runs"));
  if (state.read_only && !make_read_only(data / state.read_only)) {
    GTEST_SKIP() << "a folder cannot be made read-only here";
  }
  expect_one_installer_beside_a_hanging_one(3);
}

INSTANTIATE_TEST_SUITE_P(FolderStates, InstallLockE2E, ::testing::ValuesIn(kFolderStates),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> dialog_texts(int pid);

// The installer leaves a process of its own running and ends without installing. The lock goes
// with the installer, so the start after it judges how the install went and says so once; no
// later start runs that installer again.
TEST_F(UpdateE2E, AnInstallerThatLeavesAProcessBehindIsReportedOnceAndNotRunAgain) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  const auto runs = root_ / "installer-runs";
  const auto left = root_ / "left-behind";
  add_pending_update(root_ / "data", "#!/bin/sh\necho run >> '" + runs.string() +
                                         "'\nsleep 300 &\necho $! >> '" + left.string() +
                                         "'\nexit 0\n");
  start_program();
  const Watch seen = watch_for(x, 1);
  for (std::istringstream in(read_text(left)); in;) {
    int pid = 0;
    if (in >> pid) kill_first_.push_back(pid);
  }
  EXPECT_EQ(read_text(runs), "run\n");
  EXPECT_EQ(seen.dialogs.size(), 1u) << "the outcome was not reported once";
  expect_one_running_instance_with_its_runner(seen);
  const auto instances = program_pids();
  ASSERT_EQ(instances.size(), 1u);

  // Later starts, each after the one before has ended, while what the installer left still runs.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    for (int pid : program_pids()) ::kill(pid, SIGTERM);
    ASSERT_TRUE(spin_until([&] { return program_pids().empty(); }, 60s)) << "an instance stays";
    if (process_) {
      ASSERT_TRUE(spin_until([&] { return exited_; }, 30s));
    }
    // The X server takes the ended instance's dialog down on its own time.
    ASSERT_TRUE(spin_until([&] { return x.dialogs("Varnel").empty(); }, 30s));
    start_again();
    const Watch later = watch_for(x, 0);
    std::string said;
    for (const auto& text : dialog_texts(pid_)) said += text + "\n";
    EXPECT_TRUE(later.dialogs.empty()) << "a later start said it again: " << said;
    expect_one_running_instance_with_its_runner(later);
    EXPECT_TRUE(spin_until([&] { return layout().size() > 3 && layout()[3].label == kOffered; }))
        << "the tray does not offer the update";
  }
  EXPECT_EQ(read_text(runs), "run\n") << "a later start ran the installer again";
  ASSERT_FALSE(kill_first_.empty());
  EXPECT_FALSE(process_ended(kill_first_[0])) << "what the installer left is gone: no test";
}

// The program as a file of its own that installers and upgrades may write over: a copy of the
// build beside the build's resources, and the next release (the same program, version 0.1.7).
class ProgramFileE2E : public UpdateE2E {
 protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    if (IsSkipped()) return;
    const std::filesystem::path build = std::filesystem::canonical(VARNEL_TEST_PROGRAM);
    std::filesystem::create_directories(root_ / "app");
    std::filesystem::create_directory_symlink(build.parent_path() / "resources",
                                              root_ / "app" / "resources");
    program_ = root_ / "app" / "varnel";
    std::filesystem::copy_file(build, program_);
    next_ = root_ / "next" / "varnel";
    std::filesystem::create_directories(next_.parent_path());
    std::filesystem::copy_file(VARNEL_NEXT_RELEASE, next_);
  }

  std::string tooltip_title(int pid) {
    auto value =
        get_property(bus_.get(), item_name_of(pid), "/StatusNotifierItem", kItem, "ToolTip");
    if (!value) return "";
    const auto tooltip = read_tooltip(value.get());
    return tooltip ? tooltip->title : "";
  }

  // The one instance of the next release, up with its tray item, started from the program's
  // file by an install; 0 when none came.
  int next_release_up() {
    int found = 0;
    spin_until(
        [&] {
          const auto pids = program_pids();
          found = pids.size() == 1 && tooltip_title(pids[0]) == "Varnel 0.1.7" ? pids[0] : 0;
          return found != 0;
        },
        90s);
    return found;
  }

  // Ended and collected: a process whose first thread has ended while others still run shows
  // as a zombie, and still holds its program's file.
  void end(int pid) {
    ::kill(pid, SIGTERM);
    // A start still in the toolkit's set-up handles the signal once its main loop runs.
    EXPECT_TRUE(spin_until([&] { return ::kill(pid, 0) != 0; }, 90s)) << pid << " did not end";
  }

  std::filesystem::path next_;
};

// The installer copies the new program over the old file in place, which the old process must
// have left first ("Text file busy" otherwise).
TEST_F(ProgramFileE2E, AnInstallerThatCopiesTheNewProgramOverTheOldFileBringsItUp) {
  const auto copies = root_ / "copies";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::copy_file(VARNEL_TEST_PROGRAM, program_,
                               std::filesystem::copy_options::overwrite_existing);
    add_pending_update(root_ / "data", "#!/bin/sh\ncp '" + next_.string() + "' '" +
                                           program_.string() + "'\necho $? >> '" + copies.string() +
                                           "'\n");
    start_again();
    ASSERT_TRUE(spin_until([&] { return exited_; }, 60s)) << "the install did not end it";
    EXPECT_EQ(exit_status(), 0);
    const int next = next_release_up();
    ASSERT_NE(next, 0) << "the new version did not come up; copies: " << read_text(copies);
    std::string statuses;
    for (int i = 0; i < round; ++i) statuses += "0\n";
    EXPECT_EQ(read_text(copies), statuses);
    // The new version finds the update installed and clears it away.
    EXPECT_TRUE(spin_until([&] { return !std::filesystem::exists(root_ / "data" / "updates"); }));
    end(next);
  }
}

// A package upgrade renames a new file over the running program: the link to it then names a
// deleted file, and both the start-at-login entry and the start after an install must not.
TEST_F(ProgramFileE2E, AProgramFileReplacedWhileItRunsStillStartsAgainAfterAnInstall) {
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  const std::filesystem::path upgraded = program_.string() + ".new";
  std::filesystem::copy_file(next_, upgraded);
  std::filesystem::rename(upgraded, program_);
  std::error_code error;
  const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
  ASSERT_TRUE(link.string().ends_with(" (deleted)")) << link;

  choose(kLabels[2]);
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(autostart_entry()); }));
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, autostart_entry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  ASSERT_TRUE(exec);
  EXPECT_EQ(std::string(exec), std::filesystem::canonical(program_).string());
  g_free(exec);
  g_key_file_free(file);

  add_pending_update(root_ / "data", "#!/bin/sh\nexit 0\n");
  choose(kLabels[3]);
  ASSERT_TRUE(spin_until([&] { return exited_; }, 60s)) << "the install did not end it";
  EXPECT_EQ(exit_status(), 0);
  const int next = next_release_up();
  ASSERT_NE(next, 0) << "nothing came back after the install";
  EXPECT_TRUE(spin_until([&] { return !std::filesystem::exists(root_ / "data" / "updates"); }));
}

class HostedUpdateE2E : public UpdateE2E {
 protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    extra_env_["VARNEL_UPDATE_HOST"] = host_.authority();
    extra_env_["SSL_CERT_FILE"] = testing::TestCertificates::get().ca.string();
  }
  testing::UpdateHost host_;
};

// Measures how long the tray takes to answer a property call, the worst of many.
std::chrono::milliseconds slowest_answer(const std::function<void()>& ask,
                                         const std::function<bool()>& done,
                                         std::chrono::seconds bound) {
  std::chrono::milliseconds slowest{0};
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    ask();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    spin_for(50ms);
  }
  return slowest;
}

TEST_F(HostedUpdateE2E, AHugeUnterminatedManifestKeepsTheTrayAnsweringAndTheDialogOnScreen) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  host_.put("/download/latest.json",
            R"({"version":"0.1.7","sha256":"x","url":")" + std::string(9'000'000, 'a'));
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  ASSERT_NE(main_window(x), 0u);
  choose(kLabels[3]);

  const auto slowest = slowest_answer([&] { (void)item_property("Id"); },
                                      [&] { return !x.dialogs("Varnel").empty(); }, 60s);
  const auto dialogs = x.dialogs("Varnel");
  ASSERT_EQ(dialogs.size(), 1u);
  // And after it is shown, too: the main thread is not stuck laying the text out.
  const auto after = slowest_answer([&] { (void)item_property("Id"); }, [] { return false; }, 3s);
  // A main thread held by the reading or the layout answers after most of a minute; a busy
  // machine delays a healthy one by a second or two at worst.
  EXPECT_LT(std::max(slowest, after), 10s);

  const auto box = x.box(dialogs[0]);
  const auto screen = x.screen();
  EXPECT_LE(box.width, screen.width);
  EXPECT_LE(box.height, screen.height);
  EXPECT_LE(box.width, 1600);
  EXPECT_FALSE(exited_);
  // Figures for the record, not a verdict: the program's peak and current memory.
  std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM", 0) == 0 || line.rfind("VmRSS", 0) == 0) {
      std::printf("[figure] %s\n", line.c_str());
    }
  }
  std::printf("[figure] slowest tray answer %lld ms; dialog %dx%d on a %dx%d screen\n",
              static_cast<long long>(std::max(slowest, after).count()), box.width, box.height,
              screen.width, screen.height);
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "updates" / "pending.json"));
}

// What the program's message dialogs say, as assistive technology reads their labels.
std::vector<std::string> dialog_texts(int pid) {
  static const bool ready = atspi_init() >= 0;
  std::vector<std::string> texts;
  if (!ready) return texts;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return texts;
  const auto each_child = [](AtspiAccessible* parent,
                             const std::function<void(AtspiAccessible*)>& fn) {
    const int count = atspi_accessible_get_child_count(parent, nullptr);
    for (int i = 0; i < count; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, nullptr)) {
        fn(child);
        g_object_unref(child);
      }
    }
  };
  std::function<void(AtspiAccessible*, int)> labels = [&](AtspiAccessible* node, int depth) {
    if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_LABEL) {
      if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
        texts.emplace_back(name);
        g_free(name);
      }
    }
    if (depth < 8) each_child(node, [&](AtspiAccessible* child) { labels(child, depth + 1); });
  };
  each_child(desktop, [&](AtspiAccessible* app) {
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) != pid) return;
    // The dialogs only: the main window holds the whole web page.
    each_child(app, [&](AtspiAccessible* window) {
      const AtspiRole role = atspi_accessible_get_role(window, nullptr);
      if (role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_DIALOG) labels(window, 0);
    });
  });
  g_object_unref(desktop);
  return texts;
}

TEST_F(HostedUpdateE2E, NoDialogTextHoldsTheUserOrPasswordOfTheInstallerAddress) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  host_.put("/download/latest.json", R"({"version":"0.1.7","sha256":"x","url":"https://user:)"
                                     R"(secret@)" +
                                         host_.authority() + R"(/files/none"})");
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  choose(kLabels[3]);
  ASSERT_TRUE(spin_until([&] { return !x.dialogs("Varnel").empty(); }, 60s));
  std::string said;
  EXPECT_TRUE(spin_until(
      [&] {
        said.clear();
        for (const auto& text : dialog_texts(pid_)) said += text + "\n";
        return said.find("for url") != std::string::npos;
      },
      30s))
      << "the dialog's text did not reach assistive technology: " << said;
  EXPECT_NE(
      said.find("HTTP status 404 Not Found for url (https://" + host_.authority() + "/files/none)"),
      std::string::npos)
      << said;
  EXPECT_EQ(said.find("secret"), std::string::npos) << said;
  EXPECT_EQ(said.find("user"), std::string::npos) << said;
}

// Neither the update host setting, nor a quote of the manifest by the JSON reader, nor an
// installer address that is no URL shows its user name or password in the dialog.
TEST_F(HostedUpdateE2E, NoDialogTextHoldsTheUserOrPasswordOfAHostSettingOrAQuotedAddress) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  struct Case {
    const char* name;
    std::string host_setting;
    std::string manifest;
    const char* shown;  // a piece of the dialog's text that tells it is the expected one
  };
  const Case cases[] = {
      {"update host setting", "someone:s3cret@" + host_.authority(), "", "VARNEL_UPDATE_HOST"},
      {"quoted by the JSON reader", host_.authority(),
       R"({"version":"0.1.7","sha256":"x","url":"https://someone:s3cret@127.0.0.1/x\u12x"})",
       "last read"},
      {"an address that is no URL", host_.authority(),
       R"({"version":"0.1.7","sha256":"x","url":"https://someone:pa?s3cret@127.0.0.1/x"})",
       "is not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extra_env_["VARNEL_UPDATE_HOST"] = c.host_setting;
    host_.put("/download/latest.json", c.manifest);
    if (process_) {
      g_subprocess_force_exit(process_);
      ASSERT_TRUE(spin_until([&] { return exited_; }, 30s));
    }
    start_again();
    ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
    choose(kLabels[3]);
    ASSERT_TRUE(spin_until([&] { return !x.dialogs("Varnel").empty(); }, 60s));
    std::string said;
    EXPECT_TRUE(spin_until(
        [&] {
          said.clear();
          for (const auto& text : dialog_texts(pid_)) said += text + "\n";
          return said.find(c.shown) != std::string::npos;
        },
        30s))
        << "the dialog's text did not reach assistive technology: " << said;
    EXPECT_EQ(said.find("someone"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
  }
}

TEST_F(HostedUpdateE2E, AWindowsProgramIsNeverStored) {
  XWindows x;
  ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
  const std::string program = "MZ\x90" + std::string(200, '\0') + "This program cannot";
  host_.put("/files/Varnel-setup-0.1.7.exe", program);
  host_.put("/download/latest.json", R"({"version":"0.1.7","url":")" +
                                         host_.url("/files/Varnel-setup-0.1.7.exe") +
                                         R"(","sha256":")" + sha256_of(program) + "\"}");
  start_program();
  ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
  choose(kLabels[3]);
  ASSERT_TRUE(spin_until([&] { return !x.dialogs("Varnel").empty(); }, 60s));
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "updates"));
  EXPECT_FALSE(exited_);
  const auto requests = host_.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /files/Varnel-setup-0.1.7.exe"),
            requests.end());
}

TEST_F(TrayE2E, AnOddThingAtTheLogsPlaceLeavesTheProgramWorking) {
  const std::string kinds[] = {"fifo", "folder", "dangling link"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    const auto log = root_ / "data" / "desktop.log";
    std::error_code error;
    std::filesystem::remove_all(log, error);
    std::filesystem::remove(root_ / "node-pids", error);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else if (kind == "folder") {
      std::filesystem::create_directories(log / "inside");
    } else {
      std::filesystem::create_symlink(root_ / "gone" / "desktop.log", log);
    }
    exited_ = false;
    start_program();
    ASSERT_TRUE(wait_for_item()) << "exit status " << exit_status();
    ASSERT_TRUE(spin_until([&] { return !node_pids().empty(); }, 60s)) << "no runner";
    g_subprocess_send_signal(process_, SIGTERM);
    ASSERT_TRUE(spin_until([&] { return exited_; }, 60s)) << "SIGTERM did not end it";
    EXPECT_EQ(exit_status(), 0);
    for (int pid : node_pids()) {
      EXPECT_TRUE(spin_until([&] { return process_ended(pid); })) << "runner " << pid << " left";
    }
    g_object_unref(process_);
    process_ = nullptr;
  }
}

}  // namespace
}  // namespace varnel
