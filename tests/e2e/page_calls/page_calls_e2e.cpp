// Page calls a hostile or careless page might make, in the real window: command names with a
// U+0000 inside, and event payloads nested far deeper than any real page needs. The shell is the
// real GTK application built in this process around a probe page of the test's own, with the
// program's own command dispatcher behind it.

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "platform/builder.hpp"
#include "runner/runner.hpp"
#include "shell/page_commands.hpp"
#include "shell/update_item.hpp"
#include "support/harness.hpp"

namespace varnel::e2e {
namespace {

using nlohmann::json;

// Serves a brotli-compressed probe page as /index.html of the real application and runs it once
// per process. The page makes each odd call, collects the outcomes and sends them through a
// "report" command, which the handler keeps here instead of dispatching. On receiving the report,
// the handler reads the runner's state and asks the app to exit. Every test shares that one run
// through the fixture, which calls run_probe, and reads the outcomes by key.
constexpr const char* kProbePage = R"html(<!doctype html>
<meta charset="utf-8"><title>probe</title>
<script>
// Takes the call as a function, so that a failure before the call is sent is seen too.
const settle = (call) => {
  try {
    return call().then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
  } catch (error) {
    return Promise.resolve({ ok: false, thrown: String(error) });
  }
};
const nested = (depth) => {
  let value = 0;
  for (let i = 0; i < depth; i++) value = [value];
  return value;
};
const depthOf = (value) => {
  let depth = 0;
  while (Array.isArray(value)) { value = value[0]; depth++; }
  return depth;
};

// Sends one call through the bridge with an arguments text of the caller's own.
const sendRaw = (cmd, argsText) => {
  const handler = window.webkit.messageHandlers.varnel;
  const post = handler.postMessage;
  handler.postMessage = function (message) {
    handler.postMessage = post;
    return post.call(this, Object.assign({}, message, { args: argsText }));
  };
  return window.varnel.invoke(cmd, {});
};

const results = {};
// A page stuck on a call still says how far it got.
setTimeout(() => window.varnel.invoke('report', Object.assign({ stuck: true }, results)), 100000);
(async () => {
  for (const name of ['runner_status', 'open_hub', 'open_hub_in_browser', 'restart_runner']) {
    results['nul.' + name] = await settle(() => window.varnel.invoke(name + '\u0000garbage'));
    results['nul-first.' + name] = await settle(() => window.varnel.invoke('\u0000' + name));
  }
  results['nul.restart_runner.x'] = await settle(() => window.varnel.invoke('restart_runner\u0000x'));
  results['nul.builtin'] = await settle(() => window.varnel.invoke('plugin:app|name\u0000x'));

  // Lone UTF-16 surrogates: no name holding one equals a command name, whatever comes before it.
  const surrogateNames = {
    'lead-inside': '\ud800garbage', 'trail-inside': '\udc00garbage', 'lead-last': '\udbff',
    'trail-first': '', 'reversed-pair': '\udc00\ud800x',
  };
  for (const name of ['runner_status', 'open_hub', 'open_hub_in_browser', 'restart_runner',
                      'plugin:app|name']) {
    for (const [kind, tail] of Object.entries(surrogateNames)) {
      const text = kind === 'trail-first' ? '\udfff' + name : name + tail;
      results['lone.' + kind + '.' + name] = await settle(() => window.varnel.invoke(text));
    }
  }
  results['lone.restart_runner.x'] = await settle(() => window.varnel.invoke('restart_runner\ud800x'));
  // A well-formed pair is a character like any other.
  results['pair.runner_status'] = await settle(() => window.varnel.invoke('runner_status\ud83d\ude00'));
  // Arguments text holding a lone surrogate, sent past the bridge's own JSON.stringify.
  results['lone-args.builtin'] =
    await settle(() => sendRaw('plugin:path|basename', '{"path":"/a/b\ud800"}'));
  results['lone-args.program'] = await settle(() => sendRaw('runner_status', '{"x":"\ud800"}'));

  // Deliveries of the deepest payload that is taken arrive whole.
  let delivered;
  const seen = new Promise((resolve) => (delivered = resolve));
  try {
    await window.varnel.event.listen('probe/deep', (event) => delivered(depthOf(event.payload)));
  } catch (error) {
    results['listen'] = String(error);
  }
  for (const depth of [512, 513]) {
    results['emit.' + depth] = await settle(() => window.varnel.event.emit('probe/deep', nested(depth)));
    results['emit_to.' + depth] =
      await settle(() => window.varnel.event.emitTo('main', 'probe/other', nested(depth)));
  }
  // Deeper than the page's own JSON.stringify goes: the arguments text is written by hand.
  const deep = '['.repeat(200000) + '0' + ']'.repeat(200000);
  results['emit.200000'] = await settle(() =>
    sendRaw('plugin:event|emit', '{"event":"probe/deep","payload":' + deep + '}'));
  results['emit_to.200000'] = await settle(() =>
    sendRaw('plugin:event|emit_to', '{"target":"main","event":"probe/deep","payload":' + deep + '}'));
  results['delivered'] = await Promise.race([seen, new Promise((r) => setTimeout(() => r(-1), 20000))]);
  // Brackets inside a string are text, not nesting.
  results['emit.brackets'] = await settle(() => window.varnel.event.emit('probe/text', '['.repeat(5000)));
  results['after'] = await settle(() => window.varnel.invoke('runner_status'));
  await window.varnel.invoke('report', results);
})();
</script>
)html";

// Outcome of the single run. The command handler and the timeout fill it; every test reads it.
struct Probe {
  std::optional<json> report;
  // Every command name that reached dispatch_command, byte for byte, with any embedded NUL kept.
  std::vector<std::string> commands_seen;
  // The runner's status, read under its state mutex at the moment the report arrived.
  std::string runner_status_after;
  // Starts true, so a run whose report was never handled fails the checks that nothing was
  // started.
  bool runner_child_after = true;
  // Set only by the 150-second GLib timeout in run_probe.
  bool timed_out = false;
};

// Sizes the buffer to the encoder's worst-case bound for this input. It then shrinks the buffer to
// the length the encoder writes back through size.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

// The application keeps GTK objects that outlive the run loop; it stays for the whole process.
platform::AppBuilder* leaked_builder = nullptr;

// Builds and runs the application only on the first call; later calls return the same probe. The
// state that the lambdas touch is static, so the lambdas need no captures, and the timeout
// callback can become a plain function pointer.
Probe& run_probe() {
  static Probe probe;
  static bool ran = false;
  if (ran) return probe;
  ran = true;

  // A runner start would need node; none is on this PATH, so a start would show as "no-node".
  static TempDir home;
  use_home_in(home.path());

  // Static, because the span stored at 155 points into this buffer after this function returns.
  static std::vector<std::uint8_t> page = brotli(kProbePage);
  // Starts from an empty page table, so /index.html is the only page served.
  AppContext context = build_app_context(PageTable{});
  context.config.identifier = "com.norvane.varnel.pagecalls";
  context.pages.files["/index.html"] = std::span<const std::uint8_t>(page);

  // Static, so argv's pointers stay valid for the process and not just for this call.
  static char name[] = "e2e_page_calls";
  static char* argv[] = {name, nullptr};
  auto builder = platform::make_app_builder(1, argv);
  builder->manage(std::make_unique<UpdateItem>());
  builder->manage(std::make_unique<Runner>());
  builder->command_handler(
      [](platform::App& app, const platform::PageCall& call, platform::Reply& reply) {
        // Only the first report counts. A later one, such as the page's stuck report, is answered
        // with null and dropped.
        if (call.command == "report") {
          if (probe.report) return reply.resolve("null"), true;
          // Parses without exceptions. Malformed text gives a discarded value, which SetUp's
          // is_object check rejects.
          probe.report = json::parse(call.args_json, nullptr, false);
          // The two locks are taken one at a time in separate scopes, never both at once.
          Runner& runner = app.runner();
          {
            std::lock_guard lock(runner.state->mutex);
            probe.runner_status_after = runner.state->value.status;
          }
          {
            std::lock_guard lock(runner.child->mutex);
            probe.runner_child_after = runner.child->value.has_value();
          }
          // The reply is resolved before the exit is requested.
          reply.resolve("null");
          app.request_exit(0);
          return true;
        }
        // Every other call is recorded first, so a test can show that a name reached the
        // dispatcher whole.
        probe.commands_seen.push_back(call.command);
        return dispatch_command(app, call, reply);
      });
  // The context is moved in, so the page span and identifier set above are what the built app
  // uses.
  auto built = builder->build(std::move(context));
  if (!built) {
    ADD_FAILURE() << "the application was not built: " << built.error();
    return probe;
  }
  // Static, so the capture-free timeout callback can reach the app.
  static platform::App* app = dynamic_cast<platform::App*>(builder.get());
  // Set to 150 seconds, longer than the page's 100-second stuck report, so a page stuck on a call
  // still reports before this fires. When it fires, it marks the probe as timed out and exits with
  // code 3.
  g_timeout_add_seconds(
      150,
      +[](gpointer) -> gboolean {
        probe.timed_out = true;
        app->request_exit(3);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Blocks in the run loop until request_exit is called.
  built.value()->run([](platform::App&, platform::RunEvent) {});
  // Both objects are released, not destroyed, because GTK objects they hold outlive the run loop.
  leaked_builder = builder.release();
  (void)built.value().release();
  return probe;
}

// Each test constructs the fixture, whose member initializer triggers the one shared run. SetUp
// stops the test when the page timed out or no report object arrived.
class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(probe.timed_out) << "the probe page did not finish";
    ASSERT_TRUE(probe.report.has_value() && probe.report->is_object()) << "no report";
  }
  // A missing key returns {"missing":true}. Then value("ok", ...) and value("error", "") fall back
  // to their defaults, and the failure message shows "missing".
  const json& outcome(const std::string& name) {
    static const json missing = {{"missing", true}};
    return probe.report->contains(name) ? (*probe.report)[name] : missing;
  }
  Probe& probe = run_probe();
};

TEST_F(PageCalls, NamesWithAU0000InsideAreUnknownCommands) {
  for (const std::string name :
       {"runner_status", "open_hub", "open_hub_in_browser", "restart_runner"}) {
    const json& after = outcome("nul." + name);
    EXPECT_EQ(after.value("ok", true), false) << name << ": " << after.dump();
    EXPECT_EQ(after.value("error", ""), "command " + name + "\\u0000garbage not found")
        << after.dump();
    const json& before = outcome("nul-first." + name);
    EXPECT_EQ(before.value("error", ""), "command \\u0000" + name + " not found") << before.dump();
  }
  EXPECT_EQ(outcome("nul.restart_runner.x").value("error", ""),
            "command restart_runner\\u0000x not found");
  EXPECT_FALSE(outcome("nul.builtin").value("ok", true)) << outcome("nul.builtin").dump();
  // The names reached the dispatcher whole, and nothing was started.
  EXPECT_NE(std::find(probe.commands_seen.begin(), probe.commands_seen.end(),
                      std::string("restart_runner\0x", 16)),
            probe.commands_seen.end());
  // An empty status and no child process mean restart_runner never ran.
  EXPECT_EQ(probe.runner_status_after, "");
  EXPECT_FALSE(probe.runner_child_after);
}

TEST_F(PageCalls, NamesWithALoneSurrogateAreUnknownCommands) {
  // These are templates with NAME as a placeholder, spelled as the escapes appear in the error
  // text.
  const std::vector<std::pair<std::string, std::string>> kinds{
      {"lead-inside", "NAME\\ud800garbage"},
      {"trail-inside", "NAME\\udc00garbage"},
      {"lead-last", "NAME\\udbff"},
      {"trail-first", "\\udfffNAME"},
      {"reversed-pair", "NAME\\udc00\\ud800x"}};
  for (const std::string name :
       {"runner_status", "open_hub", "open_hub_in_browser", "restart_runner", "plugin:app|name"}) {
    for (const auto& [kind, shown] : kinds) {
      const json& got = outcome("lone." + kind + "." + name);
      std::string text = shown;
      text.replace(text.find("NAME"), 4, name);
      EXPECT_EQ(got.value("ok", true), false) << kind << " " << name << ": " << got.dump();
      EXPECT_EQ(got.value("error", ""), "command " + text + " not found")
          << kind << " " << name << ": " << got.dump();
    }
  }
  EXPECT_EQ(outcome("lone.restart_runner.x").value("error", ""),
            "command restart_runner\\ud800x not found");
  // A well-formed pair shows up as its four UTF-8 bytes, not as escapes, yet still names no
  // command.
  EXPECT_EQ(outcome("pair.runner_status").value("error", ""),
            "command runner_status\xF0\x9F\x98\x80 not found");
  // Such a name matches nothing, so no command ever saw one, and nothing was started.
  for (const auto& seen : probe.commands_seen) {
    EXPECT_EQ(seen.find("\\u"), std::string::npos) << seen;
    EXPECT_NE(seen, "restart_runner");
  }
  EXPECT_EQ(probe.runner_status_after, "");
  EXPECT_FALSE(probe.runner_child_after);

  // Arguments that are not well-formed text: a shell command refuses them, a program command,
  // which takes no value from the page, answers all the same.
  EXPECT_EQ(outcome("lone-args.builtin").value("error", ""),
            "plugin:path|basename: invalid arguments: the text is not well-formed")
      << outcome("lone-args.builtin").dump();
  // Uses a default of false, so a missing or failed outcome fails this check.
  EXPECT_EQ(outcome("lone-args.program").value("ok", false), true)
      << outcome("lone-args.program").dump();
}

// Depth 512 is taken by both emit and emit_to. Depths 513 and 200000 are refused with the same
// text, which names the command.
TEST_F(PageCalls, DeepPayloadsAreRefusedWithATextAndTheShellCarriesOn) {
  for (const char* command : {"emit", "emit_to"}) {
    // For example, "emit" gives the prefix "plugin:event|emit" expected in the refusal text.
    const std::string key = std::string("plugin:event|") + command;
    const json& taken = outcome(std::string(command) + ".512");
    EXPECT_EQ(taken.value("ok", false), true) << command << ": " << taken.dump();
    for (const char* depth : {".513", ".200000"}) {
      const json& refused = outcome(std::string(command) + depth);
      EXPECT_EQ(refused.value("ok", true), false) << command << depth << ": " << refused.dump();
      EXPECT_EQ(refused.value("error", ""),
                key + ": invalid arguments: nested deeper than 512 levels")
          << refused.dump();
    }
  }
  // The depth of the first delivery to the page's listener, which is the 512-deep emit. The page
  // reports -1 when nothing arrives within 20 seconds.
  EXPECT_EQ(outcome("delivered"), 512);
  // 5000 brackets inside a string payload are text, so the depth limit does not refuse them.
  EXPECT_EQ(outcome("emit.brackets").value("ok", false), true) << outcome("emit.brackets").dump();
  // After every refusal above, an ordinary command still answers.
  EXPECT_EQ(outcome("after").value("ok", false), true) << outcome("after").dump();
}

}  // namespace
}  // namespace varnel::e2e
