#pragma once
// The two settings from the environment, and the one test made on the data directory.

#include <filesystem>
#include <string>

#include "platform/app.hpp"

namespace varnel {

inline constexpr const char* kBuiltInHubUrl = "https://hub.varnel.app";

// VARNEL_HUB when set and valid UTF-8 (unchanged, the empty text included), else the built-in
// hub address.
std::string hub_url();
// VARNEL_DATA_DIR raw whenever set, else ~/.varnel, else the relative .varnel. Creates nothing.
std::filesystem::path data_dir(platform::App& app);
// Whether any entry named runner.json exists in the data directory (links followed).
bool has_runner_config(platform::App& app);

}  // namespace varnel
