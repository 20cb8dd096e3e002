#include "updater/release.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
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

// Lets the reader know how far the JSON lexer has read, so that errors the reader finds itself
// (a repeated key, a missing field, a wrong type) carry a line and column like the lexer's own.
// It can show the lexer a NUL byte as another control character, which the lexer does not take
// for the end of the input.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TrackingIterator(const char* at, const char** seen, bool nul_as_control)
      : at_(at), seen_(seen), nul_as_control_(nul_as_control) {}
  reference operator*() const { return *at_ == '\0' && nul_as_control_ ? '\x01' : *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *seen_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** seen_;
  bool nul_as_control_;
};

enum class Field { version, url, sha256, other };

constexpr const char* kFieldNames[] = {"version", "url", "sha256"};

class ReleaseReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The reader is handed `given`: the document itself, or the document with `cuts` taken out,
  // whose positions are mapped back before they are shown.
  ReleaseReader(std::string_view document, std::string_view given, const JsonCuts* cuts,
                const char** seen)
      : document_(document), given_(given), cuts_(cuts), seen_(seen) {}

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t) { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) { return scalar("floating point"); }
  bool binary(binary_t&) { return scalar("byte string"); }

  bool string(string_t& value) {
    if (depth_ == 0) return fail("invalid type: string, expected struct Release");
    if (depth_ > 1) return true;
    if (in_array_) {
      if (index_ >= 3) return too_many();
      fields_[index_++] = std::move(value);
      return true;
    }
    if (current_ != Field::other) fields_[static_cast<int>(current_)] = std::move(value);
    return true;
  }

  bool start_object(std::size_t) { return open("map"); }
  bool start_array(std::size_t) { return open("sequence"); }

  bool key(string_t& key) {
    if (depth_ != 1) return true;
    current_ = Field::other;
    for (int i = 0; i < 3; ++i) {
      if (key == kFieldNames[i]) {
        if (seen_field_[i]) return fail(std::string("duplicate field `") + kFieldNames[i] + "`");
        seen_field_[i] = true;
        current_ = static_cast<Field>(i);
      }
    }
    return true;
  }

  bool end_object() {
    if (--depth_ > 0) return true;
    for (int i = 0; i < 3; ++i) {
      if (!seen_field_[i]) return fail(std::string("missing field `") + kFieldNames[i] + "`");
    }
    return true;
  }

  bool end_array() {
    if (--depth_ > 0) return true;
    if (index_ < 3) {
      return fail("invalid length " + std::to_string(index_) +
                  ", expected struct Release with 3 elements");
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names line and column.
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.remove_prefix(end + 2);
    }
    // Read with cuts, the message is short and its place is one in the cut text.
    std::string placed;
    if (cuts_) {
      placed = text;
      const std::string cut = "at " + position_text(given_, position) + ":";
      if (const auto at = placed.find(cut); at != std::string::npos) {
        placed.replace(at, cut.size(),
                       "at " + position_text(document_, cuts_->document_offset(position)) + ":");
      }
      text = placed;
    }
    // The library quotes the whole token it stopped at, which may be the whole document.
    error_ = reader_message(text);
    return false;
  }

  const std::string& error() const { return error_; }
  Release release() {
    return Release{std::move(fields_[0]), std::move(fields_[1]), std::move(fields_[2])};
  }

 private:
  bool open(const char* kind) {
    if (depth_ == 0) {
      in_array_ = std::string_view(kind) == "sequence";
    } else if (depth_ == 1 && !value_may_be_anything()) {
      return in_array_ && index_ >= 3 ? too_many() : wrong_type(kind);
    }
    ++depth_;
    return true;
  }

  bool scalar(const char* kind) {
    if (depth_ == 0)
      return fail(std::string("invalid type: ") + kind + ", expected struct Release");
    if (depth_ > 1 || value_may_be_anything()) return true;
    if (in_array_ && index_ >= 3) return too_many();
    return wrong_type(kind);
  }

  // An unknown member's value is skipped whatever it is.
  bool value_may_be_anything() const { return !in_array_ && current_ == Field::other; }

  bool wrong_type(const char* kind) {
    return fail(std::string("invalid type: ") + kind + ", expected a string");
  }

  bool too_many() { return fail("trailing element, expected struct Release with 3 elements"); }

  bool fail(const std::string& message) {
    std::size_t read = static_cast<std::size_t>(*seen_ - given_.data());
    if (cuts_) read = cuts_->document_offset(read);
    error_ = message + " at " + position_text(document_, read);
    return false;
  }

  std::string_view document_;
  std::string_view given_;
  const JsonCuts* cuts_;
  const char** seen_;
  int depth_ = 0;
  bool in_array_ = false;
  std::size_t index_ = 0;
  Field current_ = Field::other;
  bool seen_field_[3] = {false, false, false};
  std::string fields_[3];
  std::string error_;
};

Result<Release> read_once(std::string_view document, std::string_view given, const JsonCuts* cuts,
                          bool nul_as_control) {
  const char* seen = given.data();
  ReleaseReader reader(document, given, cuts, &seen);
  const TrackingIterator first(given.data(), &seen, nul_as_control);
  const TrackingIterator last(given.data() + given.size(), &seen, nul_as_control);
  if (!json::sax_parse(first, last, &reader)) return fail(reader.error());
  return reader.release();
}

// Numbers beyond a double's range are rewritten before the reading, which would stop at them,
// and long strings are cut out for a first reading that gives the verdict and the error.
Result<Release> read_release(std::string_view document, bool nul_as_control) {
  const auto tamed = without_overflowing_numbers(document);
  const std::string_view text = tamed ? std::string_view(*tamed) : document;
  const JsonCuts cuts(text);
  if (cuts.empty()) return read_once(text, text, nullptr, nul_as_control);
  auto verdict = read_once(text, cuts.apply(text), &cuts, nul_as_control);
  if (!verdict) return verdict;
  return read_once(text, text, nullptr, nul_as_control);
}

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
  if (starts_with_byte_order_mark(text)) {
    return fail("byte-order mark at line 1, column 1, expected a JSON value");
  }
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return read_release(text, false);
  // The JSON library takes a NUL byte between tokens for the end of its input, and would accept
  // what came before; any other control character there is an error. A reading that shows the
  // lexer one in its place fails at it, or before, and the quote is mended to name the NUL. In
  // a string the library refuses the NUL itself.
  const bool between_tokens = !inside_string(text, nul);
  const auto refused = read_release(text, between_tokens);
  std::string error = refused ? "NUL byte at " + position_text(text, nul + 1) : refused.error();
  const bool stopped_at_nul =
      error.find("at " + position_text(text, nul + 1) + ":") != std::string::npos;
  if (const auto at = error.rfind("<U+0001>");
      between_tokens && stopped_at_nul && at != std::string::npos) {
    error.replace(at, 8, "<U+0000>");
  }
  return fail(error);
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
