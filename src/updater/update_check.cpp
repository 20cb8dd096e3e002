#include "updater/update_check.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "platform/digest.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "updater/install.hpp"
#include "updater/json_text.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"
#include "url/url.hpp"

namespace varnel {
namespace fs = std::filesystem;

namespace {

// Held while a check reads or clears the updates folder (step 1) and while it writes into it,
// so that overlapping checks never interleave their file work. Transfers run outside it.
std::mutex g_updates_folder_mutex;

std::atomic<std::chrono::seconds::rep> g_stall_timeout{
    platform::HttpRequest{}.stall_timeout.count()};

std::chrono::seconds stall_timeout() {
  return std::chrono::seconds(g_stall_timeout.load());
}

constexpr const char* kCouldNotCheck = "업데이트를 확인하지 못했습니다: ";
constexpr const char* kDamaged = "받은 파일이 손상되었습니다. 나중에 다시 해 주세요.";

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// host[:port], host a name, an IPv4 address or a bracketed IPv6 address: nothing that could
// change the scheme, the path or the credentials of the manifest address.
bool valid_host_port(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : text.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    i = close + 1;
  } else {
    while (i < text.size() && is_host_char(text[i])) ++i;
    if (i == 0) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  const auto port = text.substr(i + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<char32_t> decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  if (at + length > text.size()) return std::nullopt;
  char32_t cp = length == 1   ? lead
                : length == 2 ? lead & 0x1F
                : length == 3 ? lead & 0x0F
                              : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

Result<Release> fetch_manifest() {
  auto url = manifest_url();
  if (!url) return fail(url.error());
  // https only, on every hop: an http redirect would let the network choose the digest.
  auto response = platform::http_get({.url = *url,
                                      .body_limit = kManifestBodyLimit,
                                      .https_only = true,
                                      .stall_timeout = stall_timeout()});
  if (!response) return fail(response.error());
  auto release = parse_release(response->body);
  if (!release) return fail("error decoding response body: " + release.error());
  if (!is_safe_version_text(release->version)) {
    return fail("the offered version " +
                nlohmann::json(shortened(release->version, kQuotedInputLimit)).dump() +
                " is not made of digits and full stops");
  }
  return release;
}

// Steps 9 to 11: the folder, then the installer, then pending.json, so that pending.json with
// its installer always names a finished download.
Result<fs::path> store_download(platform::App& app, const Release& release,
                                std::string_view installer_bytes) {
  const fs::path folder = updates_dir(app);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("could not create the folder " + folder.string() + ": " + ec.message());
  const fs::path installer = folder / installer_file_name(release.version);
  forget_installer_started(folder);
  if (auto written = write_file_replacing(installer, installer_bytes, true); !written) {
    return fail(written.error());
  }
  if (auto written =
          write_file_replacing(folder / "pending.json", pending_json_text(release), false);
      !written) {
    return fail(written.error());
  }
  return installer;
}

}  // namespace

Result<std::string> manifest_url() {
  std::string host = kBuiltInUpdateHost;
  if (const char* value = std::getenv("VARNEL_UPDATE_HOST"); value && *value) {
    if (!valid_host_port(value)) {
      return fail(
          "VARNEL_UPDATE_HOST is not a host[:port]: " +
          nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    host = value;
  }
  return "https://" + host + kManifestPath;
}

void set_transfer_stall_timeout(std::chrono::seconds timeout) {
  g_stall_timeout = timeout.count();
}

platform::MessageDialog set_dialog_title(platform::MessageDialog dialog) {
  dialog.title = "Varnel";
  return dialog;
}

std::string text_without_credentials(std::string_view text) {
  const auto is_delimiter = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= 0x20 || c == '\'' || c == '(' || c == ')' || c == '<' || c == '>') return true;
    // A quotation mark escaped inside a quoted JSON string belongs to the text around it.
    return c == '"' && (at == 0 || text[at - 1] != '\\');
  };
  constexpr std::string_view kCut = "\u2026";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_delimiter(i)) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_delimiter(end)) ++end;
    const std::string_view word = text.substr(i, end - i);
    i = end;
    // A URL reader takes a reverse solidus for a slash, except where it escapes a quotation mark.
    const auto is_slash = [&](std::size_t at) {
      return word[at] == '/' ||
             (word[at] == '\\' && (at + 1 == word.size() || word[at + 1] != '"'));
    };
    // Where each authority of the word starts: after every "scheme:" and its slashes, and after
    // the colon of a scheme that has an authority without them ("https:user@host"). A word with
    // none is read as a host setting, "user:password@host:port", from its start.
    std::vector<std::size_t> starts;
    for (std::size_t colon = word.find(':'); colon != std::string_view::npos;
         colon = word.find(':', colon + 1)) {
      std::size_t after = colon + 1;
      while (after < word.size() && is_slash(after)) ++after;
      if (after > colon + 1) starts.push_back(after);
    }
    if (starts.empty()) {
      std::string scheme(word.substr(0, word.find(':')));
      for (char& c : scheme) c = ascii_lower(c);
      const bool special = scheme == "http" || scheme == "https" || scheme == "ftp" ||
                           scheme == "ws" || scheme == "wss" || scheme == "file";
      starts.push_back(special && scheme.size() < word.size() ? scheme.size() + 1 : 0);
    }
    std::size_t copied = 0;
    for (const std::size_t start : starts) {
      if (start < copied) continue;
      std::size_t authority_end = start;
      while (authority_end < word.size() && !is_slash(authority_end)) ++authority_end;
      const std::string_view authority = word.substr(start, authority_end - start);
      // Everything up to the last "@" goes: a user name or password may hold any character
      // but a slash, "?" and "#" included, where the address then is no URL at all.
      std::size_t cut_to = start;
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        cut_to = start + at + 1;
      } else if (start > 0 && authority_end == word.size() && authority.ends_with(kCut)) {
        // Shortened before its "@": what is left of the authority may be a password.
        cut_to = word.size() - kCut.size();
      }
      out.append(word.substr(copied, start - copied));
      copied = cut_to;
    }
    out.append(word.substr(copied));
  }
  return out;
}

std::string dialog_text(std::string_view text) {
  return shortened(text_without_credentials(text), kDialogTextLimit);
}

void show_update_message(platform::App& app, const std::string& text) {
  // Texts from the network, the JSON reader and the system may be of any length and any bytes.
  app.show_message(set_dialog_title(platform::MessageDialog{{}, dialog_text(text)}));
}

Result<std::string> installer_address(std::string_view url_text) {
  const auto parsed = url::parse(url_text);
  if (!parsed) {
    return fail("the installer address " +
                nlohmann::json(
                    shortened(platform::address_without_credentials(url_text), kQuotedInputLimit))
                    .dump() +
                " is not a URL: " + parsed.error);
  }
  // libcurl would guess a scheme for what it reads as a bare host ("localhost:8080/x"); only
  // the two schemes the download may use reach it.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail("the installer address " +
                nlohmann::json(shortened(platform::address_without_credentials(parsed->href()),
                                         kQuotedInputLimit))
                    .dump() +
                " is not an http or https URL");
  }
  return parsed->href();
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty()) {
    const auto cp = decode_at(text, 0, length);
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_at(text, start, length);
    if (!cp || start + length != text.size() || !is_white_space(*cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

bool digest_matches(std::string_view computed_hex, std::string_view manifest_text) {
  const auto expected = trim_white_space(manifest_text);
  if (expected.size() != computed_hex.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (ascii_lower(expected[i]) != ascii_lower(computed_hex[i])) return false;
  }
  return true;
}

void check_for_update(platform::App& app, bool interactive) {
  const auto say = [&](const std::string& text) {
    if (interactive) show_update_message(app, text);
  };

  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(g_updates_folder_mutex);
    pending = load_pending_update(app);
  }
  if (pending) {
    if (interactive) {
      install_update(app, pending->installer);
    } else {
      set_update_item_text(app, pending->version);
    }
    return;
  }

  const std::string running = app.context().package.version.text();
  auto release = fetch_manifest();
  if (!release) return say(kCouldNotCheck + release.error());
  if (!version_newer(release->version, running)) return say("최신 버전입니다 (" + running + ").");

  fs::path installer;
  {
    const auto address = installer_address(release->url);
    if (!address) return say(address.error());
    auto download = platform::http_get(
        {.url = *address, .body_limit = kInstallerBodyLimit, .stall_timeout = stall_timeout()});
    if (!download) return say(download.error());
    // The digest is checked over the whole body before anything reaches the disk.
    if (!digest_matches(platform::sha256_hex(download->body), release->sha256))
      return say(kDamaged);
    // A file this system cannot run would only fail at every install.
    if (auto runnable = platform::check_runnable_program(download->body); !runnable) {
      return say(runnable.error());
    }

    Result<fs::path> stored = fail("");
    {
      std::lock_guard lock(g_updates_folder_mutex);
      stored = store_download(app, *release, download->body);
    }
    if (!stored) return say(stored.error());
    installer = std::move(*stored);
  }

  if (interactive) {
    install_update(app, installer);
  } else {
    set_update_item_text(app, release->version);
  }
}

void update_check_loop(platform::App& app) {
  for (;;) {
    app.sleep_for(kFirstCheckDelay);
    check_for_update(app, false);
    app.sleep_for(kCheckInterval);
  }
}

void check_for_update_now(platform::App& app) {
  check_for_update(app, true);
}

}  // namespace varnel
