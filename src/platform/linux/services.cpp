/*
 * Implements the platform services for Linux. It decodes Brotli with a streaming decoder and
 * decodes and scales PNG icons through gdk-pixbuf. It also runs a function on a joined pthread
 * with a chosen stack size and looks up the executable path and home folder. The only shared state
 * is the executable path, cached at the first call. GObject references are held in GObjectPtr, so
 * every early return releases them.
 */
#include "platform/services.hpp"

#include <brotli/decode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace varnel::platform {

namespace {

// The deleter drops one reference, so GObjectPtr must adopt a reference the caller owns; borrowed
// pointers are g_object_ref'd first, as decode_png_icon does.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t buffer[16384];
  // All input is given at once, so the loop repeats only while the decoder fills the 16384-byte
  // buffer; 40000 output bytes take three passes of 16384, 16384 and 7232.
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the data is not what was embedded.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Needs more input than there is, or an error.
    return std::nullopt;
  }
}

std::optional<Icon> decode_png_icon(std::span<const std::uint8_t> png, std::uint32_t width,
                                    std::uint32_t height) {
  // Limiting sizes to 1..4096 keeps the casts to int exact and caps the RGBA buffer at 4096 x 4096
  // x 4 = 67,108,864 bytes.
  if (png.empty() || width == 0 || height == 0 || width > 4096 || height > 4096) {
    return std::nullopt;
  }
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  GError* error = nullptr;
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // The error is reset to null before close, because a GError out-parameter must point to null
  // when passed; close runs even after a failed write.
  if (error) g_error_free(std::exchange(error, nullptr));
  bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  if (error) g_error_free(error);
  if (!written || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return std::nullopt;

  // Missing alpha is added with no colour made transparent; the ref in the other branch gives rgba
  // ownership in both cases.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded)
                                 ? GDK_PIXBUF(g_object_ref(decoded))
                                 : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return std::nullopt;
  GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_get_width(rgba.get()) == static_cast<int>(width) &&
                                       gdk_pixbuf_get_height(rgba.get()) == static_cast<int>(height)
                                   ? GDK_PIXBUF(g_object_ref(rgba.get()))
                                   : gdk_pixbuf_scale_simple(rgba.get(), static_cast<int>(width),
                                                             static_cast<int>(height),
                                                             GDK_INTERP_HYPER));
  // The row copy below assumes exactly 4 bytes per pixel, so any other layout is refused.
  if (!scaled || gdk_pixbuf_get_n_channels(scaled.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(scaled.get()) != 8) {
    return std::nullopt;
  }
  Icon icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.resize(std::size_t{width} * height * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  int stride = gdk_pixbuf_get_rowstride(scaled.get());
  // Rows are copied one at a time because rowstride can include padding past width x 4 bytes,
  // while icon.rgba is tightly packed; for width 32 each copy is 128 bytes.
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(icon.rgba.data() + std::size_t{row} * width * 4,
                pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                std::size_t{width} * 4);
  }
  return icon;
}

// Freedesktop desktops have no system-wide icon metric; 32 x 32 is what trays and window
// managers ask for by default.
int standard_icon_width() {
  return 32;
}
int standard_icon_height() {
  return 32;
}

Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::string& name,
                                      const std::function<void()>& fn) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return fail("failed to create the " + name +
                " thread: " + std::system_category().message(error));
  }
  struct AttrGuard {
    pthread_attr_t* attributes;
    ~AttrGuard() { pthread_attr_destroy(attributes); }
  } guard{&attributes};
  if (int error = pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
    return fail("failed to create the " + name + " thread with a stack of " +
                std::to_string(stack_size) + " bytes: " + std::system_category().message(error));
  }
  // The task can live in this frame because pthread_join waits until the thread is done with it;
  // the name is cut to 15 characters since Linux thread names hold 16 bytes including the
  // terminator.
  struct Task {
    const std::function<void()>* fn;
    std::string name;
  } task{&fn, name.substr(0, 15)};
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* task = static_cast<Task*>(argument);
        pthread_setname_np(pthread_self(), task->name.c_str());
        (*task->fn)();
        return nullptr;
      },
      &task);
  if (error != 0) {
    return fail("failed to create the " + name + " thread with a stack of " +
                std::to_string(stack_size) + " bytes: " + std::system_category().message(error));
  }
  pthread_join(thread, nullptr);
  return {};
}

std::optional<std::filesystem::path> current_executable_path() {
  // Read once, by the first call at the start of main: a package upgrade that renames a new file
  // over the program while it runs leaves the link naming "… (deleted)", which is no file.
  static const std::optional<std::filesystem::path> path =
      []() -> std::optional<std::filesystem::path> {
    // A failed or empty read is cached as nothing, so later calls do not retry.
    std::error_code error;
    auto read = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || read.empty()) return std::nullopt;
    return read;
  }();
  return path;
}

std::optional<std::filesystem::path> user_home_dir() {
  // A HOME that is set but empty is ignored, and the password database is consulted.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry;
  passwd* found = nullptr;
  // A zero return with found null means no entry for the user, which yields nothing.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace varnel::platform
