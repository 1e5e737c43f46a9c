/*
 * Converts the request value that is either one text or a list of texts: the codec reads and
 * writes it as JSON, into_vec flattens it to a list, and the macros at the end emit the shared
 * answer codecs.
 */
#include "vorn-api/types/common.hpp"

namespace vorn::api::types {

std::vector<std::string> StringOrList::into_vec() && {
  // The text is not split: "ls -l" gives one element.
  if (auto* one = std::get_if<std::string>(&value)) return {std::move(*one)};
  return std::move(std::get<std::vector<std::string>>(value));
}

}  // namespace vorn::api::types

namespace vorn::json {

void Codec<api::types::StringOrList>::write(JsonWriter& w, const api::types::StringOrList& value) {
  if (const auto* one = std::get_if<std::string>(&value.value)) {
    w.string_value(*one);
    return;
  }
  w.begin_array();
  for (const auto& s : std::get<std::vector<std::string>>(value.value)) w.string_value(s);
  w.end_array();
}

api::types::StringOrList Codec<api::types::StringOrList>::read(JsonReader& r, bool) {
  nlohmann::json v = r.read_any();
  if (v.is_string()) return {std::move(v.get_ref<std::string&>())};
  if (v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    bool all_strings = true;
    // One non-string element rejects the whole array, so ["a",1] fails, while [] passes as an
    // empty list.
    for (auto& e : v) {
      if (!e.is_string()) {
        all_strings = false;
        break;
      }
      list.push_back(std::move(e.get_ref<std::string&>()));
    }
    if (all_strings) return {std::move(list)};
  }
  r.fail("data did not match any variant of untagged enum StringOrList");
}

}  // namespace vorn::json

VORN_API_JSON_INSTANTIATE(vorn::api::types::ErrorBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::IdResponse);
