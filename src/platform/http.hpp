#pragma once
// HTTP GET with the program's fixed request settings: a fresh client per request, at most 10
// redirects, decoded gzip, status >= 400 a failure, the body limit enforced while receiving, the
// proxy chosen from the environment by the program's own rules, http and https only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace varnel::platform {

struct HttpRequest {
  std::string url;
  // The body must stay strictly below this many bytes (decoded); reaching it fails.
  std::size_t body_limit = 0;
  // Refuse http, on the first address and on every redirect.
  bool https_only = false;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than 1 byte/s over this long is given up.
  std::chrono::seconds stall_timeout{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Every address in the failure texts is shown as address_without_credentials shows it.
Result<HttpResponse> http_get(const HttpRequest& request);

// The address with the user name and password of its authority left out, for any text that
// shows it. Text that is no valid address is read the same way: after "scheme:" and its
// slashes, everything up to the last "@" before the first "/", "?" or "#" goes.
std::string address_without_credentials(std::string_view address);

// Proxy decision from the environment, made once per request. `proxy` is empty for none.
struct ProxySettings {
  std::string proxy;
  std::string no_proxy;  // comma-separated hosts reached directly
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The first usable address of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy; NO_PROXY, or no_proxy when NO_PROXY is unset.
ProxySettings proxy_settings(const EnvLookup& getenv);
// Whether the text names a proxy libcurl can use (scheme http, https, socks4, socks4a, socks5 or
// socks5h, or none; a host).
bool usable_proxy(const std::string& address);

}  // namespace varnel::platform
