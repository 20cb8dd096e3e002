#pragma once
// The update manifest record, the downloaded installer's place on disk and pending.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel {

struct Release {
  std::string version;
  std::string url;
  std::string sha256;
};

struct PendingUpdate {
  std::string version;
  std::filesystem::path installer;
};

// Reads one JSON document holding a Release: an object with the three string members (others
// skipped) or an array of exactly three strings. Every error text carries a line and column.
Result<Release> parse_release(std::string_view json);

// A version text may go into a file name or a command line only when it is non-empty and made of
// ASCII digits and full stops.
bool is_safe_version_text(std::string_view version);

// The data directory's "updates" folder; creates nothing.
std::filesystem::path updates_dir(platform::App& app);
std::string installer_file_name(std::string_view version);
std::filesystem::path installer_path(platform::App& app, std::string_view version);
std::filesystem::path pending_json_path(platform::App& app);

// pending.json's exact bytes: compact, keys sorted, no trailing line break.
std::string pending_json_text(const Release& release);

// Writes the bytes under a temporary name in the same folder, then renames it over `path`, so a
// reader sees either the old file or the whole new one. `executable` gives mode 0700.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                  bool executable);

// A downloaded installer still newer than the running program, or nothing. A stale or
// incomplete download makes it clear the updates folder; an unreadable pending.json does not.
std::optional<PendingUpdate> load_pending_update(platform::App& app);

}  // namespace varnel
