/*
 * Turns the text a registry sends about authentication into values: a WWW-Authenticate header into
 * a Challenge, and a token endpoint's JSON into the one token to use. The header parser splits off
 * the scheme, then walks the parameters as views into the caller's text and copies out just the
 * ones it keeps. It is lenient and answers none for what it cannot use, while the JSON reader
 * throws on a wrong shape. The token cache is the one piece with shared state, and its mutex
 * covers both reading and writing.
 */
#include "vorn-image/auth.hpp"

#include "vorn-base/codec/json.hpp"
#include "vorn-image/http.hpp"

namespace vorn::image {

namespace {

// The length of the white-space character at the front of `s` (Unicode's White_Space set in
// UTF-8), or 0.
std::size_t auth_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  for (std::string_view p : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                             "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (std::size_t n = starts(p)) return n;
  }
  // U+2000 to U+200A
  if (s.size() >= 3 && b == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// Ends on an empty view too, since auth_space_at answers 0 for it.
std::string_view auth_trim_front(std::string_view s) {
  while (std::size_t n = auth_space_at(s)) s.remove_prefix(n);
  return s;
}

// `s` without white space at either end.
std::string_view auth_trim(std::string_view s) {
  s = auth_trim_front(s);
  for (;;) {
    bool cut = false;
    // White space can be one to three bytes long, so each width is tried from the end. The match
    // must fill the whole suffix: for "a b" the two-byte suffix " b" starts with a space of width
    // 1, not 2, and nothing is cut.
    for (std::size_t width = 1; width <= 3 && width <= s.size(); ++width) {
      if (auth_space_at(s.substr(s.size() - width)) == width) {
        s.remove_suffix(width);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// The pairs are views into `rest`, so the header text must outlive them. Repeated keys are kept in
// their order, and the caller decides which one counts.
std::vector<std::pair<std::string_view, std::string_view>> auth_parameters(std::string_view rest) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  rest = auth_trim(rest);
  while (!rest.empty()) {
    const std::size_t equals = rest.find('=');
    // Text without an equals sign ends the list; the pairs read so far stand.
    if (equals == std::string_view::npos) break;
    const std::string_view key = auth_trim(rest.substr(0, equals));
    std::string_view value = rest.substr(equals + 1);
    if (value.starts_with('"')) {
      const std::size_t close = value.find('"', 1);
      if (close == std::string_view::npos) {
        // An unclosed quote takes the rest; nothing after it is read.
        pairs.emplace_back(key, value.substr(1));
        break;
      }
      // The comma after a closing quote is optional, so `realm="r" service="s"` gives both pairs.
      // `rest` has to be taken before `value` is narrowed below, because `close` counts from the
      // opening quote.
      rest = auth_trim_front(value.substr(close + 1));
      if (rest.starts_with(',')) rest.remove_prefix(1);
      value = value.substr(1, close - 1);
    } else if (const std::size_t comma = value.find(','); comma != std::string_view::npos) {
      rest = value.substr(comma + 1);
      value = auth_trim(value.substr(0, comma));
    } else {
      rest = {};
      value = auth_trim(value);
    }
    rest = auth_trim_front(rest);
    pairs.emplace_back(key, value);
  }
  return pairs;
}

std::optional<std::string> auth_optional_string(json::JsonReader& reader) {
  if (reader.consume_null()) return std::nullopt;
  return reader.read_string();
}

}  // namespace

std::optional<Challenge> parse_www_authenticate(std::string_view header) {
  header = auth_trim(header);
  if (header.empty()) return std::nullopt;
  std::string_view scheme = header;
  std::string_view parameters;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The scheme ends at the first white space of any width, and `n` skips that whole character,
    // so a no-break space separates as well as a plain one.
    if (std::size_t n = auth_space_at(header.substr(i))) {
      scheme = header.substr(0, i);
      parameters = header.substr(i + n);
      break;
    }
  }
  if (http::ascii_iequals(scheme, "basic")) return BasicChallenge{};
  if (!http::ascii_iequals(scheme, "bearer")) return std::nullopt;
  std::optional<std::string> realm;
  BearerChallenge challenge;
  // A later parameter overwrites an earlier one: `realm="first", realm="second"` leaves "second".
  // Unknown keys are passed over.
  for (const auto& [key, value] : auth_parameters(parameters)) {
    if (http::ascii_iequals(key, "realm")) {
      realm = std::string(value);
    } else if (http::ascii_iequals(key, "service")) {
      challenge.service = std::string(value);
    } else if (http::ascii_iequals(key, "scope")) {
      challenge.scope = std::string(value);
    }
  }
  // An empty realm counts as present here; a missing one makes the challenge unusable.
  if (!realm) return std::nullopt;
  challenge.realm = std::move(*realm);
  return challenge;
}

TokenResponse TokenResponse::from_json(std::string_view text) {
  json::JsonReader reader(text);
  TokenResponse answer;
  const int first_byte = reader.peek_value();
  if (first_byte == '{') {
    reader.begin_object();
    bool first = true;
    bool seen_token = false;
    bool seen_access = false;
    std::string_view key_view;
    while (reader.next_key(first, key_view)) {
      const std::string key(key_view);
      reader.read_colon();
      if (key == "token" || key == "access_token") {
        // Flags are needed because a null leaves the optional empty: in
        // `{"token":null,"token":"a"}` the second key is still a duplicate.
        bool& seen = key == "token" ? seen_token : seen_access;
        if (seen) reader.fail("duplicate field `" + key + "`");
        seen = true;
        (key == "token" ? answer.token : answer.access_token) = auth_optional_string(reader);
      } else {
        reader.skip_value();
      }
    }
    reader.end_object();
  } else if (first_byte == '[') {
    reader.begin_array();
    bool first = true;
    for (int index = 0; index < 2; ++index) {
      // `index` is the number of elements already read, so `["t"]` fails with "invalid length 1".
      if (!reader.next_element(first)) {
        reader.fail(
            fmt::format("invalid length {}, expected struct TokenResponse with 2 elements", index));
      }
      (index == 0 ? answer.token : answer.access_token) = auth_optional_string(reader);
    }
    reader.end_array();
  } else {
    reader.fail_invalid_type("struct TokenResponse");
  }
  reader.finish();
  return answer;
}

// Moves the string out, so it is called on a response that is no longer needed.
std::optional<std::string> TokenResponse::into_token() && {
  if (token && !token->empty()) return std::move(*token);
  if (access_token && !access_token->empty()) return std::move(*access_token);
  return std::nullopt;
}

std::optional<std::string> TokenCache::get(std::string_view registry,
                                           std::string_view scope) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(std::make_pair(std::string(registry), std::string(scope)));
  if (it == tokens_.end()) return std::nullopt;
  // The token is copied while the lock is held, so a later put cannot change what the caller got.
  return it->second;
}

void TokenCache::put(std::string registry, std::string scope, std::string token) {
  std::lock_guard lock(mutex_);
  tokens_[std::make_pair(std::move(registry), std::move(scope))] = std::move(token);
}

}  // namespace vorn::image
