// The GTK platform's tray pieces on a private session bus (run under dbus-run-session): the
// StatusNotifierItem and its dbusmenu as a host sees them, and the XDG start-at-login entry
// against real files.

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dbus_test_support.hpp"
#include "platform/linux/gtk/autostart.hpp"
#include "platform/linux/gtk/tray.hpp"
#include "support/fake_app.hpp"

namespace varnel {
namespace {

using namespace varnel::testing;
using platform::gtk::create_status_notifier;
using platform::gtk::make_menu_item;
using platform::gtk::StatusNotifier;

// ---------------------------------------------------------------------------------------------
// StatusNotifierItem

struct Recorded {
  std::vector<std::string> menu;
  std::vector<platform::TrayEvent> events;
};

platform::Icon two_pixel_icon() {
  // Opaque red, then half-transparent blue.
  return platform::Icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = private_session_connection();
    ASSERT_TRUE(bus_) << "no session bus: run under dbus-run-session";
  }

  std::shared_ptr<platform::MenuItem> item(const std::string& id, const std::string& text,
                                           bool check = false, bool checked = false,
                                           bool enabled = true) {
    auto made = make_menu_item(id, text, enabled, check, checked);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? made.value() : nullptr;
  }

  platform::TrayConfig config(std::vector<platform::MenuEntry> entries) {
    platform::TrayConfig tray;
    tray.id = "varnel";
    tray.icon = two_pixel_icon();
    tray.tooltip = "Varnel 0.1.6";
    tray.menu = std::make_shared<platform::Menu>();
    tray.menu->entries = std::move(entries);
    tray.on_menu = [this](platform::App& app, const std::string& id) {
      EXPECT_EQ(&app, &app_);
      recorded_.menu.push_back(id);
    };
    tray.on_event = [this](platform::App& app, const platform::TrayEvent& event) {
      EXPECT_EQ(&app, &app_);
      recorded_.events.push_back(event);
    };
    return tray;
  }

  std::unique_ptr<StatusNotifier> create(platform::TrayConfig tray) {
    auto made = create_status_notifier(app_, std::move(tray));
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made.ok()) return nullptr;
    // As a host would: it hears of the item once the name is taken, and by then the menu that
    // dbusmenu exports from an idle callback is there too.
    EXPECT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), made.value()->bus_name()); }));
    return std::move(made.value());
  }

  VariantPtr item_property(const StatusNotifier& notifier, const char* name) {
    std::string error;
    auto value = get_property(bus_.get(), notifier.bus_name(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", name, &error);
    EXPECT_TRUE(value) << name << ": " << error;
    return value;
  }

  std::vector<LayoutEntry> layout(const StatusNotifier& notifier) {
    std::string error;
    auto entries = menu_layout(bus_.get(), notifier.bus_name(), notifier.menu_path(), &error);
    EXPECT_TRUE(entries) << error;
    return entries.value_or(std::vector<LayoutEntry>{});
  }

  bool item_call(const StatusNotifier& notifier, const char* method, GVariant* parameters) {
    std::string error;
    auto reply = call(bus_.get(), notifier.bus_name(), "/StatusNotifierItem",
                      "org.kde.StatusNotifierItem", method, parameters, &error);
    EXPECT_TRUE(reply) << method << ": " << error;
    return reply != nullptr;
  }

  ConnectionPtr bus_;
  FakeApp app_;
  Recorded recorded_;
};

TEST_F(StatusNotifierTest, ExportsItsPropertiesUnderAPidName) {
  auto notifier = create(config({}));
  ASSERT_TRUE(notifier);
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(notifier->bus_name().rfind(prefix, 0), 0u) << notifier->bus_name();
  ASSERT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), notifier->bus_name()); }));

  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c : {Case{"Category", "ApplicationStatus"}, Case{"Id", "varnel"},
                        Case{"Title", "Varnel"}, Case{"Status", "Active"}, Case{"IconName", ""}}) {
    auto value = item_property(*notifier, c.name);
    EXPECT_EQ(string_of(value.get()), c.text) << c.name;
  }
  auto menu = item_property(*notifier, "Menu");
  ASSERT_TRUE(menu);
  EXPECT_TRUE(g_variant_is_of_type(menu.get(), G_VARIANT_TYPE_OBJECT_PATH));
  EXPECT_EQ(string_of(menu.get()), notifier->menu_path());
  EXPECT_EQ(notifier->menu_path().rfind("/MenuBar", 0), 0u);
  auto is_menu = item_property(*notifier, "ItemIsMenu");
  ASSERT_TRUE(is_menu && g_variant_is_of_type(is_menu.get(), G_VARIANT_TYPE_BOOLEAN));
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  auto window = item_property(*notifier, "WindowId");
  ASSERT_TRUE(window && g_variant_is_of_type(window.get(), G_VARIANT_TYPE_INT32));
  EXPECT_EQ(g_variant_get_int32(window.get()), 0);

  auto tooltip = read_tooltip(item_property(*notifier, "ToolTip").get());
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip->title, "Varnel 0.1.6");
  EXPECT_EQ(tooltip->text, "");

  // RGBA in, ARGB in network byte order out.
  auto pixmaps = read_pixmaps(item_property(*notifier, "IconPixmap").get());
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 2);
  EXPECT_EQ(pixmaps[0].height, 1);
  EXPECT_EQ(pixmaps[0].argb, (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
}

TEST_F(StatusNotifierTest, PixmapOfAnIconWhoseDataDoesNotMatchItsSizeIsLeftOut) {
  EXPECT_TRUE(platform::gtk::icon_to_argb32(platform::Icon{2, 2, {1, 2, 3, 4}}).empty());
  EXPECT_TRUE(platform::gtk::icon_to_argb32(platform::Icon{0, 0, {}}).empty());
  auto tray = config({});
  tray.icon = platform::Icon{3, 3, {1, 2, 3}};
  auto notifier = create(std::move(tray));
  ASSERT_TRUE(notifier);
  EXPECT_TRUE(read_pixmaps(item_property(*notifier, "IconPixmap").get()).empty());
}

TEST_F(StatusNotifierTest, RegistersWithAWatcherThatIsAlreadyThere) {
  TestWatcher watcher(bus_.get());
  ASSERT_TRUE(watcher.start());
  auto notifier = create(config({}));
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(spin_until([&] { return watcher.registrations().size() == 1; }));
  EXPECT_EQ(watcher.registrations()[0].service, notifier->bus_name());
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(watcher.registrations().size(), 1u);
}

TEST_F(StatusNotifierTest, RegistersAgainWheneverAWatcherAppears) {
  // No watcher yet is no failure.
  auto notifier = create(config({}));
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), notifier->bus_name()); }));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    TestWatcher watcher(bus_.get());
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(spin_until([&] { return watcher.registrations().size() == 1; }));
    EXPECT_EQ(watcher.registrations()[0].service, notifier->bus_name());
    watcher.stop();
    ASSERT_TRUE(
        spin_until([&] { return !name_has_owner(bus_.get(), "org.kde.StatusNotifierWatcher"); }));
  }
}

TEST_F(StatusNotifierTest, MenuLayoutHasTheEntriesInOrder) {
  auto open = item("open", "Varnel 열기");
  auto login = item("autostart", "로그인할 때 실행", true, true);
  auto off = item("off", "a_b", true, false, false);
  auto notifier = create(config({{platform::MenuEntryKind::item, open},
                                 {platform::MenuEntryKind::check_item, login},
                                 {platform::MenuEntryKind::separator, nullptr},
                                 {platform::MenuEntryKind::check_item, off}}));
  ASSERT_TRUE(notifier);
  auto entries = layout(*notifier);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Varnel 열기");
  EXPECT_EQ(entries[0].type, "standard");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[0].toggle_type, "");
  EXPECT_EQ(entries[1].label, "로그인할 때 실행");
  EXPECT_EQ(entries[1].toggle_type, "checkmark");
  EXPECT_EQ(entries[1].toggle_state, 1);
  EXPECT_EQ(entries[2].type, "separator");
  // No accelerators: an underscore is shown as it is, not taken as a mnemonic.
  EXPECT_EQ(entries[3].label, "a__b");
  EXPECT_EQ(entries[3].toggle_state, 0);
  EXPECT_FALSE(entries[3].enabled);
}

TEST_F(StatusNotifierTest, ChangesThroughAHandleShowInTheExportedMenu) {
  auto update = item("update", "업데이트 확인");
  auto login = item("autostart", "로그인할 때 실행", true, false);
  auto notifier = create(config(
      {{platform::MenuEntryKind::item, update}, {platform::MenuEntryKind::check_item, login}}));
  ASSERT_TRUE(notifier);

  std::shared_ptr<platform::MenuItem> copy = update;  // a copy shares the one entry
  ASSERT_TRUE(copy->set_text("업데이트 0.1.7 설치 (다시 시작)").ok());
  ASSERT_TRUE(login->set_checked(true).ok());
  EXPECT_EQ(update->text(), "업데이트 0.1.7 설치 (다시 시작)");
  EXPECT_TRUE(login->checked());
  ASSERT_TRUE(spin_until([&] {
    auto entries = layout(*notifier);
    return entries.size() == 2 && entries[0].label == "업데이트 0.1.7 설치 (다시 시작)" &&
           entries[1].toggle_state == 1;
  }));
  ASSERT_TRUE(login->set_checked(false).ok());
  ASSERT_TRUE(spin_until([&] { return layout(*notifier).at(1).toggle_state == 0; }));

  // A plain entry has no mark to set.
  EXPECT_FALSE(update->set_checked(true).ok());
  EXPECT_FALSE(update->checked());
}

TEST_F(StatusNotifierTest, ASetterOffTheMainThreadIsRefused) {
  auto update = item("update", "업데이트 확인");
  Result<void> result;
  std::thread([&] { result = update->set_text("elsewhere"); }).join();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(update->text(), "업데이트 확인");
}

TEST_F(StatusNotifierTest, ClickedEntriesReachTheMenuHandlerByTheirIds) {
  auto open = item("open", "Varnel 열기");
  auto quit = item("quit", "종료");
  auto notifier = create(config({{platform::MenuEntryKind::item, open},
                                 {platform::MenuEntryKind::separator, nullptr},
                                 {platform::MenuEntryKind::item, quit}}));
  ASSERT_TRUE(notifier);
  auto entries = layout(*notifier);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(
      click_menu_entry(bus_.get(), notifier->bus_name(), notifier->menu_path(), entries[2].id));
  ASSERT_TRUE(
      click_menu_entry(bus_.get(), notifier->bus_name(), notifier->menu_path(), entries[0].id));
  // A separator is no entry of ours.
  click_menu_entry(bus_.get(), notifier->bus_name(), notifier->menu_path(), entries[1].id);
  ASSERT_TRUE(spin_until([&] { return recorded_.menu.size() >= 2; }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorded_.menu, (std::vector<std::string>{"quit", "open"}));
  EXPECT_TRUE(recorded_.events.empty());
}

TEST_F(StatusNotifierTest, HostClicksBecomeTrayEvents) {
  auto notifier = create(config({}));
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(item_call(*notifier, "Activate", g_variant_new("(ii)", 10, 20)));
  ASSERT_TRUE(item_call(*notifier, "SecondaryActivate", g_variant_new("(ii)", 10, 20)));
  ASSERT_TRUE(item_call(*notifier, "ContextMenu", g_variant_new("(ii)", 10, 20)));
  ASSERT_TRUE(item_call(*notifier, "Scroll", g_variant_new("(is)", 120, "vertical")));

  using platform::MouseButton;
  ASSERT_EQ(recorded_.events.size(), 3u);
  const MouseButton buttons[] = {MouseButton::left, MouseButton::middle, MouseButton::right};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorded_.events[i].kind, platform::TrayEventKind::click);
    EXPECT_EQ(recorded_.events[i].button, buttons[i]);
    EXPECT_EQ(recorded_.events[i].state, platform::ButtonState::up);
  }
  EXPECT_TRUE(recorded_.menu.empty());
}

TEST_F(StatusNotifierTest, NewToolTipTellsTheHost) {
  auto notifier = create(config({}));
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), notifier->bus_name()); }));
  int signals = 0;
  guint subscription = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { ++*static_cast<int*>(data); },
      &signals, nullptr);
  // The subscription is in place once a round trip has passed.
  (void)bus_names(bus_.get());
  notifier->set_tooltip("Varnel 0.1.7");
  EXPECT_TRUE(spin_until([&] { return signals == 1; }));
  EXPECT_EQ(read_tooltip(item_property(*notifier, "ToolTip").get())->title, "Varnel 0.1.7");
  g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
}

TEST_F(StatusNotifierTest, DestroyingItWithdrawsNameAndObjectsAndFreesTheEntries) {
  auto open = item("open", "Varnel 열기");
  std::string name;
  {
    auto notifier = create(config({{platform::MenuEntryKind::item, open}}));
    ASSERT_TRUE(notifier);
    name = notifier->bus_name();
    ASSERT_TRUE(spin_until([&] { return name_has_owner(bus_.get(), name); }));
  }
  ASSERT_TRUE(spin_until([&] { return !name_has_owner(bus_.get(), name); }));
  // Nothing answers for the object any more.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  const std::string unique = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  std::string error;
  auto gone = call(bus_.get(), unique, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                   "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), &error);
  EXPECT_FALSE(gone);
  // No handler of the old tray is called, and the entry can go into a new one.
  auto again = create(config({{platform::MenuEntryKind::item, open}}));
  ASSERT_TRUE(again);
  EXPECT_NE(again->bus_name(), name);
  auto entries = layout(*again);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(click_menu_entry(bus_.get(), again->bus_name(), again->menu_path(), entries[0].id));
  ASSERT_TRUE(spin_until([&] { return recorded_.menu.size() == 1; }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorded_.menu, std::vector<std::string>{"open"});
}

class ForeignItem : public platform::MenuItem {
 public:
  const std::string& id() const override { return id_; }
  std::string text() const override { return "x"; }
  Result<void> set_text(const std::string&) override { return {}; }
  bool checked() const override { return false; }
  Result<void> set_checked(bool) override { return {}; }

 private:
  std::string id_ = "foreign";
};

TEST_F(StatusNotifierTest, RefusesEntriesItCannotExport) {
  auto foreign = create_status_notifier(
      app_, config({{platform::MenuEntryKind::item, std::make_shared<ForeignItem>()}}));
  EXPECT_FALSE(foreign.ok());
  auto open = item("open", "Varnel 열기");
  auto twice = create_status_notifier(
      app_, config({{platform::MenuEntryKind::item, open}, {platform::MenuEntryKind::item, open}}));
  EXPECT_FALSE(twice.ok());
  EXPECT_FALSE(make_menu_item("bad", "\xff", true, false, false).ok());
}

// ---------------------------------------------------------------------------------------------
// Start at login

class TempTree {
 public:
  TempTree() {
    std::random_device random;
    path_ =
        std::filesystem::temp_directory_path() / ("varnel-autostart-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempTree() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (tree_.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::filesystem::path entry() const {
    return tree_.path() / "config" / "autostart" / "Varnel.desktop";
  }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }
  // A program file there: GIO reads an entry whose program is missing as no entry at all.
  std::filesystem::path program_in(const std::string& dir) const {
    const auto program = tree_.path() / dir / "varnel";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0700);
    return program;
  }
  static bool enabled(platform::gtk::XdgAutostart& service) {
    auto answer = service.is_enabled();
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() && answer.value();
  }

  TempTree tree_;
  std::optional<std::string> old_config_;
};

// What the session's launcher would run: the entry as GIO loads it (it refuses one whose
// program is not there), its Exec line split by the quoting rules. One word, or a marker.
std::string launched_program(const std::filesystem::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "<unreadable>";
  std::string program = "<no command line>";
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** argv = nullptr;
  gint argc = 0;
  if (line && g_shell_parse_argv(line, &argc, &argv, nullptr)) {
    program = argc == 1 ? argv[0] : "<" + std::to_string(argc) + " words>";
    g_strfreev(argv);
  }
  g_object_unref(info);
  return program;
}

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  const auto program = program_in("bin");
  platform::gtk::XdgAutostart service("Varnel", program);
  EXPECT_EQ(service.entry_path(), entry());
  EXPECT_FALSE(enabled(service));
  ASSERT_TRUE(service.enable().ok());
  ASSERT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(enabled(service));

  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
  auto value = [&](const char* key) {
    gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    std::string result = text ? text : "<missing>";
    g_free(text);
    return result;
  };
  EXPECT_EQ(value("Type"), "Application");
  EXPECT_EQ(value("Name"), "Varnel");
  EXPECT_EQ(value("Exec"), program.string());
  g_key_file_free(file);
  EXPECT_EQ(launched_program(entry()), program.string());

  ASSERT_TRUE(service.enable().ok());  // again: still one valid entry
  EXPECT_TRUE(enabled(service));
  ASSERT_TRUE(service.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(enabled(service));
  EXPECT_TRUE(service.disable().ok());  // nothing to remove is no failure
}

TEST_F(AutostartTest, HiddenOrSwitchedOffEntriesAreNotEnabled) {
  struct Case {
    const char* extra;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=maybe\n", true},
  };
  const auto program = program_in("bin");
  platform::gtk::XdgAutostart service("Varnel", program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    write_entry(
        std::string("[Desktop Entry]\nType=Application\nName=Varnel\nExec=/opt/varnel/varnel\n") +
        c.extra);
    EXPECT_EQ(enabled(service), c.enabled);
  }
  // Enabling a hidden entry makes it a working one.
  write_entry("[Desktop Entry]\nType=Application\nName=Varnel\nExec=/old/path\nHidden=true\n");
  ASSERT_TRUE(service.enable().ok());
  EXPECT_TRUE(enabled(service));
  EXPECT_EQ(launched_program(entry()), program.string());
}

TEST_F(AutostartTest, AProgramPathWithReservedCharactersStaysOneProgram) {
  for (const std::string dir : {"My Programs", "it's", "a$HOME", "back\\slash", "q\"uote", "tick`",
                                "semi;colon", "tab\there"}) {
    SCOPED_TRACE(dir);
    const auto program = program_in(dir);
    platform::gtk::XdgAutostart service("Varnel", program);
    ASSERT_TRUE(service.enable().ok());
    EXPECT_EQ(launched_program(entry()), program.string());
  }
  EXPECT_EQ(platform::gtk::desktop_exec_for("/opt/My Programs/varnel"),
            "\"/opt/My Programs/varnel\"");
  EXPECT_EQ(platform::gtk::desktop_exec_for("/opt/a\"b$c`d\\e/v"),
            "\"/opt/a\\\"b\\$c\\`d\\\\e/v\"");
  EXPECT_EQ(platform::gtk::desktop_exec_for("/opt/100%/v"), "/opt/100%%/v");
  EXPECT_EQ(platform::gtk::desktop_exec_for("/opt/varnel/varnel"), "/opt/varnel/varnel");
}

TEST_F(AutostartTest, FailuresAreReturned) {
  platform::gtk::XdgAutostart relative("Varnel", "build/varnel");
  EXPECT_FALSE(relative.enable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  platform::gtk::XdgAutostart empty("Varnel", "");
  EXPECT_FALSE(empty.enable().ok());

  platform::gtk::XdgAutostart service("Varnel", "/opt/varnel/varnel");
  // An entry that is there but cannot be read.
  write_entry("this is no key file\n");
  EXPECT_FALSE(service.is_enabled().ok());
  ASSERT_TRUE(service.enable().ok());  // and enabling repairs it
  EXPECT_TRUE(enabled(service));

  // The entry's place is taken by a folder.
  std::filesystem::remove(entry());
  std::filesystem::create_directories(entry() / "inside");
  EXPECT_FALSE(service.is_enabled().ok());
  EXPECT_FALSE(service.disable().ok());
  EXPECT_FALSE(service.enable().ok());
}

// The setup hook asks on the main thread: a FIFO at the entry's place is an error, not a wait.
TEST_F(AutostartTest, AFifoAtTheEntryIsAnErrorAndNoHang) {
  std::filesystem::create_directories(entry().parent_path());
  ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
  platform::gtk::XdgAutostart service("Varnel", "/opt/varnel/varnel");
  auto answer = std::async(std::launch::async, [&] { return service.is_enabled(); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the query blocked";
    const int release = ::open(entry().c_str(), O_WRONLY | O_NONBLOCK);
    (void)answer.get();
    if (release >= 0) ::close(release);
    return;
  }
  EXPECT_FALSE(answer.get().ok());
  // Enabling replaces it with a real entry.
  ASSERT_TRUE(service.enable().ok());
  EXPECT_TRUE(enabled(service));
}

TEST_F(AutostartTest, WithoutAnAbsoluteConfigHomeTheHomeFolderIsUsed) {
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (tree_.path() / "home").c_str(), 1);
  for (const char* config : {"", "relative/config"}) {
    ::setenv("XDG_CONFIG_HOME", config, 1);
    platform::gtk::XdgAutostart service("Varnel", "/opt/varnel/varnel");
    EXPECT_EQ(service.entry_path(),
              tree_.path() / "home" / ".config" / "autostart" / "Varnel.desktop");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  platform::gtk::XdgAutostart service("Varnel", "/opt/varnel/varnel");
  ASSERT_TRUE(service.enable().ok());
  EXPECT_TRUE(
      std::filesystem::exists(tree_.path() / "home" / ".config" / "autostart" / "Varnel.desktop"));
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace varnel
