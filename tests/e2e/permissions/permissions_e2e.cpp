// Page permissions where a page meets them: the shell's own commands called from a page in the
// real window, first from a page the shell serves itself, then from a remote page.
//
// The program's page table is compiled in, so the local page here comes from a page table of the
// test's own, handed to the real GTK application built in this process. The remote case also
// runs against the real program, whose hub page is served by the test.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "context/permissions.hpp"
#include "platform/builder.hpp"
#include "platform/linux/gtk/builtin_commands.hpp"
#include "platform/linux/gtk/gtk_app.hpp"
#include "runner/runner.hpp"
#include "shell/page_commands.hpp"
#include "shell/update_item.hpp"
#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

using nlohmann::json;

// The in-process application is built under this identifier, so the app.identifier query must echo
// it and the expected appData path ends with it; changing it moves both expectations together.
constexpr const char* kTestIdentifier = "com.norvane.varnel.permissions";
// Refusals of a remote page's calls are matched only on this piece of text (with find), not on the
// whole message, so the rest of the wording may change without breaking the checks.
constexpr const char* kRemoteRefusal = "not served by Varnel";

// Calls the shell's commands and reports every outcome through the program command `report`.
constexpr const char* kLocalPage = R"html(<!doctype html>
<meta charset="utf-8"><title>probe</title>
<script>
// The remote frame below says when it has tried its calls.
const frameDone = new Promise((resolve) => {
  addEventListener('message', (event) => { if (event.data === 'frame-done') resolve(); });
  setTimeout(resolve, 30000);
});
const calls = [
  ['app.name', 'plugin:app|name'],
  ['app.version', 'plugin:app|version'],
  ['app.identifier', 'plugin:app|identifier'],
  ['app.toolkit_version', 'plugin:app|toolkit_version'],
  ['app.bundle_type', 'plugin:app|bundle_type'],
  ['app.supports_multiple_windows', 'plugin:app|supports_multiple_windows'],
  ['window.inner_size', 'plugin:window|inner_size'],
  ['window.outer_size', 'plugin:window|outer_size'],
  ['window.inner_position', 'plugin:window|inner_position'],
  ['window.outer_position', 'plugin:window|outer_position'],
  ['window.title', 'plugin:window|title'],
  ['window.title.main', 'plugin:window|title', { label: 'main' }],
  ['window.title.other', 'plugin:window|title', { label: 'other' }],
  ['window.theme', 'plugin:window|theme'],
  ['window.is_visible', 'plugin:window|is_visible'],
  ['window.is_resizable', 'plugin:window|is_resizable'],
  ['window.is_decorated', 'plugin:window|is_decorated'],
  ['window.is_maximized', 'plugin:window|is_maximized'],
  ['window.is_minimized', 'plugin:window|is_minimized'],
  ['window.is_fullscreen', 'plugin:window|is_fullscreen'],
  ['window.is_closable', 'plugin:window|is_closable'],
  ['window.is_always_on_top', 'plugin:window|is_always_on_top'],
  ['window.scale_factor', 'plugin:window|scale_factor'],
  ['window.current_monitor', 'plugin:window|current_monitor'],
  ['window.primary_monitor', 'plugin:window|primary_monitor'],
  ['window.available_monitors', 'plugin:window|available_monitors'],
  ['window.monitor_from_point', 'plugin:window|monitor_from_point', { x: 10, y: 10 }],
  ['window.monitor_far_away', 'plugin:window|monitor_from_point', { x: -50000, y: 10 }],
  ['window.cursor_position', 'plugin:window|cursor_position'],
  ['window.get_all_windows', 'plugin:window|get_all_windows'],
  ['webview.webview_size', 'plugin:webview|webview_size'],
  ['path.basename', 'plugin:path|basename', { path: '/a/b/c.txt' }],
  ['path.basename.ext', 'plugin:path|basename', { path: '/a/b/c.txt', ext: '.txt' }],
  ['path.basename.dir', 'plugin:path|basename', { path: '/a/b/' }],
  ['path.dirname', 'plugin:path|dirname', { path: '/a/b/c.txt' }],
  ['path.dirname.bare', 'plugin:path|dirname', { path: 'c.txt' }],
  ['path.dirname.top', 'plugin:path|dirname', { path: '/c' }],
  ['path.extname', 'plugin:path|extname', { path: '/a/b/c.tar.gz' }],
  ['path.extname.hidden', 'plugin:path|extname', { path: '/a/.profile' }],
  ['path.join', 'plugin:path|join', { paths: ['a', 'b/../c', '/d'] }],
  ['path.normalize', 'plugin:path|normalize', { path: '/a//b/./c/../d/' }],
  ['path.normalize.up', 'plugin:path|normalize', { path: 'a/../../b' }],
  ['path.resolve', 'plugin:path|resolve', { paths: ['/x', 'y', '../z'] }],
  ['path.resolve.restart', 'plugin:path|resolve', { paths: ['/x', '/w', 'v'] }],
  ['path.resolve.relative', 'plugin:path|resolve', { paths: ['rel'] }],
  ['path.is_absolute', 'plugin:path|is_absolute', { path: '/a' }],
  ['path.is_absolute.not', 'plugin:path|is_absolute', { path: 'a' }],
  ['path.app_data', 'plugin:path|resolve_directory', { directory: 'appData' }],
  ['path.home_docs', 'plugin:path|resolve_directory', { directory: 'home', path: 'docs' }],
  ['path.unknown_dir', 'plugin:path|resolve_directory', { directory: 'nonsense' }],
  ['path.join.bad', 'plugin:path|join', { paths: 5 }],
  ['path.basename.missing', 'plugin:path|basename', {}],
  ['window.monitor_from_point.bad', 'plugin:window|monitor_from_point', {}],
  ['event.emit.bad_name', 'plugin:event|emit', { event: 'no spaces here' }],
  ['refused.hide', 'plugin:window|hide'],
  ['refused.close', 'plugin:window|close'],
  ['refused.destroy', 'plugin:window|destroy'],
  ['refused.set_position', 'plugin:window|set_position', { value: { Physical: { x: 5, y: 5 } } }],
  ['refused.set_size', 'plugin:window|set_size', { value: { Physical: { width: 10, height: 10 } } }],
  ['refused.set_title', 'plugin:window|set_title', { value: 'changed' }],
  ['refused.exit', 'plugin:app|exit', { code: 7 }],
  ['refused.autostart', 'plugin:autostart|enable'],
  ['refused.unknown', 'plugin:nothing|here'],
  ['unsupported.menu', 'plugin:menu|new'],
  ['unsupported.tray', 'plugin:tray|new'],
  ['unsupported.image', 'plugin:image|new'],
  ['unsupported.listener', 'plugin:app|register_listener'],
  ['unsupported.devtools', 'plugin:webview|internal_toggle_devtools'],
  ['program.runner_status', 'runner_status'],
];

const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
const within = (promise, ms) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject('no delivery'), ms))]);

async function events() {
  const seen = [];
  let first;
  const firstSeen = new Promise((resolve) => (first = resolve));
  const unlisten = await window.varnel.event.listen('probe/test', (event) => {
    seen.push(['a', event.event, event.payload]);
    first();
  });
  await window.varnel.event.emit('probe/test', { n: 7 });
  await within(firstSeen, 20000);
  await unlisten();
  // Deliveries of one emit follow the order of listening: were `a` still listening, it would
  // be told before `b`.
  let second;
  const secondSeen = new Promise((resolve) => (second = resolve));
  await window.varnel.event.listen('probe/test', (event) => {
    seen.push(['b', event.event, event.payload]);
    second();
  });
  await window.varnel.event.emitTo('main', 'probe/test', 'two');
  await within(secondSeen, 20000);
  return seen;
}

(async () => {
  const results = {};
  for (const [name, cmd, args] of calls) results[name] = await settle(window.varnel.invoke(cmd, args));
  results['interface.autostart.enable'] = await settle(window.varnel.autostart.enable());
  results['interface.autostart.disable'] = await settle(window.varnel.autostart.disable());
  results['interface.autostart.isEnabled'] = await settle(window.varnel.autostart.isEnabled());
  results['interface.dialog.message'] = await settle(window.varnel.dialog.message('hello'));
  results['interface.dialog.confirm'] = await settle(window.varnel.dialog.confirm('sure?'));
  results['interface.dialog.open'] = await settle(window.varnel.dialog.open());
  results['events'] = await settle(events());
  await frameDone;
  await window.varnel.invoke('report', results);
})();
</script>
)html";

// Tries the shell's and the program's commands straight through the message handler and through
// the bridge object, then sends what happened back to the server it came from.
constexpr const char* kRemotePage = R"html(<!doctype html>
<meta charset="utf-8"><title>Hub</title>
<script>
(async () => {
  const keys = ['plugin:window|inner_size', 'plugin:window|title', 'plugin:window|theme',
    'plugin:app|name', 'plugin:path|join', 'plugin:event|listen', 'plugin:window|hide',
    'plugin:autostart|enable', 'runner_status', 'open_hub', 'open_hub_in_browser',
    'restart_runner'];
  const out = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.varnel;
  out.hasHandler = !!handler;
  out.hasBridge = !!(window.varnel && window.varnel.invoke);
  const settle = (promise) => promise.then((value) => ({ ok: true, value: String(value) }),
    (error) => ({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
  for (const key of keys) {
    if (handler) out['direct ' + key] = await settle(handler.postMessage({ cmd: key, args: '{}' }));
    if (out.hasBridge) out['bridge ' + key] = await settle(window.varnel.invoke(key, {}));
  }
  // Inside the probe page as a frame it reports apart from its own visit as the hub.
  const report = location.pathname === '/frame' ? '/frame-report?' : '/report?';
  await fetch(report + encodeURIComponent(JSON.stringify(out)));
  if (window.parent !== window) window.parent.postMessage('frame-done', '*');
})();
</script>
<p>hub</p>
)html";

// The buffer is first sized by BrotliEncoderMaxCompressedSize, which bounds the output for any
// input of that length. size goes in as the capacity and comes back as the bytes actually written,
// and the resize then trims the buffer to them. The result is what the page table is handed as
// /index.html.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  bool done = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data());
  // A failed compression marks the test failed but does not stop it; the buffer is still trimmed
  // and returned.
  EXPECT_TRUE(done);
  out.resize(size);
  return out;
}

// Decodes %XX escapes byte by byte, which is enough for what encodeURIComponent produces,
// including multi-byte UTF-8 sequences. For example, "%7B%22a%22%3A1%7D" becomes {"a":1}. '+' is
// left as it is, since encodeURIComponent writes spaces as %20.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more characters after it to be decoded; a trailing "%4" is copied through
    // literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The report the remote page sent, once it has arrived.
std::optional<json> remote_report(const HttpServer& server, const std::string& path = "/report?") {
  // Each entry is a request line such as "GET /report?%7B%7D HTTP/1.1", and the first one that
  // carries the path is returned. Because the search includes the leading space, " /report?" never
  // matches a "/frame-report?" line, so the hub's report and the frame's report stay apart.
  for (const auto& line : server.requests()) {
    auto start = line.find(" " + path);
    if (start == std::string::npos) continue;
    // Worked through for the line above: " /report?" is found at 3, plus 8 for the path and 1 for
    // the space gives 12, the first '%'. The next space ends the query, so "%7B%7D" is decoded to
    // {}.
    start += path.size() + 1;
    auto end = line.find(' ', start);
    // With the parser's exceptions turned off, text that is not JSON yields a discarded value
    // rather than a throw; callers then fail on is_object instead of crashing. If no space follows
    // the query, npos makes substr take the rest of the line.
    return json::parse(percent_decode(line.substr(start, end - start)), nullptr, false);
  }
  return std::nullopt;
}

// The ASSERT leaves only this helper, not the calling test, so callers add no checks that rely on
// the report being an object.
void expect_remote_refusals(const json& report) {
  ASSERT_TRUE(report.is_object()) << report;
  // The page does reach the shell's channel: the refusal is the shell's answer, not a page
  // without a bridge.
  EXPECT_EQ(report.value("hasHandler", false), true) << report.dump(2);
  std::size_t answers = 0;
  // Only the settled outcomes are objects; the boolean flags hasHandler and hasBridge are skipped,
  // so they are neither counted nor checked as refusals.
  for (const auto& [name, outcome] : report.items()) {
    if (!outcome.is_object()) continue;
    ++answers;
    // A missing "ok" defaults to true, so an entry without it counts as not refused and fails.
    EXPECT_FALSE(outcome.value("ok", true)) << name << ": " << outcome.dump();
    EXPECT_NE(outcome.value("error", "").find(kRemoteRefusal), std::string::npos)
        << name << ": " << outcome.dump();
  }
  // The remote page tries 12 keys, and with the handler present each of them yields at least the
  // direct outcome. A smaller count means some calls never settled or were not reported.
  EXPECT_GE(answers, 12u) << report.dump(2);
}

// ---- which granted commands this shell carries out ----

TEST(BuiltinCommands, EveryGrantedKeyIsCarriedOutOrAnswersUnsupported) {
  // Resource-based groups (images, menus, tray items) and other systems' window notions have no
  // meaning for a page here.
  const std::vector<std::string> whole_groups{"image", "menu", "resources", "tray"};
  // Single keys that are unsupported even though their groups are otherwise carried out.
  const std::vector<std::string> single{
      "plugin:app|register_listener", "plugin:app|remove_listener",
      "plugin:webview|internal_toggle_devtools", "plugin:window|activity_name",
      "plugin:window|scene_identifier"};
  std::size_t unsupported = 0;
  // Group names are cut from "plugin:<group>|<name>" by skipping the 7-character prefix. For
  // example, "plugin:window|title" has '|' at 13, so substr(7, 6) gives "window".
  for (const auto& [key, grants] : build_page_permissions().allowed) {
    std::string group = key.substr(7, key.find('|') - 7);
    bool expected =
        std::find(whole_groups.begin(), whole_groups.end(), group) != whole_groups.end() ||
        std::find(single.begin(), single.end(), key) != single.end();
    EXPECT_EQ(platform::gtk::builtin_command_supported(key), !expected) << key;
    unsupported += expected ? 1 : 0;
  }
  // Pins how many granted keys fall under the unsupported groups and names, so a grant added to or
  // taken from them shows up here.
  EXPECT_EQ(unsupported, 45u);
  // Nothing outside the list is carried out either, so a refused key never falls through.
  for (const char* key : {"plugin:window|hide", "plugin:window|set_size", "plugin:app|exit",
                          "plugin:autostart|enable", "plugin:dialog|message"}) {
    // These keys are not granted to pages at all, so being unsupported here means a refusal cannot
    // be bypassed by the builtin handler running them anyway.
    EXPECT_FALSE(platform::gtk::builtin_command_supported(key)) << key;
  }
}

// ---- the real program with a remote hub page ----

// The real program with a connected runner, which sends the status page on to the hub, and the
// report that the hub's page sends back.
struct ProgramWithHub {
  // The members are built in declaration order, so sandbox and hub already exist when the body
  // reads the hub's URL. The fake runner is given a line reporting "connected", which is what
  // sends the status page on to the hub.
  explicit ProgramWithHub(const char* page) : hub(page) {
    auto changes = sandbox.env(hub.url());
    changes["FAKE_RUNNER_LINES"] = "@@varnel {\"state\":\"connected\"}";
    // Declared last, program is destroyed first, before the hub server and the sandbox it runs in.
    program = std::make_unique<Launched>(std::vector<std::string>{varnel_binary().string()},
                                         environment_with(changes), sandbox.root.path(), "varnel");
  }
  std::optional<json> wait_for_report() {
    // Waiting also ends if the program exits, so a crash gives a prompt failure instead of the
    // full 120 seconds. The report is read again afterwards, which yields nullopt when the program
    // ended first.
    wait_until([&] { return remote_report(hub).has_value() || !program->running(); }, 120s);
    return remote_report(hub);
  }
  // Counts every "cwd=" in the sandbox's record file; the tests expect exactly one, the start made
  // at launch. The search resumes one past each hit, so two starts recorded give 2.
  std::size_t runner_starts() const {
    std::string record = read_file(sandbox.record_file());
    std::size_t starts = 0;
    for (std::size_t at = record.find("cwd="); at != std::string::npos;
         at = record.find("cwd=", at + 1)) {
      ++starts;
    }
    return starts;
  }

  Sandbox sandbox;
  HttpServer hub;
  std::unique_ptr<Launched> program;
};

TEST(RemotePageInTheRealProgram, GetsNoneOfTheShellsOrTheProgramsCommands) {
  // The remote page's report is sent only after all of its calls have settled, so waiting for it
  // waits for every refusal.
  ProgramWithHub run(kRemotePage);
  auto report = run.wait_for_report();
  ASSERT_TRUE(report.has_value()) << "the program ended: " << run.program->err();
  expect_remote_refusals(*report);

  // Had open_hub or restart_runner got through, the hub would have been asked again or a
  // second runner started.
  EXPECT_TRUE(run.program->running());
  // rfind(x, 0) == 0 is a prefix test. "GET / " needs the space right after the slash, so only
  // loads of the root count, and "GET /report?..." is not one of them.
  std::size_t hub_loads = 0;
  for (const auto& line : run.hub.requests()) hub_loads += line.rfind("GET / ", 0) == 0 ? 1 : 0;
  // One load of the root means no open_hub call got through and asked for the hub a second time.
  EXPECT_EQ(hub_loads, 1u);
  EXPECT_EQ(run.runner_starts(), 1u) << read_file(run.sandbox.record_file());
}

// A hub page that sends calls carrying 50 MB of text: in the arguments through the bridge (with
// the token the bridge holds), as the name and as the token; and one whose name is not
// well-formed text.
constexpr const char* kHugeCallsPage = R"html(<!doctype html>
<meta charset="utf-8"><title>Hub</title>
<script>
(async () => {
  const handler = window.webkit.messageHandlers.varnel;
  const big = 'x'.repeat(50 * 1024 * 1024);
  const settle = (promise) => promise.then((value) => ({ ok: true, value: String(value) }),
    (error) => ({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
  const out = {};
  for (let i = 0; i < 5; i++) {
    out['args.' + i] = await settle(window.varnel.invoke('restart_runner', { pad: big }));
  }
  out['name'] = await settle(handler.postMessage({ cmd: big, args: '{}', token: 'x' }));
  out['token'] = await settle(handler.postMessage({ cmd: 'open_hub', args: '{}', token: big }));
  out['lone'] = await settle(window.varnel.invoke('restart_runner\ud800x'));
  await fetch('/report?' + encodeURIComponent(JSON.stringify(out)));
})();
</script>
<p>hub</p>
)html";

TEST(RemotePageInTheRealProgram, CallsCarrying50MBAreRefusedUnread) {
  // The page sends 50 MB of text five times through the bridge, once as the command name and once
  // as the token, and once sends a name containing a lone surrogate.
  ProgramWithHub run(kHugeCallsPage);
  auto report = run.wait_for_report();
  ASSERT_TRUE(report.has_value()) << "the program ended: " << run.program->err();
  ASSERT_TRUE(report->is_object()) << *report;
  // Every one is refused for where it came from: neither the name nor the arguments were looked
  // at, not even the name that matches nothing.
  for (const char* name :
       {"args.0", "args.1", "args.2", "args.3", "args.4", "name", "token", "lone"}) {
    // A key absent from the report falls back to a null JSON value here.
    const json& outcome = report->value(name, json());
    EXPECT_FALSE(outcome.value("ok", true)) << name << ": " << outcome.dump();
    EXPECT_NE(outcome.value("error", "").find(kRemoteRefusal), std::string::npos)
        << name << ": " << outcome.dump();
  }
  // A program that is still running, with one runner start, shows that neither the huge calls nor
  // restart_runner had any effect.
  EXPECT_TRUE(run.program->running());
  EXPECT_EQ(run.runner_starts(), 1u) << read_file(run.sandbox.record_file());
}

// ---- the GTK application in process, with a probe page of the test's own ----

struct Probe {
  // Serves the same page at the root, as the hub loaded top-level after the report, and at "frame"
  // for the iframe inside the probe page; the page tells the two apart by its pathname.
  HttpServer remote{kRemotePage};
  std::optional<json> local;
  // Program commands that reached the dispatcher, split by remote_phase at the moment each call
  // arrived.
  std::vector<std::string> program_calls_from_local;
  std::vector<std::string> program_calls_from_remote;
  bool remote_phase = false;
  bool timed_out = false;
  // Window state read when the report arrives, which is after every refused call has settled.
  bool window_visible_after = false;
  std::string window_title_after;
  int window_width_after = 0;
  int window_height_after = 0;
  // Stays -1 unless run returns. Otherwise it holds 0 from poll_remote or 3 from the deadline.
  int exit_code = -1;
};

// The probe page, with a frame from the remote server inside it.
std::vector<std::uint8_t>& local_page_bytes(const HttpServer& remote) {
  // The bytes are static and built once, with the remote of the first call. The page table is
  // given a span over them rather than its own copy, so they must outlive the application, which
  // they do for the whole process.
  static std::vector<std::uint8_t> bytes =
      brotli(std::string(kLocalPage) + "<iframe src=\"" + remote.url() + "frame\"></iframe>\n");
  return bytes;
}

// Null when "main" is missing or is not a GTK web window; callers then skip what needs the window.
platform::gtk::WebWindow* main_web_window(platform::App& app) {
  return dynamic_cast<platform::gtk::WebWindow*>(app.window("main").get());
}

// Polls every 100 ms while the remote page runs, and ends the run with code 0 once the hub's
// report has arrived; the local tests check that 0 as the exit code.
gboolean poll_remote(gpointer data) {
  auto* context = static_cast<std::pair<Probe*, platform::App*>*>(data);
  if (!remote_report(context->first->remote)) return G_SOURCE_CONTINUE;
  context->second->request_exit(0);
  return G_SOURCE_REMOVE;
}

// The application keeps GTK objects that outlive the run loop; it stays for the whole process.
platform::AppBuilder* leaked_builder = nullptr;

// The guard runs the application only once per process, so every LocalPage test reads the same
// run. A failed build still returns the probe, left mostly empty.
Probe& run_probe() {
  static Probe probe;
  static bool ran = false;
  if (ran) return probe;
  ran = true;

  // The web view keeps its data in the user's folders; those of a temporary home here.
  static TempDir home;
  use_home_in(home.path());

  // Starting from an empty page table, the window's start page is the probe page alone.
  AppContext context = build_app_context(PageTable{});
  context.config.identifier = kTestIdentifier;
  context.pages.files["/index.html"] = std::span<const std::uint8_t>(local_page_bytes(probe.remote));

  static char name[] = "e2e_permissions";
  static char* argv[] = {name, nullptr};
  auto builder = platform::make_app_builder(1, argv);
  builder->manage(std::make_unique<UpdateItem>());
  builder->manage(std::make_unique<Runner>());
  // "report" is answered here and never reaches the program's dispatcher, so it never appears in
  // program_calls_from_local.
  builder->command_handler(
      [](platform::App& app, const platform::PageCall& call, platform::Reply& reply) {
        if (call.command == "report") {
          probe.local = json::parse(call.args_json, nullptr, false);
          // The window is read before anything else happens, so the refused hide, set_size and
          // set_title calls can be checked against its real state.
          if (auto* window = main_web_window(app)) {
            GtkWindow* gtk = window->gtk_window();
            probe.window_visible_after = gtk_widget_get_visible(GTK_WIDGET(gtk));
            const gchar* title = gtk_window_get_title(gtk);
            probe.window_title_after = title ? title : "";
            gtk_window_get_size(gtk, &probe.window_width_after, &probe.window_height_after);
          }
          // The page's call is resolved before the window navigates away from it.
          reply.resolve("null");
          // The phase is flipped before the remote load starts, so every later program call is
          // counted as coming from the remote page.
          probe.remote_phase = true;
          app.window("main")->load_url(probe.remote.url());
          // Static because the timeout uses the pair after this handler returns; it points at the
          // app of the first report.
          static std::pair<Probe*, platform::App*> poll{&probe, &app};
          g_timeout_add(100, poll_remote, &poll);
          return true;
        }
        (probe.remote_phase ? probe.program_calls_from_remote : probe.program_calls_from_local)
            .push_back(call.command);
        return dispatch_command(app, call, reply);
      });
  auto built = builder->build(std::move(context));
  if (!built) {
    ADD_FAILURE() << "the application was not built: " << built.error();
    return probe;
  }
  // The theme query must follow the toolkit's settings, not a fixed answer.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Static because the deadline callback reads it long after this scope ends. The builder object
  // also serves as the App, hence the cast.
  static std::pair<Probe*, platform::App*> deadline{&probe, nullptr};
  deadline.second = dynamic_cast<platform::App*>(builder.get());
  // After 150 seconds the run gives up: timed_out is set and the exit code becomes 3, which the
  // fixture's SetUp and the exit-code check both catch.
  g_timeout_add_seconds(
      150,
      +[](gpointer data) -> gboolean {
        auto* context = static_cast<std::pair<Probe*, platform::App*>*>(data);
        context->first->timed_out = true;
        context->second->request_exit(3);
        return G_SOURCE_REMOVE;
      },
      &deadline);

  // Blocks in the main loop until request_exit is called.
  probe.exit_code = built.value()->run([](platform::App&, platform::RunEvent) {});
  // Releasing both the builder and the built application skips their destructors, because GTK
  // objects outlive the loop.
  leaked_builder = builder.release();
  (void)built.value().release();
  return probe;
}

// A name absent from the report maps to a static {"missing":true}, which has no "ok", so every
// expectation on it fails and shows the dump. Being static lets it be returned by reference.
const json& outcome(const Probe& probe, const std::string& name) {
  static const json missing = {{"missing", true}};
  if (!probe.local || !probe.local->contains(name)) return missing;
  return (*probe.local)[name];
}

void expect_value(const Probe& probe, const std::string& name, const json& expected) {
  const json& got = outcome(probe, name);
  // A missing "ok" defaults to false here and to true in the error helpers, so a missing field
  // always fails.
  EXPECT_EQ(got.value("ok", false), true) << name << ": " << got.dump();
  EXPECT_EQ(got.value("value", json()), expected) << name << ": " << got.dump();
}

void expect_error(const Probe& probe, const std::string& name, const std::string& expected) {
  const json& got = outcome(probe, name);
  EXPECT_EQ(got.value("ok", true), false) << name << ": " << got.dump();
  EXPECT_EQ(got.value("error", ""), expected) << name << ": " << got.dump();
}

void expect_error_prefix(const Probe& probe, const std::string& name, const std::string& prefix) {
  const json& got = outcome(probe, name);
  EXPECT_EQ(got.value("ok", true), false) << name << ": " << got.dump();
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix, which leaves room for
  // text after it.
  EXPECT_EQ(got.value("error", "").rfind(prefix, 0), 0u) << name << ": " << got.dump();
}

class LocalPage : public ::testing::Test {
 protected:
  // The probe member is set up by run_probe before SetUp runs, so these asserts see the finished
  // run and stop each test early if it never reported.
  void SetUp() override {
    ASSERT_FALSE(probe.timed_out) << "the probe page did not finish";
    ASSERT_TRUE(probe.local.has_value()) << "the probe page sent no report";
    ASSERT_TRUE(probe.local->is_object());
  }
  Probe& probe = run_probe();
};

TEST_F(LocalPage, ApplicationQueriesAnswerFromTheContextAndTheToolkit) {
  expect_value(probe, "app.name", "Varnel");
  expect_value(probe, "app.version", "0.1.6");
  expect_value(probe, "app.identifier", kTestIdentifier);
  expect_value(probe, "app.bundle_type", nullptr);
  expect_value(probe, "app.supports_multiple_windows", false);
  // Built from the versions of the GTK and WebKitGTK libraries actually running, so the
  // expectation follows whatever the machine has.
  std::string toolkit =
      "GTK " + std::to_string(gtk_get_major_version()) + "." +
      std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version()) +
      " / WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
      std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
  expect_value(probe, "app.toolkit_version", toolkit);
}

TEST_F(LocalPage, WindowQueriesDescribeTheRealWindow) {
  const json& scale = outcome(probe, "window.scale_factor");
  ASSERT_TRUE(scale.value("ok", false)) << scale.dump();
  // The inner size is given in physical pixels, so the expected sizes are scaled: at factor 2,
  // 1400 x 900 becomes 2800 x 1800.
  int factor = scale["value"].get<int>();
  ASSERT_GE(factor, 1);

  // Created at 1400 x 900 logical pixels and never resized; the answer is in physical pixels.
  expect_value(probe, "window.inner_size", {{"width", 1400 * factor}, {"height", 900 * factor}});
  const json& outer = outcome(probe, "window.outer_size");
  ASSERT_TRUE(outer.value("ok", false)) << outer.dump();
  // The outer size can include decorations, so only a lower bound holds.
  EXPECT_GE(outer["value"]["width"].get<int>(), 1400 * factor) << outer.dump();
  EXPECT_GE(outer["value"]["height"].get<int>(), 900 * factor) << outer.dump();
  for (const char* name :
       {"window.inner_position", "window.outer_position", "window.cursor_position"}) {
    const json& position = outcome(probe, name);
    ASSERT_TRUE(position.value("ok", false)) << name << ": " << position.dump();
    EXPECT_TRUE(position["value"]["x"].is_number_integer()) << name << ": " << position.dump();
    EXPECT_TRUE(position["value"]["y"].is_number_integer()) << name << ": " << position.dump();
  }

  expect_value(probe, "window.title", "Varnel");
  expect_value(probe, "window.title.main", "Varnel");
  // "main" is the only window (see get_all_windows), so asking for "other" is an error whose
  // message begins with this text.
  expect_error_prefix(probe, "window.title.other", "plugin:window|title: no window labelled other");
  expect_value(probe, "window.theme", "dark");
  expect_value(probe, "window.is_visible", true);
  expect_value(probe, "window.is_resizable", true);
  expect_value(probe, "window.is_decorated", true);
  expect_value(probe, "window.is_maximized", false);
  expect_value(probe, "window.is_minimized", false);
  expect_value(probe, "window.is_fullscreen", false);
  expect_value(probe, "window.is_closable", true);
  expect_value(probe, "window.is_always_on_top", false);
  expect_value(probe, "window.get_all_windows", json::array({"main"}));

  const json& webview = outcome(probe, "webview.webview_size");
  ASSERT_TRUE(webview.value("ok", false)) << webview.dump();
  // The web view fills the window's inner area, so both report the same size.
  EXPECT_EQ(webview["value"], outcome(probe, "window.inner_size")["value"]);
}

TEST_F(LocalPage, MonitorQueriesDescribeTheVirtualScreen) {
  const json& monitors = outcome(probe, "window.available_monitors");
  ASSERT_TRUE(monitors.value("ok", false)) << monitors.dump();
  ASSERT_EQ(monitors["value"].size(), 1u) << monitors.dump();
  const json& monitor = monitors["value"][0];
  int scale = monitor["scaleFactor"].get<int>();
  // The virtual X server has one screen of 1600 x 1000.
  EXPECT_EQ(monitor["size"], json({{"width", 1600 * scale}, {"height", 1000 * scale}})) << monitor;
  EXPECT_EQ(monitor["position"], json({{"x", 0}, {"y", 0}})) << monitor;
  EXPECT_TRUE(monitor.contains("name")) << monitor;
  // The single monitor is current, primary and the one under (10, 10), while the far-off point at
  // x = -50000 lies on no monitor and gives null.
  expect_value(probe, "window.current_monitor", monitor);
  expect_value(probe, "window.primary_monitor", monitor);
  expect_value(probe, "window.monitor_from_point", monitor);
  expect_value(probe, "window.monitor_far_away", nullptr);
}

// Examples from the table below: join keeps "/d" as a plain segment, giving "a/c/d", while resolve
// starts again at the absolute "/w", giving "/w/v". normalize turns "a/../../b" into "../b", and
// extname answers "gz", without the dot.
TEST_F(LocalPage, PathCommandsWorkOnTextAlone) {
  const std::string cwd = std::filesystem::current_path().string();
  // appData and home are expected under the HOME this process sees, not under a fixed folder.
  const std::string home = std::getenv("HOME");
  const std::map<std::string, json> expected{
      {"path.basename", "c.txt"},
      {"path.basename.ext", "c"},
      {"path.basename.dir", "b"},
      {"path.dirname", "/a/b"},
      {"path.dirname.bare", "."},
      {"path.dirname.top", "/"},
      {"path.extname", "gz"},
      {"path.extname.hidden", ""},
      {"path.join", "a/c/d"},
      {"path.normalize", "/a/b/d"},
      {"path.normalize.up", "../b"},
      {"path.resolve", "/x/z"},
      {"path.resolve.restart", "/w/v"},
      {"path.resolve.relative", (std::filesystem::path(cwd) / "rel").string()},
      {"path.is_absolute", true},
      {"path.is_absolute.not", false},
      {"path.app_data", home + "/share/" + kTestIdentifier},
      {"path.home_docs", home + "/docs"},
  };
  for (const auto& [name, value] : expected) expect_value(probe, name, value);
}

TEST_F(LocalPage, MalformedArgumentsAreRejectedAsSuch) {
  for (const char* name : {"path.unknown_dir", "path.join.bad", "path.basename.missing",
                           "window.monitor_from_point.bad", "event.emit.bad_name"}) {
    const json& got = outcome(probe, name);
    EXPECT_FALSE(got.value("ok", true)) << name << ": " << got.dump();
    // Only the common ": invalid arguments: " part is checked, since what follows it depends on
    // the command.
    EXPECT_NE(got.value("error", "").find(": invalid arguments: "), std::string::npos)
        << name << ": " << got.dump();
  }
}

TEST_F(LocalPage, CommandsThatChangeTheWindowOrEndTheProgramAreRefused) {
  const std::map<std::string, std::string> refused{
      {"refused.hide", "plugin:window|hide"},
      {"refused.close", "plugin:window|close"},
      {"refused.destroy", "plugin:window|destroy"},
      {"refused.set_position", "plugin:window|set_position"},
      {"refused.set_size", "plugin:window|set_size"},
      {"refused.set_title", "plugin:window|set_title"},
      {"refused.exit", "plugin:app|exit"},
      {"refused.autostart", "plugin:autostart|enable"},
      {"refused.unknown", "plugin:nothing|here"},
  };
  // Each refusal must equal the message permission_refusal builds for its key, exactly.
  for (const auto& [name, key] : refused) expect_error(probe, name, permission_refusal(key));

  // Nothing of it happened: the window is still shown, unmoved and unrenamed, and the run
  // ended only when the test asked.
  EXPECT_TRUE(probe.window_visible_after);
  EXPECT_EQ(probe.window_title_after, "Varnel");
  // gtk_window_get_size reports logical pixels, so these values are unscaled, unlike inner_size.
  EXPECT_EQ(probe.window_width_after, 1400);
  EXPECT_EQ(probe.window_height_after, 900);
  // 0 is the code poll_remote asks for; 3 from the deadline or 7 from the refused exit call would
  // show here instead.
  EXPECT_EQ(probe.exit_code, 0);
}

TEST_F(LocalPage, TheStartAtLoginAndDialogInterfacesAreRefused) {
  // confirm is expected to be refused under the same dialog|message key as message.
  const std::map<std::string, std::string> refused{
      {"interface.autostart.enable", "plugin:autostart|enable"},
      {"interface.autostart.disable", "plugin:autostart|disable"},
      {"interface.autostart.isEnabled", "plugin:autostart|is_enabled"},
      {"interface.dialog.message", "plugin:dialog|message"},
      {"interface.dialog.confirm", "plugin:dialog|message"},
      {"interface.dialog.open", "plugin:dialog|open"},
  };
  for (const auto& [name, key] : refused) expect_error(probe, name, permission_refusal(key));
  // And no start-at-login entry was written.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(std::getenv("HOME")) / "config" / "autostart"));
}

TEST_F(LocalPage, GrantedCommandsTheShellDoesNotCarryOutSaySo) {
  for (const char* key :
       {"plugin:menu|new", "plugin:tray|new", "plugin:image|new", "plugin:app|register_listener",
        "plugin:webview|internal_toggle_devtools"}) {
    // These keys are granted to the local main window, so the "not supported" answers below come
    // from the shell itself and not from the permission check.
    ASSERT_TRUE(permission_allows(build_page_permissions(), key, "main", PageOrigin::local)) << key;
  }
  expect_error(probe, "unsupported.menu", "plugin:menu|new is not supported on this platform");
  expect_error(probe, "unsupported.tray", "plugin:tray|new is not supported on this platform");
  expect_error(probe, "unsupported.image", "plugin:image|new is not supported on this platform");
  expect_error(probe, "unsupported.listener",
               "plugin:app|register_listener is not supported on this platform");
  expect_error(probe, "unsupported.devtools",
               "plugin:webview|internal_toggle_devtools is not supported on this platform");
}

TEST_F(LocalPage, EventsReachTheListenersOfThePage) {
  // Listener a sees the first emit with {n: 7}. After unlisten, only b sees the emitTo "main" with
  // "two", so a third entry from a would mean unlisten did not work.
  const json expected = json::array(
      {json::array({"a", "probe/test", {{"n", 7}}}), json::array({"b", "probe/test", "two"})});
  expect_value(probe, "events", expected);
}

TEST_F(LocalPage, TheProgramsCommandsGoToTheProgram) {
  const json& status = outcome(probe, "program.runner_status");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_TRUE(status["value"].contains("status")) << status.dump();
  // Exactly one program call from the local page; report is handled before anything is recorded,
  // so it never shows here.
  EXPECT_EQ(probe.program_calls_from_local, std::vector<std::string>{"runner_status"});
}

TEST_F(LocalPage, ARemotePageInTheSameWindowIsRefusedEverything) {
  // This is the hub's own report, from after the window moved to the remote page.
  auto report = remote_report(probe.remote);
  ASSERT_TRUE(report.has_value());
  expect_remote_refusals(*report);
  EXPECT_TRUE(probe.program_calls_from_remote.empty());
}

// The message handler is visible to every frame; a frame of another origin inside a page the
// shell served must still be refused, since it cannot know the top document's call token.
TEST_F(LocalPage, AFrameOfAnotherOriginInsideTheServedPageIsRefusedEverything) {
  auto report = remote_report(probe.remote, "/frame-report?");
  ASSERT_TRUE(report.has_value());
  expect_remote_refusals(*report);
  // The frame sees the message handler but has no bridge object of its own.
  EXPECT_EQ(report->value("hasBridge", true), false) << report->dump(2);
  // The frame's calls were made during the local phase, so any that got through would appear in
  // this list next to runner_status.
  EXPECT_EQ(probe.program_calls_from_local, std::vector<std::string>{"runner_status"});
}

}  // namespace
}  // namespace varnel::e2e
