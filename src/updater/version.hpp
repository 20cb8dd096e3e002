#pragma once
// Version texts read as lists of numbers and ordered lexicographically. Pure: any text reads.

#include <cstdint>
#include <string_view>
#include <vector>

namespace varnel {

// One number for each dot-separated part, in order; never empty. A part that is not a plain
// unsigned decimal (one leading "+" allowed) or that overflows 64 bits reads as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether the candidate's list is greater than the running version's list.
bool version_newer(std::string_view candidate, std::string_view running);

}  // namespace varnel
