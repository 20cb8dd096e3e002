// The embedded page lookup with Brotli decoding, fed damaged or hostile compressed data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "context/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::PageTable table;
  table.files.emplace("/index.html", std::span<const std::uint8_t>(data, size));
  auto page = table.lookup("/index.html");
  if (table.lookup("/other.html")) std::abort();
  (void)page;
  return 0;
}
