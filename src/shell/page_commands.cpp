#include "shell/page_commands.hpp"

#include "shell/main_window.hpp"
#include "shell/settings.hpp"

namespace varnel {

void append_json_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string runner_status_json(const RunnerState& state) {
  std::size_t size = 48 + state.status.size() + state.hub.size();
  for (const auto& line : state.log) size += line.size() + 3;
  std::string out;
  out.reserve(size);
  out += "{\"status\":";
  append_json_string(out, state.status);
  out += ",\"code\":";
  if (state.code) {
    append_json_string(out, *state.code);
  } else {
    out += "null";
  }
  out += ",\"hub\":";
  append_json_string(out, state.hub);
  out += ",\"log\":[";
  bool first = true;
  for (const auto& line : state.log) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, line);
  }
  out += "]}";
  return out;
}

std::string runner_status(const Runner& runner) {
  RunnerState copy;
  {
    std::lock_guard lock(runner.state->mutex);
    copy = runner.state->value;
  }
  return runner_status_json(copy);
}

bool dispatch_command(platform::App& app, const platform::PageCall& call, platform::Reply& reply) {
  const std::string& name = call.command;
  if (name == "runner_status") {
    reply.resolve(runner_status(app.runner()));
  } else if (name == "open_hub") {
    auto opened = open_hub(app);
    if (opened) {
      reply.resolve("null");
    } else {
      reply.reject(opened.error());
    }
  } else if (name == "open_hub_in_browser") {
    auto opened = app.open_in_browser(hub_url());
    if (opened) {
      reply.resolve("null");
    } else {
      reply.reject(opened.error());
    }
  } else if (name == "restart_runner") {
    kill_runner(app);
    spawn_runner(app, false);
    reply.resolve("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace varnel
