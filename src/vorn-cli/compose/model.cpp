/*
 * Turns parsed YAML nodes into the compose model's values where a key can be spelled in several
 * ways: as a scalar, a list or a mapping. Overloads of `read_value`, chosen by a tag for the
 * wanted type, look at the node's kind and resolved type, then build the value or fail at the
 * node. Long forms are read through the mapping's JSON object and a table of the record's fields,
 * and keys missing from that table are kept instead of refused. File modes return to the node
 * itself, because their spelling carries meaning.
 */
#include "vorn-cli/compose/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::cli::compose {

using yaml::Kind;
using yaml::Node;
using yaml::Type;

namespace {

bool model_is_string(const Node& node) {
  return node.kind == Kind::Scalar && yaml::typed(node).type == Type::String;
}

// For a scalar `out` is filled even when the answer is false; for other kinds it is left
// untouched.
bool model_is_integer(const Node& node, yaml::Typed* out) {
  if (node.kind != Kind::Scalar) return false;
  *out = yaml::typed(node);
  return out->type == Type::Int;
}

// Refuses a non-finite plain number where any scalar kind may stand, before a type error.
void model_refuse_non_finite(const Node& node) {
  // Lists and mappings pass, so callers can run this before they know the node's kind.
  if (node.kind != Kind::Scalar) return;
  const yaml::Typed t = yaml::typed(node);
  if (t.type == Type::Float && !std::isfinite(t.number)) yaml::fail_non_finite(node);
}

// --- long forms, read from the mapping's JSON object ------------------------------------------

[[noreturn]] void model_long_fail(const Node& map, const nlohmann::json& found,
                                  std::string_view expected) {
  // JSON values carry no position, so the error points at the mapping that holds the value.
  throw yaml::Error(fmt::format("invalid type: {}, expected {}", describe_json(found), expected),
                    map.mark);
}

std::string model_json_scalar(const Node& map, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return yaml::shortest_text(v.get<double>());
    default:
      // Lists and mappings end here. A null does not get this far from `model_read_long`, which
      // skips it first.
      model_long_fail(map, v, expect::scalar);
  }
}

// The value node of `key` in a mapping: the last one, as the mapping's JSON object keeps it.
const Node& model_entry(const Node& map, std::string_view key) {
  const Node* found = nullptr;
  for (const yaml::Entry& e : map.entries) {
    // The loop does not stop at a match, so a repeated key gives its last value, in step with the
    // JSON object.
    if (key_text(*e.key) == key) found = e.value.get();
  }
  // The key must be in the mapping. That holds for `model_long_member`, whose keys come from the
  // JSON object of the same mapping.
  return *found;
}

bool model_octal_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// Read from the node, not from its JSON value: a plain 0440 is a float to YAML 1.2, which would
// lose the leading zero that makes it octal.
FileMode model_file_mode(const Node& node) {
  if (node.kind != Kind::Scalar) yaml::fail_type(node, expect::file_mode);
  // The text is kept in each case. `value` stays empty when no number can be read from it, and
  // that is not an error here.
  FileMode out{node.text, std::nullopt};
  const yaml::Typed t = yaml::typed(node);
  if (t.type == Type::Int) {
    // A plain integer is taken at its own value: `440` without a leading zero is decimal 440,
    // whereas the quoted `"440"` is read as octal below and gives 288.
    if (!t.negative) out.value = t.magnitude;
    return out;
  }
  std::string_view digits = node.text;
  if (t.type == Type::String) {
    // The digit check below would reject the `o`, so the prefix goes first: `"0o440"` and `"0440"`
    // both give 288.
    if (digits.starts_with("0o") || digits.starts_with("0O")) digits.remove_prefix(2);
  } else if (!(t.type == Type::Float && node.style == yaml::Style::Plain &&
               digits.starts_with('0'))) {
    return out;
  }
  // Also turns away floats that merely begin with a zero, such as `0.5`.
  if (!model_octal_digits(digits)) return out;
  std::uint64_t value = 0;
  for (const char c : digits) {
    // The largest value let through is 2^61 - 1. Times 8 plus a digit of 7 that is 2^64 - 1, which
    // just fits; anything larger would wrap around.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return out;
    // For `0440` the value goes 0, 4, 36, 288.
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  out.value = value;
  return out;
}

template <class M>
M model_long_member(const Node& map, std::string_view key, const nlohmann::json& v) {
  // Uses the node instead of `v`, which no longer has the leading zero.
  if constexpr (std::is_same_v<M, std::optional<FileMode>>) {
    return model_file_mode(model_entry(map, key));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (!v.is_string()) model_long_fail(map, v, expect::text);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    if (!v.is_boolean()) model_long_fail(map, v, expect::boolean);
    return v.get<bool>();
  } else {
    // Stops the build when a long form gains a member of a type that has no reading rule here.
    static_assert(std::is_same_v<M, std::optional<Scalar>>);
    return Scalar{model_json_scalar(map, v)};
  }
}

template <rec::Described T>
T model_read_long(const Node& map) {
  static constexpr auto table = rec::table_of<T>();
  const nlohmann::json object = to_json(map);
  T out{};
  Rest& rest = detail::rest_of(out);
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& value = it.value();
    const std::size_t index = detail::field_index<T>(key);
    // An index equal to the table's size means the record has no such field. The key goes to the
    // rest with its value, even a null one, because this test comes before the null check.
    if (index == decltype(table)::size) {
      rest.insert_or_assign(key, value);
      continue;
    }
    // A known key with a null value is the same as a key left out: the member keeps its default.
    if (value.is_null()) continue;
    // The index is known only at run time but each member's type at compile time, so the loop
    // visits every field and assigns the one whose index matches.
    rec::for_each_field(table, [&](const auto& f, auto i) {
      using M = typename std::decay_t<decltype(f)>::Member;
      // The field that collects unknown keys is no readable member and would trip the assertion in
      // `model_long_member`.
      if constexpr (!std::is_same_v<M, Rest>) {
        if (i == index) f.get(out) = model_long_member<M>(map, key, value);
      }
    });
  }
  return out;
}

// The short form (a string, or an integer where `integers` allows), else the long form.
template <class V, class Long>
V model_short_or_long(const Node& node, std::string_view expected, bool integers) {
  // Goes first so that a plain `.inf` or `.nan` gets its own error and not a general type error.
  model_refuse_non_finite(node);
  if (node.kind == Kind::Mapping) return V{model_read_long<Long>(node)};
  if (model_is_string(node)) return V{node.text};
  yaml::Typed t;
  // With `integers` set, as for ports, a plain `80` becomes text. Without it, as for volumes and
  // file references, the same node is a type error.
  if (integers && model_is_integer(node, &t)) return V{yaml::integer_text(node, t)};
  yaml::fail_type(node, expected);
}

// A list of names, or a mapping of names to an optional record.
template <class V, class Rec>
V model_names(const Node& node, std::string_view expected) {
  if (node.kind == Kind::Sequence) {
    std::vector<std::string> names;
    for (const yaml::NodePtr& item : node.items) names.push_back(read_text(*item));
    return V{std::move(names)};
  }
  if (node.kind == Kind::Mapping) {
    // The optional record allows a name with nothing after it, which `DependsOn::entries` reports
    // as a null pointer.
    return V{read_yaml<std::map<std::string, std::optional<Rec>>>(node)};
  }
  yaml::fail_type(node, expected);
}

}  // namespace

Scalar read_value(rec::tag<Scalar>, const Node& node) {
  return Scalar{scalar_text(node, expect::scalar)};
}

ScalarList read_value(rec::tag<ScalarList>, const Node& node) {
  model_refuse_non_finite(node);
  ScalarList out;
  yaml::Typed t;
  if (model_is_string(node)) {
    out.items.push_back(node.text);
    // Records that the value was one scalar, so that `a b` can be told from a list with the single
    // item `a b`.
    out.one_text = true;
  } else if (model_is_integer(node, &t)) {
    out.items.push_back(yaml::integer_text(node, t));
    out.one_text = true;
  } else if (node.kind == Kind::Sequence ||
             (node.kind == Kind::Scalar && yaml::typed(node).type == Type::Binary)) {
    for (const yaml::NodePtr& item : sequence_items(node, expect::scalar_list)) {
      out.items.push_back(scalar_text(*item, expect::scalar));
    }
  } else {
    yaml::fail_type(node, expect::scalar_list);
  }
  return out;
}

KeyValues read_value(rec::tag<KeyValues>, const Node& node) {
  KeyValues out;
  if (node.kind == Kind::Sequence) {
    for (const yaml::NodePtr& item : node.items) {
      std::string text = scalar_text(*item, expect::scalar);
      // Splits at the first `=` only: `A=b=c` gives `A` and `b=c`. `A=` has an empty value, while
      // `A` alone has none.
      const std::size_t eq = text.find('=');
      if (eq == std::string::npos) {
        out.pairs.emplace_back(std::move(text), std::nullopt);
      } else {
        out.pairs.emplace_back(text.substr(0, eq), text.substr(eq + 1));
      }
    }
  } else if (node.kind == Kind::Mapping) {
    for (const yaml::Entry& e : node.entries) {
      std::optional<std::string> value;
      // A null value is left out like a bare name in the list form, so both spellings of a name
      // without a value agree.
      if (!is_null(*e.value)) value = scalar_text(*e.value, expect::scalar);
      // Pairs are appended in file order and repeated names are not merged.
      out.pairs.emplace_back(key_text(*e.key), std::move(value));
    }
  } else {
    model_refuse_non_finite(node);
    yaml::fail_type(node, expect::key_values);
  }
  return out;
}

External read_value(rec::tag<External>, const Node& node) {
  // A mapping is kept whole as JSON, and its members are not checked here.
  if (node.kind == Kind::Mapping) return External{to_json(node)};
  model_refuse_non_finite(node);
  if (node.kind == Kind::Scalar) {
    const yaml::Typed t = yaml::typed(node);
    if (t.type == Type::Bool) return External{t.boolean};
  }
  yaml::fail_type(node, expect::external);
}

Port read_value(rec::tag<Port>, const Node& node) {
  return model_short_or_long<Port, PortLong>(node, expect::port, true);
}

VolumeMount read_value(rec::tag<VolumeMount>, const Node& node) {
  return model_short_or_long<VolumeMount, VolumeMountLong>(node, expect::volume_mount, false);
}

FileRef read_value(rec::tag<FileRef>, const Node& node) {
  return model_short_or_long<FileRef, FileRefLong>(node, expect::file_ref, false);
}

EnvFiles read_value(rec::tag<EnvFiles>, const Node& node) {
  model_refuse_non_finite(node);
  // The short form gives just a path, so the other members keep the defaults of `EnvFile`.
  const auto path_only = [](std::string path) {
    EnvFile file;
    file.path = std::move(path);
    return file;
  };
  EnvFiles out;
  yaml::Typed t;
  if (model_is_string(node)) {
    out.files.push_back(path_only(node.text));
  } else if (model_is_integer(node, &t)) {
    out.files.push_back(path_only(yaml::integer_text(node, t)));
  } else if (node.kind == Kind::Sequence) {
    for (const yaml::NodePtr& item : node.items) {
      if (item->kind == Kind::Mapping) {
        out.files.push_back(read_record<EnvFile>(*item));
      } else {
        // Items of a list may mix the two forms: a mapping is a full record, anything else must be
        // a scalar and is taken as a path.
        out.files.push_back(path_only(scalar_text(*item, expect::scalar)));
      }
    }
  } else {
    yaml::fail_type(node, expect::env_files);
  }
  return out;
}

Attachments read_value(rec::tag<Attachments>, const Node& node) {
  return model_names<Attachments, Attachment>(node, expect::attachments);
}

DependsOn read_value(rec::tag<DependsOn>, const Node& node) {
  return model_names<DependsOn, Dependence>(node, expect::depends_on);
}

// Gives callers one shape for both spellings. A null pointer stands for a name without a record,
// which covers the whole list form. The other pointers lead into this object, so it must outlive
// the result and stay unchanged while they are used.
std::vector<std::pair<std::string, const Dependence*>> DependsOn::entries() const {
  std::vector<std::pair<std::string, const Dependence*>> out;
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    for (const std::string& name : *list) out.emplace_back(name, nullptr);
    return out;
  }
  for (const auto& [name, dependence] : std::get<1>(value)) {
    out.emplace_back(name, dependence ? &*dependence : nullptr);
  }
  return out;
}

ComposeFile read_compose_file(const Node& root) { return read_record<ComposeFile>(root); }

}  // namespace vorn::cli::compose
