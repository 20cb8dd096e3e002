// The packaged program icon: six square sizes, 32 bits per pixel, every one stored as PNG.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varnel {
namespace {

std::uint32_t le(const std::string& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

std::uint32_t be32(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

TEST(IconFile, EverySizeIsA32BitPng) {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/icons/icon.ico", std::ios::binary);
  const std::string ico{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  const std::uint32_t count = le(ico, 4, 2);
  ASSERT_EQ(count, 6u);
  ASSERT_GE(ico.size(), 6 + 16 * count);

  std::vector<std::uint32_t> sizes;
  const std::string signature = "\x89PNG\r\n\x1a\n";
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    std::uint32_t width = le(ico, entry, 1) ? le(ico, entry, 1) : 256;
    std::uint32_t height = le(ico, entry + 1, 1) ? le(ico, entry + 1, 1) : 256;
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "entry " << i;
    const std::uint32_t length = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << "entry " << i;
    ASSERT_GE(length, 33u) << "entry " << i;
    EXPECT_EQ(ico.substr(offset, 8), signature) << "entry " << i << " is not a PNG";
    EXPECT_EQ(ico.substr(offset + 12, 4), "IHDR") << "entry " << i;
    EXPECT_EQ(be32(ico, offset + 16), width) << "entry " << i;
    EXPECT_EQ(be32(ico, offset + 20), height) << "entry " << i;
    // 8 bits per channel, red-green-blue-alpha: 32 bits per pixel as the directory says.
    EXPECT_EQ(static_cast<unsigned char>(ico[offset + 24]), 8) << "entry " << i;
    EXPECT_EQ(static_cast<unsigned char>(ico[offset + 25]), 6) << "entry " << i;
    EXPECT_EQ(width, height);
    sizes.push_back(width);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace varnel
