#include "vorn-base/codec/cbor_record.hpp"

namespace vorn::cbor {

EnumHead read_enum_head(Reader& r, std::span<const std::string_view> names, bool accept_bytes) {
  r.skip_tags();
  const Head h = r.peek();
  EnumHead out;
  if (h.major == Major::Map && !h.indefinite() && h.arg == 1) {
    r.next();
    out.map_form = true;
  } else if (h.major != Major::Text && !(accept_bytes && h.major == Major::Bytes)) {
    r.fail_invalid_type(h, "enum");
  }
  r.enter();
  const std::string_view name = r.read_identifier();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out.index = i;
      return out;
    }
  }
  Reader::fail(
      fmt::format("unknown variant `{}`, expected {}", utf8_lossy(name), expected_names(names)));
}

void finish_unit_variant(Reader& r, const EnumHead& head) {
  if (!head.map_form) return;
  // {"name": null} is taken as the bare name; any other value is refused rather than left for
  // the next reader to stumble over.
  const Head value = r.peek();
  if (value.major == Major::Simple && value.arg == 22 && value.info < 24) {
    r.next();
    return;
  }
  r.fail_invalid_type(value, "unit variant");
}

void fail_missing_variant_data(std::string_view expected) {
  Reader::fail_invalid_type_text("unit variant", expected);
}

}  // namespace vorn::cbor
