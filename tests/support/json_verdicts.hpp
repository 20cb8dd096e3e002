#pragma once
// What the JSON library and the program's own strict reader say of one text read as JSON, every
// value taken: "accepted", or the message as the reader gives it (its quote shortened). Used
// where the library is the measure: texts without a NUL byte, a leading byte-order mark or a
// number beyond a double, where the library's reading differs on purpose.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/json_text.hpp"

namespace varnel::testing {

inline std::string library_verdict(std::string_view text) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
      message = error.what();
      message.erase(0, message.find("] ") + 2);
      return false;
    }
    std::string message;
  } sax;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return "accepted";
  return reader_message(sax.message);
}

inline std::string own_verdict(std::string_view text) {
  struct Any final : JsonEvents {
    std::optional<std::string> value(JsonKind, const JsonString*) override { return {}; }
    std::optional<std::string> key(const JsonString&) override { return {}; }
    std::optional<std::string> end(JsonKind) override { return {}; }
  } events;
  const auto read = read_json(text, events);
  return read ? "accepted" : read.error();
}

// Whether the library is the measure for this text (see above).
inline bool library_is_the_measure(std::string_view text, const std::string& library) {
  return text.find('\0') == std::string_view::npos && !starts_with_byte_order_mark(text) &&
         !library.starts_with("number overflow");
}

}  // namespace varnel::testing
