// Runner output as it arrives: arbitrary bytes split into lines, decoded, sorted into their kind
// and, for status lines, read as a StatusLine. Decoded text must always be valid UTF-8 without
// trailing white space.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "runner/lines.hpp"

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (byte >= 0x80 && byte < 0xC2) return false;
    if (byte > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> log;
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view raw = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    std::string line = varnel::decode_line(raw);
    if (!valid_utf8(line)) std::abort();
    if (varnel::trim_trailing_white_space(line).size() != line.size()) std::abort();
    switch (varnel::classify_line(line)) {
      case varnel::LineKind::status:
        (void)varnel::read_status_line(std::string_view(line).substr(varnel::kStatusLinePrefix.size()));
        break;
      case varnel::LineKind::plain:
        varnel::append_runner_line(log, line);
        break;
      case varnel::LineKind::update_trigger:
        break;
    }
  }
  if (log.size() > varnel::kLogLimit) std::abort();
  // The raw bytes as one status line's JSON too, escapes and nesting included.
  (void)varnel::read_status_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
