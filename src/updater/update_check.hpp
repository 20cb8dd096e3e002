#pragma once
// One update check (pending download, manifest, download, verification, store, install or
// offer), the periodic schedule, and the updater's message dialog.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace varnel {

inline constexpr const char* kBuiltInUpdateHost = "updates.varnel.app";
inline constexpr const char* kManifestPath = "/download/latest.json";
// A body must stay strictly below its limit.
inline constexpr std::size_t kManifestBodyLimit = 10'485'760;
inline constexpr std::size_t kInstallerBodyLimit = 209'715'200;
inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// https://<host>/download/latest.json, the host from VARNEL_UPDATE_HOST (host[:port]) when set.
Result<std::string> manifest_url();

// The longest text a dialog shows, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kDialogTextLimit = 1'000;
// The text as a dialog shows it: without credentials, valid UTF-8 (ill-formed bytes as
// U+FFFD), at most kDialogTextLimit characters.
std::string dialog_text(std::string_view text);
// The text with the user name and password of every address and host setting in it left out.
// The texts come from the network, the JSON reader and the system, so addresses in them need
// not be URLs: a word's authority runs from after "scheme:" and its slashes (or from the word's
// start, for a host setting) to the next slash, and everything in it up to its last "@" goes. An
// authority shortened before any "@" goes whole. Words end at blanks, quotes and brackets.
std::string text_without_credentials(std::string_view text);

// The installer's address as the URL parser reads it, serialized; an error text when it is not
// a URL or not an http or https one.
Result<std::string> installer_address(std::string_view url_text);

// Every dialog of the updater passes through here: the title is the product word.
platform::MessageDialog set_dialog_title(platform::MessageDialog dialog);
// Shows the dialog and waits until the user has closed it.
void show_update_message(platform::App& app, const std::string& text);

// The manifest's digest text against the computed lower-case hex digest: Unicode White_Space
// trimmed from both ends of the manifest's text, ASCII letters compared without case.
bool digest_matches(std::string_view computed_hex, std::string_view manifest_text);
std::string_view trim_white_space(std::string_view text);

// How long either transfer of a check may stall (under one byte a second) before it fails like
// any other request. The program keeps the HTTP client's default; a test shortens it.
void set_transfer_stall_timeout(std::chrono::seconds timeout);

// Never called on the main thread: transfers and dialog waits run on the caller's thread.
void check_for_update(platform::App& app, bool interactive);
// Body of the periodic update thread; never returns.
[[noreturn]] void update_check_loop(platform::App& app);
// Body of a one-shot thread: one interactive check.
void check_for_update_now(platform::App& app);

}  // namespace varnel
