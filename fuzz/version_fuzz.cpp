// Version texts: any text reads as a non-empty list, and the order is a strict one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\n');
  std::string_view a = input.substr(0, split);
  std::string_view b = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (varnel::parse_version(a).empty() || varnel::parse_version(b).empty()) std::abort();
  bool forward = varnel::version_newer(a, b);
  bool backward = varnel::version_newer(b, a);
  if (forward && backward) std::abort();
  if (varnel::version_newer(a, a)) std::abort();
  return 0;
}
