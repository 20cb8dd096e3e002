// Feeds arbitrary bytes to the address parser. Beyond not crashing, a parsed address must read
// back as itself, and must work as a base for another parse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const varnel::url::ParseResult first = varnel::url::parse(input);
  if (!first) {
    if (first.error.empty()) std::abort();  // a rejection always says why
    return 0;
  }
  const varnel::url::ParseResult again = varnel::url::parse(first->href());
  if (!again || again->href() != first->href()) std::abort();
  const varnel::url::ParseResult relative = varnel::url::parse(input, &*first);
  if (!relative) std::abort();  // an absolute address parses whatever the base
  (void)first->origin();
  return 0;
}
