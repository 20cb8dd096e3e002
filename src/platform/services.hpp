#pragma once
// Small free-standing platform services that need no application.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel::platform {

// Decodes Brotli data; nothing on corrupt input.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data);

// Decodes a PNG and scales it to width x height as RGBA; nothing when it cannot.
std::optional<Icon> decode_png_icon(std::span<const std::uint8_t> png, std::uint32_t width,
                                    std::uint32_t height);

// The desktop's standard icon size (0 or less when unknown).
int standard_icon_width();
int standard_icon_height();

// Runs fn on a new thread with the given stack size and waits for it to end.
Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::string& name,
                                      const std::function<void()>& fn);

// The running executable's path as it was at the first call; the user's home folder.
std::optional<std::filesystem::path> current_executable_path();
std::optional<std::filesystem::path> user_home_dir();

}  // namespace varnel::platform
