#pragma once
// SHA-256 of a byte buffer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::platform {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits, in byte order.
std::string sha256_hex(std::string_view bytes);

}  // namespace varnel::platform
