// The address parser: one left-to-right pass over the input in the browsers' state machine, the
// components collected in per-thread scratch buffers (so steady-state parsing allocates only the
// final text), then serialized once into the Url.

#include <string>
#include <string_view>

#include "url/internal.hpp"
#include "url/url.hpp"

namespace varnel::url {

using detail::append_encoded;
using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

namespace {

// Only the first six kinds are special schemes; every other scheme maps to kOther, and
// `Builder::special()` and `Url::is_special()` test exactly that.
enum class Scheme : std::uint8_t { kOther, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// Switching on length first means each input is compared with at most two literals. The match is
// exact and case-sensitive, so callers pass a scheme that has already been lower-cased, as the
// parser's scheme state does byte by byte.
Scheme scheme_type(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return Scheme::kWs;
      break;
    case 3:
      if (s == "wss") return Scheme::kWss;
      if (s == "ftp") return Scheme::kFtp;
      break;
    case 4:
      if (s == "http") return Scheme::kHttp;
      if (s == "file") return Scheme::kFile;
      break;
    case 5:
      if (s == "https") return Scheme::kHttps;
      break;
  }
  return Scheme::kOther;
}

// Returns -1 for schemes without a default, which includes file. A parsed port is never negative,
// so for those schemes it is never dropped as a default.
int default_port(Scheme s) {
  switch (s) {
    case Scheme::kHttp:
    case Scheme::kWs:
      return 80;
    case Scheme::kHttps:
    case Scheme::kWss:
      return 443;
    case Scheme::kFtp:
      return 21;
    default:
      return -1;
  }
}

constexpr const char* kNoBase = "relative URL without a base";

// The components while parsing. Paths are kept serialized ("/a/b"); a path of no segments is "",
// which only non-special URLs can have.
struct Builder {
  std::string scheme;
  // Cached from `scheme_type(scheme)`; every place that assigns `scheme` also sets it, because
  // `special()` and the file branches read only this field.
  Scheme type = Scheme::kOther;
  std::string username, password;
  bool has_host = false;
  std::string host;
  // -1 means no port, or the scheme's default port, which the port state drops.
  int port = -1;
  std::string path;
  bool opaque = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // `parse` reuses one per-thread Builder, so every field must be reset here or it would leak into
  // the next parse.
  void clear() {
    scheme.clear();
    type = Scheme::kOther;
    username.clear();
    password.clear();
    has_host = false;
    host.clear();
    port = -1;
    path.clear();
    opaque = false;
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
  }
  bool special() const { return type != Scheme::kOther; }
};

// Per-thread storage reused by every call to `parse`. `cleaned` has to stay alive while the parse
// runs, because `input` may become a view into it.
struct Scratch {
  Builder b;
  std::string cleaned;  // input after tab/newline removal or UTF-8 repair, when needed
  std::string host;
};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True only when the drive letter ends the text or is followed by a path, query or fragment
// delimiter. So "C:/x" and "c|" qualify, while "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lower-cased, so `b` must already be lower-case. That is why the dot checks below
// match "%2E" as well as "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
// Switching on length keeps each case to one or two comparisons. It accepts "..", ".%2e", "%2e."
// and "%2e%2e" in any letter case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return iequals(s, ".%2e") || iequals(s, "%2e.");
    case 6:
      return iequals(s, "%2e%2e");
    default:
      return false;
  }
}

// Drops the last path segment, except a file URL's lone drive letter ("file:///C:/.." stays).
void shorten_path(Builder& b) {
  // Paths are serialized, so a lone drive-letter segment is exactly "/C:", three bytes.
  if (b.type == Scheme::kFile && b.path.size() == 3 &&
      is_normalized_drive_letter(std::string_view(b.path).substr(1))) {
    return;
  }
  // Cutting at the last slash removes one segment: "/a/b" becomes "/a", and "/a" becomes "". An
  // empty path has no slash and is left as it is.
  const std::size_t slash = b.path.rfind('/');
  if (slash != std::string::npos) b.path.resize(slash);
}

// The first segment of a serialized path, without its slash.
std::string_view first_segment(std::string_view path) {
  // Assumes a non-empty path starts with '/'. For example, "/C:/dir" yields "C:".
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

enum class State : std::uint8_t {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Why an input that failed to parse failed, for a parse without a base that never got a scheme.
const char* no_scheme_error(std::string_view in) {
  // A colon at the start, or none at all, means the input was never scheme-shaped, so the base is
  // what is missing.
  const std::size_t colon = in.find(':');
  if (colon == 0 || colon == std::string_view::npos) return kNoBase;
  // A '/', '?', '#' or '\' before the colon means the colon belongs to a path or query, as in
  // "a/b:c". Otherwise the text before it was meant as a scheme and failed the scheme rules, as in
  // "1x:y".
  if (in.substr(0, colon).find_first_of("/?#\\") != std::string_view::npos) return kNoBase;
  return "invalid URL scheme";
}

}  // namespace

// Read access to a base URL's components while resolving against it.
struct UrlAccess {
  static std::string_view username(const Url& u) {
    return u.part(u.username_start_, u.username_end_);
  }
  static std::string_view password(const Url& u) {
    return u.part(u.password_start_, u.password_end_);
  }
  static std::string_view hostname(const Url& u) { return u.part(u.host_start_, u.host_end_); }
  // The href only ever holds digits here, written by `serialize` from `std::to_string`. An empty
  // range means no port, and that gives -1.
  static int port(const Url& u) {
    if (u.port_start_ == u.port_end_) return -1;
    int value = 0;
    for (char c : u.part(u.port_start_, u.port_end_)) value = value * 10 + (c - '0');
    return value;
  }
  static std::string_view path(const Url& u) { return u.part(u.path_start_, u.path_end_); }
  // `query_start_` points at the '?' itself, so the returned view skips one byte. It ends at '#'
  // when there is a fragment.
  static std::string_view query(const Url& u) {
    if (u.query_start_ == Url::kNone) return {};
    const std::uint32_t end = u.fragment_start_ == Url::kNone
                                  ? static_cast<std::uint32_t>(u.href_.size())
                                  : u.fragment_start_;
    return u.part(u.query_start_ + 1, end);
  }
  static Url serialize(const Builder& b);
};

namespace {

// Copies everything between the scheme and the path from the base. Resolution uses it when the
// input keeps the base's authority.
void copy_authority(Builder& b, const Url& base) {
  b.username.assign(UrlAccess::username(base));
  b.password.assign(UrlAccess::password(base));
  b.has_host = base.has_host();
  b.host.assign(UrlAccess::hostname(base));
  b.port = UrlAccess::port(base);
}

void copy_query(Builder& b, const Url& base) {
  b.has_query = base.has_query();
  b.query.assign(UrlAccess::query(base));
}

}  // namespace

// Lays out scheme, authority, path, query and fragment in a single string and records each
// component's offsets. Empty components get empty ranges at their position, so the port range
// equals `host_end_` when there is no port.
Url UrlAccess::serialize(const Builder& b) {
  Url u;
  u.scheme_ = b.scheme;
  u.has_host_ = b.has_host;
  u.opaque_path_ = b.opaque;
  std::string port_text;
  if (b.port >= 0) port_text = std::to_string(b.port);
  const bool credentials = !b.username.empty() || !b.password.empty();
  // A host-less path starting with "//" would read back as an authority. For example, path "//x"
  // on "web+demo:" is written "web+demo:/.//x", and `path_start_` is set after the "/.".
  const bool dot_prefix =
      !b.has_host && !b.opaque && b.path.size() > 1 && b.path[0] == '/' && b.path[1] == '/';
  std::string& h = u.href_;
  // Size estimate for the whole href, covering the "://", ':' and '@' separators, a '/.' prefix,
  // '?' and '#', so the appends below rarely reallocate.
  h.reserve(b.scheme.size() + 3 + b.username.size() + b.password.size() + 2 + b.host.size() +
            port_text.size() + 1 + 2 + b.path.size() + b.query.size() + 1 + b.fragment.size() + 1);
  h.append(b.scheme);
  h.push_back(':');
  auto here = [&h] { return static_cast<std::uint32_t>(h.size()); };
  if (b.has_host) {
    h.append("//");
    u.username_start_ = here();
    h.append(b.username);
    u.username_end_ = here();
    if (!b.password.empty()) {
      h.push_back(':');
      u.password_start_ = here();
      h.append(b.password);
    } else {
      u.password_start_ = here();
    }
    u.password_end_ = here();
    // The '@' is written only when a username or password exists; ":p@h" is possible, with an
    // empty username.
    if (credentials) h.push_back('@');
  } else {
    // Without a host, no "//" is written and all credential offsets collapse to the point just
    // after "scheme:".
    u.username_start_ = u.username_end_ = u.password_start_ = u.password_end_ = here();
  }
  u.host_start_ = here();
  h.append(b.host);
  u.host_end_ = u.port_start_ = u.port_end_ = here();
  if (!port_text.empty()) {
    h.push_back(':');
    u.port_start_ = here();
    h.append(port_text);
    u.port_end_ = here();
  }
  if (dot_prefix) h.append("/.");
  u.path_start_ = here();
  h.append(b.path);
  u.path_end_ = here();
  // `query_start_` and `fragment_start_` stay `kNone` unless set, which is how `search`, `hash`
  // and `UrlAccess::query` tell an absent part from an empty one.
  if (b.has_query) {
    u.query_start_ = here();
    h.push_back('?');
    h.append(b.query);
  }
  if (b.has_fragment) {
    u.fragment_start_ = here();
    h.push_back('#');
    h.append(b.fragment);
  }
  return u;
}

namespace {}  // namespace

ParseResult parse(std::string_view input, const Url* base) {
  // Because the scratch is shared per thread, its Builder is cleared first. The result is copied
  // out by `serialize` before returning, so nothing handed to the caller points into the scratch.
  thread_local Scratch scratch;
  Builder& b = scratch.b;
  b.clear();

  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go; ill-formed
  // UTF-8 becomes U+FFFD. Most inputs need none of it and are read in place.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // One pass finds both whether tab/newline removal is needed and where UTF-8 validation must
  // start. Pure ASCII input is never checked for UTF-8.
  bool has_tab_newline = false;
  std::size_t first_non_ascii = input.size();
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto ch = static_cast<unsigned char>(input[i]);
    if (ch == '\t' || ch == '\n' || ch == '\r') has_tab_newline = true;
    if (ch >= 0x80 && first_non_ascii == input.size()) first_non_ascii = i;
  }
  const bool bad_utf8 =
      first_non_ascii != input.size() &&
      first_non_ascii + detail::first_invalid_utf8(input.substr(first_non_ascii)) != input.size();
  // Only inputs that need changes are copied into `cleaned`. Repair comes before tab/newline
  // removal; the erase then runs over the repaired text.
  if (has_tab_newline || bad_utf8) {
    std::string& cleaned = scratch.cleaned;
    cleaned.clear();
    if (bad_utf8) {
      detail::append_utf8_repaired(cleaned, input);
    } else {
      cleaned.assign(input);
    }
    std::erase_if(cleaned, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    input = cleaned;
  }

  const std::string_view in = input;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  // Out-of-range positions, including -1 after a state steps back from index 0, read as -1. That
  // value stands for end of input in every state.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : -1;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
  auto fail = [](const char* why) { return ParseResult{std::nullopt, why}; };

  State state = State::kSchemeStart;
  std::string_view pending_segment;  // a drive letter read as a host ("file://C|/")
  std::ptrdiff_t p = 0;
  // Each pass handles `c` and then advances by one. A state that wants the next state to see the
  // same byte steps `p` back first. States that scan in bulk leave `p` on the delimiter they
  // stopped at.
  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
          b.scheme.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Stepping back from 0 to -1 makes the loop's increment return to 0, so no-scheme
          // parsing starts at the first byte.
          --p;
        }
        break;

      case State::kScheme:
        if (c != -1 && (is_ascii_alpha(static_cast<char>(c)) ||
                        is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          b.scheme.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // `scheme` was lower-cased while being read, as `scheme_type` requires.
          b.type = scheme_type(b.scheme);
          if (b.type == Scheme::kFile) {
            state = State::kFile;
          } else if (b.special() && base != nullptr && base->scheme() == b.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (b.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            b.opaque = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all, as in "a b:c". Setting `p` to -1 makes the increment restart
          // the input from its first byte without a scheme.
          b.scheme.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return fail(no_scheme_error(in));
        // A base with an opaque path, such as "mailto:x", can only take a fragment-only input.
        // That input keeps the base's scheme, path and query.
        if (base->has_opaque_path() && c != '#') {
          return fail("relative URL with a base that cannot have one");
        }
        if (base->has_opaque_path()) {
          b.scheme = base->scheme();
          b.type = scheme_type(b.scheme);
          b.opaque = true;
          b.path.assign(UrlAccess::path(*base));
          copy_query(b, *base);
          b.has_fragment = true;
          state = State::kFragment;
        } else if (base->scheme() != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // "//" after a same-scheme special scheme starts a new authority. Anything else is read as
        // relative to the base.
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        b.scheme = base->scheme();
        b.type = scheme_type(b.scheme);
        // A leading slash replaces the base path. For special schemes, '\' counts as '/'.
        if (c == '/' || (b.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Any other start keeps the base's authority, path and query. With empty input the
          // result is the base without its fragment.
          copy_authority(b, *base);
          b.path.assign(UrlAccess::path(*base));
          copy_query(b, *base);
          if (c == '?') {
            b.has_query = true;
            b.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            b.has_fragment = true;
            state = State::kFragment;
          } else if (c != -1) {
            b.has_query = false;
            b.query.clear();
            shorten_path(b);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // The second slash leads to the authority; for special schemes either slash may be '\'.
        if (b.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // Input "/x" keeps the base's authority but not its path. The path state re-emits the
          // consumed slash, since it always adds '/' before a segment.
          copy_authority(b, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Steps over "//" when present. Otherwise the state still moves on, and the following
        // state skips any mix of slashes and backslashes, so "http:/\h" reaches the authority.
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // The credentials end at the last '@' before the host ends; earlier ones are part of
        // them, and the first ':' splits the user from the password.
        std::ptrdiff_t end = p;
        // Scans to the end of the authority without moving `p`. Only the position of the last '@'
        // matters: for "a@b@h", "a@b" is userinfo and is encoded as username "a%40b".
        std::ptrdiff_t last_at = -1;
        for (; end < n; ++end) {
          const char ch = in[end];
          if (ch == '/' || ch == '?' || ch == '#' || (b.special() && ch == '\\')) break;
          if (ch == '@') last_at = end;
        }
        if (last_at >= 0) {
          const std::string_view userinfo = in.substr(p, last_at - p);
          // Only the first ':' splits user from password, so "u:p:x" gives password "p%3Ax".
          const std::size_t colon = userinfo.find(':');
          append_encoded(b.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
          if (colon != std::string_view::npos) {
            append_encoded(b.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
          }
          // An '@' directly before the end of the authority leaves no host. Credentials are
          // already written, but the parse fails.
          if (last_at + 1 == end) return fail("invalid credentials");
          p = last_at + 1;
        }
        state = State::kHost;
        --p;
        break;
      }

      case State::kHost: {
        const std::ptrdiff_t start = p;
        // Tracks IPv6 brackets so that the colons inside "[::1]" do not end the host early.
        bool brackets = false;
        for (; p < n; ++p) {
          const char ch = in[p];
          if (ch == ':' && !brackets) break;
          if (ch == '/' || ch == '?' || ch == '#' || (b.special() && ch == '\\')) break;
          if (ch == '[') brackets = true;
          if (ch == ']') brackets = false;
        }
        const std::string_view buffer = in.substr(start, p - start);
        if (at(p) == ':') {
          if (buffer.empty()) return fail("empty host");
          if (const char* why = detail::parse_host(buffer, !b.special(), b.host)) return fail(why);
          b.has_host = true;
          state = State::kPort;
        } else {
          if (b.special() && buffer.empty()) return fail("empty host");
          if (const char* why = detail::parse_host(buffer, !b.special(), b.host)) return fail(why);
          b.has_host = true;
          state = State::kPathStart;
          --p;
        }
        break;
      }

      case State::kPort: {
        long value = 0;
        bool digits = false;
        for (; p < n && is_ascii_digit(in[p]); ++p) {
          digits = true;
          value = value * 10 + (in[p] - '0');
          // Checked after each digit, so long digit strings fail before `value` can overflow.
          if (value > 65535) return fail("invalid port number");
        }
        const int ch = at(p);
        // Anything other than the end of input or a path, query or fragment delimiter after the
        // digits fails, as in "h:8x".
        if (ch != -1 && ch != '/' && ch != '?' && ch != '#' && !(b.special() && ch == '\\')) {
          return fail("invalid port number");
        }
        if (digits) b.port = value == default_port(b.type) ? -1 : static_cast<int>(value);
        state = State::kPathStart;
        --p;
        break;
      }

      case State::kFile:
        b.scheme = "file";
        b.type = Scheme::kFile;
        b.has_host = true;
        b.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          b.host.assign(UrlAccess::hostname(*base));
          b.path.assign(UrlAccess::path(*base));
          copy_query(b, *base);
          if (c == '?') {
            b.has_query = true;
            b.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            b.has_fragment = true;
            state = State::kFragment;
          } else if (c != -1) {
            b.has_query = false;
            b.query.clear();
            // A drive letter at the start replaces the base path entirely. Otherwise the base's
            // last segment is dropped.
            if (!starts_with_windows_drive_letter(in.substr(p))) {
              shorten_path(b);
            } else {
              b.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            b.host.assign(UrlAccess::hostname(*base));
            const std::string_view first = first_segment(UrlAccess::path(*base));
            if (!starts_with_windows_drive_letter(in.substr(p)) &&
                is_normalized_drive_letter(first)) {
              b.path.push_back('/');
              b.path.append(first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost: {
        const std::ptrdiff_t start = p;
        while (p < n && in[p] != '/' && in[p] != '\\' && in[p] != '?' && in[p] != '#') ++p;
        const std::string_view buffer = in.substr(start, p - start);
        // The scan stops only at '/', '\', '?' or '#', so a drive letter with either ':' or '|'
        // arrives here whole.
        if (is_windows_drive_letter(buffer)) {
          // "file://C|/x": the letter is the path's first segment, not a host.
          pending_segment = buffer;
          state = State::kPath;
        } else if (buffer.empty()) {
          state = State::kPathStart;
        } else {
          if (const char* why = detail::parse_host(buffer, false, b.host)) return fail(why);
          if (b.host == "localhost") b.host.clear();
          state = State::kPathStart;
        }
        --p;
        break;
      }

      case State::kPathStart:
        if (b.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          b.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          b.has_fragment = true;
          state = State::kFragment;
        } else if (c != -1) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        // `seg` marks where this segment's slash goes, so a dot segment can be cut back to it. A
        // trailing slash in the input gives one more pass here, producing an empty final segment
        // as in "/b/".
        const std::size_t seg = b.path.size();
        b.path.push_back('/');
        if (!pending_segment.empty()) {
          b.path.append(pending_segment);
          pending_segment = {};
        }
        const bool special = b.special();
        static constexpr detail::ByteSet kSpecialStop = detail::byte_set("/?#\\");
        static constexpr detail::ByteSet kStop = detail::byte_set("/?#");
        // Copies the segment up to the next delimiter, with '\' as a delimiter only for special
        // schemes, and leaves `p` on that delimiter.
        p = static_cast<std::ptrdiff_t>(detail::append_encoded_until(
            b.path, in, p, special ? kSpecialStop : kStop, EncodeSet::kPath));
        const int ch = at(p);
        const bool slash = ch == '/' || (special && ch == '\\');
        const std::string_view segment = std::string_view(b.path).substr(seg + 1);
        // "/a/b" plus ".." becomes "/a". Without a following slash a '/' is added back, so
        // "/a/b/.." ends as "/a/", while "/a/b/../c" becomes "/a/c".
        if (is_double_dot(segment)) {
          b.path.resize(seg);
          shorten_path(b);
          if (!slash) b.path.push_back('/');
        } else if (is_single_dot(segment)) {
          b.path.resize(seg);
          if (!slash) b.path.push_back('/');
        } else if (b.type == Scheme::kFile && seg == 0 && is_windows_drive_letter(segment)) {
          b.path[seg + 2] = ':';
        }
        if (ch == '?') {
          b.has_query = true;
          state = State::kQuery;
        } else if (ch == '#') {
          b.has_fragment = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kOpaquePath:
        while (true) {
          static constexpr detail::ByteSet kStop = detail::byte_set("?# ");
          p = static_cast<std::ptrdiff_t>(
              detail::append_encoded_until(b.path, in, p, kStop, EncodeSet::kC0Control));
          // Stops on a space only to decide how to write it. Escaping it before '?' or '#' keeps
          // it, while ordinary spaces are copied as they are.
          if (at(p) != ' ') break;
          // A space just before the query or fragment is escaped, so it survives their removal.
          const int next = at(p + 1);
          b.path.append(next == '?' || next == '#' ? "%20" : " ");
          ++p;
        }
        if (at(p) == '?') {
          b.has_query = true;
          state = State::kQuery;
        } else if (at(p) == '#') {
          b.has_fragment = true;
          state = State::kFragment;
        }
        break;

      case State::kQuery: {
        // Special schemes also escape the apostrophe in the query.
        const EncodeSet set = b.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
        static constexpr detail::ByteSet kStop = detail::byte_set("#");
        p = static_cast<std::ptrdiff_t>(detail::append_encoded_until(b.query, in, p, kStop, set));
        if (at(p) == '#') {
          b.has_fragment = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kFragment:
        // The fragment runs to the end of the input, so `p` jumps to `n` and ends the loop.
        append_encoded(b.fragment, in.substr(p), EncodeSet::kFragment);
        p = n;
        break;
    }
    // The loop ends only after a state has run at or past the end. A state that steps back at end
    // of input therefore lets the next state see -1 once.
    if (p >= n) break;
    ++p;
  }
  return ParseResult{UrlAccess::serialize(b), {}};
}

std::string Url::search() const {
  if (query_start_ == kNone) return {};
  const std::uint32_t end =
      fragment_start_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_start_;
  // A lone '?' counts as an empty search, just as a lone '#' gives an empty hash below.
  if (end - query_start_ <= 1) return {};
  return href_.substr(query_start_, end - query_start_);
}

std::string Url::hash() const {
  if (fragment_start_ == kNone || href_.size() - fragment_start_ <= 1) return {};
  return href_.substr(fragment_start_);
}

bool Url::is_special() const {
  return scheme_type(scheme_) != Scheme::kOther;
}

std::optional<std::uint16_t> Url::port_number() const {
  if (port_start_ == port_end_) return std::nullopt;
  return static_cast<std::uint16_t>(UrlAccess::port(*this));
}

std::string Url::origin() const {
  switch (scheme_type(scheme_)) {
    case Scheme::kHttp:
    case Scheme::kHttps:
    case Scheme::kWs:
    case Scheme::kWss:
    case Scheme::kFtp: {
      std::string out = scheme_;
      out.append("://");
      out.append(part(host_start_, port_end_));
      return out;
    }
    default:
      break;
  }
  if (scheme_ == "blob") {
    // A blob: address carries the origin of the document that made it.
    const ParseResult inner = parse(part(path_start_, path_end_));
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  return "null";
}

}  // namespace varnel::url
