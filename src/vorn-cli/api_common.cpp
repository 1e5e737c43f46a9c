/*
 * Reads and writes the one-field Envelope record by hand, straight on the JSON reader and writer.
 * Reading takes an object or an array holding the message, and refuses other kinds.
 */
#include "vorn-cli/api_common.hpp"

namespace vorn::json {

using cli::api::Envelope;

void Codec<Envelope>::write(JsonWriter& w, const Envelope& value) {
  w.begin_object();
  w.key("message");
  w.string_value(value.message);
  w.end_object();
}

Envelope Codec<Envelope>::read(JsonReader& r, bool redacted) {
  Envelope value;
  const int c = r.peek_value();
  if (c == '[') {
    r.begin_array();
    bool first = true;
    if (!r.next_element(first)) r.fail("invalid length 0, expected struct Envelope with 1 element");
    value.message = r.read_string("a string", redacted);
    r.end_array();
    return value;
  }
  if (c != '{') detail::fail_not_record(r, "Envelope", redacted);
  r.begin_object();
  bool seen = false;
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    if (key == "message") {
      // A second message key is refused before its value is read, even if both values are equal.
      if (seen) detail::fail_duplicate(r, "message");
      seen = true;
      r.read_colon();
      value.message = r.read_string("a string", redacted);
    } else {
      r.read_colon();
      r.skip_value();
    }
  }
  r.end_object();
  // Tests the key, not the text: {"message":""} passes, {} fails.
  if (!seen) r.fail("missing field `message`");
  return value;
}

}  // namespace vorn::json
