#include "shell/settings.hpp"

#include <cstdlib>
#include <system_error>

namespace varnel {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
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
