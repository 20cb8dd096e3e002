/*
 * Performs one HTTP GET through libcurl and turns its outcome into either a status and body or an
 * error message. libcurl is set up once per process, the proxy is chosen from the environment and
 * checked before use, and every other curl setting is given explicitly. A Transfer record is
 * passed to the on_body callback through CURLOPT_WRITEDATA; on_body stores the body and records
 * why it stopped a transfer. http_get then reads those flags in a fixed order: error status, body
 * too large, out of memory, then any curl error. Every address shown in a message has its
 * credentials removed first.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <curl/curl.h>

namespace varnel::platform {
namespace {

// Owning handles, so every early return in http_get and usable_proxy frees what libcurl allocated.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

// Thread-safe one-time initialisation; a failed init is not retried, and every later call returns
// the same code.
CURLcode init_curl() {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init_result;
}

// Covers only 4xx and 5xx codes; any other status gets nullptr, and status_text then leaves the
// phrase out.
const char* reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// For example, 404 gives "HTTP status 404 Not Found" and 499 gives "HTTP status 499".
std::string status_text(long status) {
  std::string text = "HTTP status " + std::to_string(status);
  if (const char* reason = reason_phrase(status)) text += std::string(" ") + reason;
  return text;
}

// Shared by http_get and on_body; whenever on_body returns 0, libcurl aborts with a write error,
// and these flags tell http_get the real cause.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool too_large = false;
  bool out_of_memory = false;
  long refused_status = 0;
  // Set on the first chunk, so the size hint is read and the reservation made at most once per
  // transfer.
  bool sized = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Returning 0 here equals length, so libcurl does not treat it as a failure.
  if (length == 0) return 0;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    // The body of a refused response is of no use; stop here rather than count it.
    transfer.refused_status = status;
    return 0;
  }
  // Counted here, on the decoded bytes, so chunked and compressed bodies meet the limit too.
  if (length >= transfer.limit - transfer.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  // An exception must not unwind through libcurl: a body that cannot be held ends the transfer.
  try {
    if (!transfer.sized) {
      transfer.sized = true;
      curl_off_t expected = -1;
      curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      // Never more than the limit lets through: an announced body at or past the limit then
      // grows in place up to the refusal instead of through a doubling copy beyond it.
      if (expected > 0) {
        // For example, an announced 1,000,000 bytes with a limit of 65,536 reserves 65,535.
        transfer.body.reserve(std::min(static_cast<std::size_t>(expected), transfer.limit - 1));
      }
    }
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  return length;
}

// Adapts std::getenv to the lookup used by proxy_settings. An unset variable gives nullopt, and
// one set to nothing gives an empty string.
std::optional<std::string> from_environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

bool usable_proxy(const std::string& address) {
  if (address.empty()) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  if (init_curl() != CURLE_OK) return false;
  const std::string full = address.find("://") == std::string::npos ? "http://" + address : address;
  UrlHandle url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  const CurlText scheme(raw);
  // Cleared so that the pointer now owned by scheme is never adopted again by host.
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  const CurlText host(raw);
  if (!host || *host.get() == '\0') return false;
  const std::string_view name(scheme.get());
  return name == "http" || name == "https" || name == "socks4" || name == "socks4a" ||
         name == "socks5" || name == "socks5h";
}

// The first usable value wins, in the order shown; an unusable one is skipped in favour of the
// next. Unset, NO_PROXY falls back to no_proxy, and a set-but-empty NO_PROXY still wins.
ProxySettings proxy_settings(const EnvLookup& getenv) {
  ProxySettings settings;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto value = getenv(name); value && usable_proxy(*value)) {
      settings.proxy = std::move(*value);
      break;
    }
  }
  if (auto value = getenv("NO_PROXY")) {
    settings.no_proxy = std::move(*value);
  } else if (auto lower = getenv("no_proxy")) {
    settings.no_proxy = std::move(*lower);
  }
  return settings;
}

std::string address_without_credentials(std::string_view address) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_scheme_char = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  // The URL parser passes over leading blanks and control characters.
  std::size_t i = 0;
  while (i < address.size() && static_cast<unsigned char>(address[i]) <= 0x20) ++i;
  const std::size_t scheme_start = i;
  if (i == address.size() || !is_alpha(address[i])) return std::string(address);
  while (i < address.size() && is_scheme_char(address[i])) ++i;
  if (i == address.size() || address[i] != ':') return std::string(address);
  std::string scheme(address.substr(scheme_start, i - scheme_start));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::size_t after_colon = ++i;
  while (i < address.size() && (address[i] == '/' || address[i] == '\\')) ++i;
  // Other schemes have an authority only after "//"; these have one always.
  const bool special = scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" ||
                       scheme == "wss" || scheme == "file";
  // A non-special scheme without slashes has no authority, so "mailto:a@b" is returned unchanged,
  // whereas "http:u@host" becomes "http:host".
  if (i == after_colon && !special) return std::string(address);
  const std::size_t authority = i;
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  const std::size_t end = std::min(address.find_first_of("/?#", authority), address.size());
  const std::size_t at = address.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, authority)) +
         std::string(address.substr(authority + at + 1));
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  if (const CURLcode init = init_curl(); init != CURLE_OK) {
    return fail(std::string("HTTP client unavailable: ") + curl_easy_strerror(init));
  }
  // c_str() would cut the URL at the NUL, and libcurl would then fetch a shorter address than the
  // one given.
  if (request.url.find('\0') != std::string::npos) {
    return fail("invalid URL: it contains a NUL character");
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("HTTP client unavailable: could not create a transfer");
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.handle = handle;
  transfer.limit = request.body_limit;
  // Zeroed so that an empty buffer after a failure means libcurl left no detail, and
  // curl_easy_strerror is used instead.
  char error_text[CURL_ERROR_SIZE] = {};

  // Every setting is explicit, so libcurl's own environment rules (its proxy variables) and any
  // connection cache never take part.
  const ProxySettings proxy = proxy_settings(from_environment);
  // Also applied to redirects below, so an https_only request cannot be redirected to plain http.
  const char* protocols = request.https_only ? "https" : "http,https";
  const auto connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_timeout);
  CURLcode set = CURLE_OK;
  // Keeps the first failing setopt code; later calls still run, but their results no longer count.
  auto option = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  option(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
  option(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
  // Stops libcurl from using signals for timeouts, which a program with threads needs.
  option(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols));
  option(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  option(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
  option(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L));
  // The empty string enables every encoding libcurl supports, and on_body then receives decoded
  // bytes.
  option(curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, ""));
  // An empty proxy string makes libcurl use no proxy even if its own environment variables are
  // set.
  option(curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str()));
  option(curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  option(curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L));
  option(curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L));
  option(
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count())));
  // Aborts when fewer than 1 byte per second arrives for stall_timeout.count() seconds.
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
  option(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                          static_cast<long>(request.stall_timeout.count())));
  option(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
  option(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  // An empty SSL_CERT_FILE is ignored and libcurl's default bundle is used.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    option(curl_easy_setopt(handle, CURLOPT_CAINFO, bundle));
    option(curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, bundle));
  }
  if (set != CURLE_OK) {
    return fail(std::string("HTTP client misconfigured: ") + curl_easy_strerror(set));
  }

  const CURLcode code = curl_easy_perform(handle);

  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  // The address after any redirects, or the requested one if libcurl reports none.
  const std::string where =
      address_without_credentials(effective && *effective ? effective : request.url);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  // A refused response surfaces from libcurl as a write error, so its status is checked before the
  // curl code and reported instead.
  if (transfer.refused_status != 0) status = transfer.refused_status;
  if (status >= 400) return fail(status_text(status) + " for url (" + where + ")");
  if (transfer.too_large) {
    return fail("response body too large: it reached the limit of " +
                std::to_string(request.body_limit) + " bytes for url (" + where + ")");
  }
  if (transfer.out_of_memory) {
    return fail("not enough memory for the response body of url (" + where + ")");
  }
  // This message names the requested URL, unlike the earlier ones, which use the address after
  // redirects.
  if (code != CURLE_OK) {
    const std::string detail = *error_text ? error_text : curl_easy_strerror(code);
    return fail("error sending request for url (" + address_without_credentials(request.url) +
                "): " + detail);
  }
  return HttpResponse{status, std::move(transfer.body)};
}

}  // namespace varnel::platform
