// The update manifest and pending.json reader on arbitrary bytes. A record that reads must
// survive being written as pending.json and read again unchanged. Wherever the JSON library is
// a fair measure, the reader's verdict on the text as JSON, and its message, are the library's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_verdicts.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string expected = varnel::testing::library_verdict(input);
  if (varnel::testing::library_is_the_measure(input, expected) &&
      varnel::testing::own_verdict(input) != expected) {
    std::abort();
  }
  auto release = varnel::parse_release(input);
  if (!release) {
    if (release.error().empty()) std::abort();
    return 0;
  }
  (void)varnel::is_safe_version_text(release->version);
  (void)varnel::version_newer(release->version, "0.1.6");
  auto again = varnel::parse_release(varnel::pending_json_text(*release));
  if (!again || again->version != release->version || again->url != release->url ||
      again->sha256 != release->sha256) {
    std::abort();
  }
  return 0;
}
