#include "updater/release.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "platform/files.hpp"
#include "shell/settings.hpp"
#include "updater/install.hpp"
#include "updater/json_text.hpp"
#include "updater/version.hpp"

namespace varnel {
namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

enum class Field { version, url, sha256, other };

constexpr const char* kFieldNames[] = {"version", "url", "sha256"};

const char* kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::true_literal:
      return "boolean `true`";
    case JsonKind::false_literal:
      return "boolean `false`";
    case JsonKind::integer:
      return "integer";
    case JsonKind::floating:
      return "floating point";
    case JsonKind::string:
      return "string";
    case JsonKind::object:
      return "map";
    case JsonKind::array:
      return "sequence";
  }
  return "value";
}

// The record's rules over the values of the document: the three fields by name or by place,
// each a string, none repeated, none missing; anything else in an object skipped whole.
class ReleaseReader final : public JsonEvents {
 public:
  std::optional<std::string> value(JsonKind kind, const JsonString* string) override {
    const bool container = kind == JsonKind::object || kind == JsonKind::array;
    if (depth_ == 0) {
      if (!container)
        return std::string("invalid type: ") + kind_name(kind) + ", expected struct Release";
      in_array_ = kind == JsonKind::array;
      ++depth_;
      return std::nullopt;
    }
    if (depth_ > 1 || skipping()) {
      if (container) ++depth_;
      return std::nullopt;
    }
    if (in_array_ && index_ >= 3)
      return "trailing element, expected struct Release with 3 elements";
    if (kind != JsonKind::string) {
      return std::string("invalid type: ") + kind_name(kind) + ", expected a string";
    }
    const std::size_t field = in_array_ ? index_++ : static_cast<std::size_t>(current_);
    fields_[field] = *string;
    return std::nullopt;
  }

  std::optional<std::string> key(const JsonString& name) override {
    if (depth_ != 1) return std::nullopt;
    current_ = Field::other;
    for (int i = 0; i < 3; ++i) {
      if (!name.is(kFieldNames[i])) continue;
      if (seen_field_[i]) return std::string("duplicate field `") + kFieldNames[i] + "`";
      seen_field_[i] = true;
      current_ = static_cast<Field>(i);
    }
    return std::nullopt;
  }

  std::optional<std::string> end(JsonKind container) override {
    if (--depth_ > 0) return std::nullopt;
    if (container == JsonKind::array) {
      if (index_ < 3) {
        return "invalid length " + std::to_string(index_) +
               ", expected struct Release with 3 elements";
      }
      return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
      if (!seen_field_[i]) return std::string("missing field `") + kFieldNames[i] + "`";
    }
    return std::nullopt;
  }

  // Decoded only once the whole document has been read: a document refused after a long value
  // costs no copy of it.
  Release release() const {
    return Release{fields_[0].text(), fields_[1].text(), fields_[2].text()};
  }

 private:
  // An unknown member's value is skipped whatever it is.
  bool skipping() const { return !in_array_ && current_ == Field::other; }

  int depth_ = 0;
  bool in_array_ = false;
  std::size_t index_ = 0;
  Field current_ = Field::other;
  bool seen_field_[3] = {false, false, false};
  JsonString fields_[3];
};

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Removes the tree without following links; whatever cannot be removed stays.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return;
  if (status.type() == fs::file_type::directory) {
    fs::directory_iterator it(path, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      remove_tree(it->path());
    }
  }
  fs::remove(path, ec);
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return ".tmp-" + std::to_string(seed) + "-" + std::to_string(++counter);
}

std::string system_text(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::generic_category().message(error);
}

}  // namespace

Result<Release> parse_release(std::string_view text) {
  ReleaseReader reader;
  if (auto read = read_json(text, reader); !read) return fail(read.error());
  return reader.release();
}

bool is_safe_version_text(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

fs::path updates_dir(platform::App& app) {
  return data_dir(app) / "updates";
}

std::string installer_file_name(std::string_view version) {
  return "Varnel-setup-" + std::string(version) + ".exe";
}

fs::path installer_path(platform::App& app, std::string_view version) {
  return updates_dir(app) / installer_file_name(version);
}

fs::path pending_json_path(platform::App& app) {
  return updates_dir(app) / "pending.json";
}

std::string pending_json_text(const Release& release) {
  // nlohmann's object keeps its keys sorted, which is the file's member order.
  const json record = {
      {"sha256", release.sha256}, {"url", release.url}, {"version", release.version}};
  return record.dump();
}

Result<void> write_file_replacing(const fs::path& path, std::string_view bytes, bool executable) {
  fs::path temp = path;
  temp += temp_suffix();
  std::FILE* file = std::fopen(temp.c_str(), "wbx");
  if (!file) return fail(system_text("could not create", temp, errno));
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  const int close_error = errno;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temp, ec);
    return fail(system_text("could not write", path, written ? close_error : write_error));
  }
  if (executable) {
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail("could not make " + path.string() + " executable: " + ec.message());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("could not write " + path.string() + ": " + ec.message());
  }
  return {};
}

std::optional<PendingUpdate> load_pending_update(platform::App& app) {
  const std::string running = app.context().package.version.text();
  // The setup hook reads it on the main thread: a FIFO at its place must not hold the start up.
  const auto text = platform::read_regular_file(pending_json_path(app));
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto release = parse_release(*text);
  if (!release || !is_safe_version_text(release->version)) return std::nullopt;

  const auto installer = installer_path(app, release->version);
  if (version_newer(release->version, running)) {
    std::error_code ec;
    if (fs::exists(installer, ec)) return PendingUpdate{release->version, installer};
  }
  // Not while an installer runs from the folder: removing its lock would let a later start take
  // a new one beside it.
  const fs::path folder = updates_dir(app);
  if (const auto lock = take_install_lock(folder); lock.state != InstallLockState::held_elsewhere) {
    remove_tree(folder);
  }
  return std::nullopt;
}

}  // namespace varnel
