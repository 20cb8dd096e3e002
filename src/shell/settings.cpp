#include "shell/settings.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/utf8.hpp"

namespace varnel {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const auto [length, low, high] = utf8_lead(byte);
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string hub_url() {
  if (const char* value = std::getenv("VARNEL_HUB"); value && valid_utf8(value)) return value;
  return kBuiltInHubUrl;
}

std::filesystem::path data_dir(platform::App& app) {
  if (const char* value = std::getenv("VARNEL_DATA_DIR")) return std::filesystem::path(value);
  if (auto home = app.home_dir()) return *home / ".varnel";
  return ".varnel";
}

bool has_runner_config(platform::App& app) {
  std::error_code error;
  (void)std::filesystem::status(data_dir(app) / "runner.json", error);
  return !error;
}

}  // namespace varnel
