#pragma once
// The four commands the status page calls.

#include <string>

#include "platform/app.hpp"
#include "runner/runner.hpp"

namespace varnel {

// Handles runner_status, open_hub, open_hub_in_browser and restart_runner (exact names); any
// other name is declined with false and left for the shell to reject.
bool dispatch_command(platform::App& app, const platform::PageCall& call, platform::Reply& reply);

// The runner status object: {"status":…,"code":…,"hub":…,"log":[…]} written compactly.
std::string runner_status_json(const RunnerState& state);
// Copies the state under its lock and writes the object from the copy.
std::string runner_status(const Runner& runner);

// A JSON string literal: quotation mark, reverse solidus and C0 controls escaped, the rest as is.
void append_json_string(std::string& out, const std::string& text);

}  // namespace varnel
