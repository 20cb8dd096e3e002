#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), one lead byte at a
// time: the readers of settings, runner lines and JSON text each walk their input differently,
// but must agree on which sequences are well-formed.

#include <cstddef>

namespace varnel {

struct Utf8Lead {
  std::size_t length = 0;  // 0: the byte cannot start a sequence of two or more bytes
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte; later ones 80..BF
};

constexpr Utf8Lead utf8_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

}  // namespace varnel
