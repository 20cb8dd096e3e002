#pragma once
// Web addresses as browsers read them: the parser every address handed to the web view or the page
// goes through, so that what we compare, store and show is what the engine will load.
//
// Input is UTF-8. Bytes that are not valid UTF-8 are read as U+FFFD (each maximal ill-formed
// sequence becomes one U+FFFD, as a UTF-8 decoder with replacement does); that is where a page's
// lone surrogates end up too, so a path, query, fragment or credentials get "%EF%BF%BD" and a
// domain containing one is rejected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::url {

struct Url;
struct ParseResult;
ParseResult parse(std::string_view input, const Url* base);

// A parsed address. The serialization is kept whole and the components are views into it, so
// href() is free and a parse costs one allocation for the text.
struct Url {
  const std::string& href() const { return href_; }
  // "https:", with the colon.
  std::string protocol() const { return href_.substr(0, scheme_.size() + 1); }
  // "https", without the colon; always lowercase.
  const std::string& scheme() const { return scheme_; }
  std::string username() const { return std::string(part(username_start_, username_end_)); }
  std::string password() const { return std::string(part(password_start_, password_end_)); }
  // Host with ":port" when the port is not the scheme's default.
  std::string host() const { return std::string(part(host_start_, port_end_)); }
  std::string hostname() const { return std::string(part(host_start_, host_end_)); }
  // Decimal port, or "" when absent or the scheme's default.
  std::string port() const { return std::string(part(port_start_, port_end_)); }
  std::string pathname() const { return std::string(part(path_start_, path_end_)); }
  // "?query", or "" when the query is absent or empty.
  std::string search() const;
  // "#fragment", or "" when the fragment is absent or empty.
  std::string hash() const;
  // "scheme://host[:port]" for http(s), ws(s), ftp and blob: URLs of those; "null" otherwise.
  std::string origin() const;

  // Facts the serialization alone does not keep apart.
  bool has_host() const { return has_host_; }  // "file:///x" has an empty host, "x:/y" none
  bool has_opaque_path() const { return opaque_path_; }  // "mailto:a@b", "data:,x"
  bool has_query() const { return query_start_ != kNone; }
  bool has_fragment() const { return fragment_start_ != kNone; }
  bool is_special() const;                           // http, https, ws, wss, ftp, file
  std::optional<std::uint16_t> port_number() const;  // absent when default or none

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend ParseResult parse(std::string_view input, const Url* base);
  friend struct UrlAccess;
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::string_view part(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  std::string href_;
  std::string scheme_;
  std::uint32_t username_start_ = 0, username_end_ = 0;
  std::uint32_t password_start_ = 0, password_end_ = 0;
  std::uint32_t host_start_ = 0, host_end_ = 0;
  std::uint32_t port_start_ = 0, port_end_ = 0;
  std::uint32_t path_start_ = 0, path_end_ = 0;
  std::uint32_t query_start_ = kNone;     // at the '?'
  std::uint32_t fragment_start_ = kNone;  // at the '#'
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// The parsed address, or why the input is not one. `error` is an English sentence fragment
// ("invalid port number") fit to be shown on its own.
struct ParseResult {
  std::optional<Url> url;
  std::string error;

  explicit operator bool() const { return url.has_value(); }
  const Url& operator*() const { return *url; }
  const Url* operator->() const { return &*url; }
};

// Parses `input`, resolving it against `base` when it is relative.
ParseResult parse(std::string_view input, const Url* base = nullptr);

// A domain in the ASCII form used on the wire (lowercase, "xn--" labels for non-ASCII ones), or
// nothing when it is not a valid domain. With `be_strict`, labels must also be letters, digits and
// hyphens, and fit DNS length limits.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace varnel::url
