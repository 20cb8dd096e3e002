#pragma once
// Reading small files that something else may have put in the program's folders.

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace varnel::platform {

// The whole content of a regular file. The open never blocks, so a FIFO or a device at the
// file's place cannot hold the caller up (some callers are on the main thread): anything but a
// regular file is an error, as is a file that cannot be opened or read.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace varnel::platform
