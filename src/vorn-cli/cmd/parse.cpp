#include "vorn-cli/cmd/parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli {
namespace {

std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto pos = s.find(sep);
    pieces.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return pieces;
    s.remove_prefix(pos + 1);
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  // The text's start is already trimmed where this is used, so trimming both ends only trims
  // the end.
  return trim_whitespace(s);
}

std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = trim_whitespace(s);
  if (trimmed.empty()) return trimmed;
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

std::uint16_t parse_port(std::string_view whole, std::string_view text) {
  if (text.find('-') != std::string_view::npos)
    throw Error::format("invalid publish spec {}: port ranges are not supported yet",
                        quoted(whole));
  auto port = parse_decimal<std::uint16_t>(text);
  if (!port)
    throw Error::format("invalid publish spec {}: {} is not a port", quoted(whole), quoted(text));
  if (*port == 0)
    throw Error::format("invalid publish spec {}: port 0 is not valid", quoted(whole));
  return *port;
}

}  // namespace

PortSpec parse_publish(std::string_view value) {
  PortSpec spec;
  std::string_view address = value;
  if (auto slash = value.rfind('/'); slash != std::string_view::npos) {
    spec.protocol = ascii_lower(value.substr(slash + 1));
    if (spec.protocol != "tcp" && spec.protocol != "udp")
      throw Error::format("invalid publish spec {}: protocol must be tcp or udp", quoted(value));
    address = value.substr(0, slash);
  }
  if (address.empty()) throw Error::format("invalid publish spec {}: no port given", quoted(value));

  std::optional<std::string_view> host;
  std::string_view rest = address;
  if (address.front() == '[') {
    if (auto close = address.find(']'); close != std::string_view::npos) {
      host = address.substr(1, close - 1);
      rest = address.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    }
  } else if (auto first = address.find(':');
             first != std::string_view::npos &&
             address.find(':', first + 1) != std::string_view::npos) {
    host = address.substr(0, first);
    rest = address.substr(first + 1);
  }

  const auto pieces = split_all(rest, ':');
  const auto expected = [&] {
    return Error::format(
        "invalid publish spec {}: expected [ip:][hostPort:]containerPort[/protocol]",
        quoted(value));
  };
  if (pieces.size() > 2 || (pieces.size() == 1 && host)) throw expected();
  spec.container_port = parse_port(value, pieces.back());
  if (pieces.size() == 2) {
    if (!pieces[0].empty()) spec.host_port = parse_port(value, pieces[0]);
    if (host) spec.host_ip = std::string(*host);
  }
  return spec;
}

PortMaps port_maps(std::span<const PortSpec> specs) {
  PortMaps maps;
  for (const auto& spec : specs) {
    std::string key = fmt::format("{}/{}", spec.container_port, spec.protocol);
    maps.exposed.insert(key);
    maps.bindings[key].push_back(
        {"", spec.host_port ? fmt::format("{}", *spec.host_port) : std::string()});
  }
  return maps;
}

std::string VolumeSpec::bind() const {
  std::string out = source ? fmt::format("{}:{}", *source, target) : target;
  if (read_only) out += ":ro";
  return out;
}

VolumeSpec parse_volume(std::string_view value) {
  const auto pieces = split_all(value, ':');
  if (pieces.size() > 3)
    throw Error::format("invalid volume spec {}: expected [source:]target[:ro|:rw]", quoted(value));
  VolumeSpec spec;
  const std::string_view target = pieces.size() == 1 ? pieces[0] : pieces[1];
  if (target.empty() || target.front() != '/')
    throw Error::format("invalid volume spec {}: the mount point must be an absolute path",
                        quoted(value));
  spec.target = std::string(target);
  if (pieces.size() >= 2) {
    if (pieces[0].empty())
      throw Error::format("invalid volume spec {}: empty source", quoted(value));
    spec.source = std::string(pieces[0]);
  }
  if (pieces.size() == 3) {
    if (pieces[2] == "ro") {
      spec.read_only = true;
    } else if (pieces[2] != "rw") {
      throw Error::format("invalid volume spec {}: unsupported mount option {} (only ro and rw)",
                          quoted(value), quoted(pieces[2]));
    }
  }
  return spec;
}

TmpfsSpec parse_tmpfs(std::string_view value) {
  const auto colon = value.find(':');
  TmpfsSpec spec{std::string(value.substr(0, colon)), colon == std::string_view::npos
                                                          ? std::string()
                                                          : std::string(value.substr(colon + 1))};
  if (spec.mount_point.empty() || spec.mount_point.front() != '/')
    throw Error::format("invalid tmpfs spec {}: the mount point must be an absolute path",
                        quoted(value));
  return spec;
}

std::int64_t parse_memory(std::string_view value) {
  const auto expected = [&] {
    return Error::format("invalid memory value {}: expected e.g. 512m, 1g, 2.5g", quoted(value));
  };
  const std::string_view text = trim_whitespace(value);
  if (text.empty()) throw expected();
  const auto number_end = text.find_first_not_of("0123456789.");
  const std::string_view number = text.substr(0, number_end);
  double amount = 0;
  auto parsed = std::from_chars(number.data(), number.data() + number.size(), amount,
                                std::chars_format::fixed);
  if (number.empty() || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size())
    throw expected();
  const std::string suffix = ascii_lower(trim_start(
      number_end == std::string_view::npos ? std::string_view() : text.substr(number_end)));
  double multiplier = 0;
  if (suffix.empty() || suffix == "b") {
    multiplier = 1;
  } else {
    static constexpr std::pair<char, double> kUnits[] = {{'k', 1024.0},
                                                         {'m', 1048576.0},
                                                         {'g', 1073741824.0},
                                                         {'t', 1099511627776.0},
                                                         {'p', 1125899906842624.0}};
    for (const auto& [letter, factor] : kUnits) {
      const std::string one(1, letter);
      if (suffix == one || suffix == one + "b" || suffix == one + "ib") multiplier = factor;
    }
    if (multiplier == 0) throw expected();
  }
  const double bytes = amount * multiplier;
  if (!std::isfinite(bytes)) throw expected();
  // 2^63 is the first double beyond the signed 64-bit range.
  const std::int64_t result = bytes >= 9223372036854775808.0
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(bytes);
  if (result == 0)
    throw Error::format("invalid memory value {}: must be greater than 0", quoted(value));
  return result;
}

std::int64_t parse_nano_cpus(std::string_view value) {
  const auto expected = [&] {
    return Error::format("invalid cpu value {}: expected e.g. 1, 0.5, 2.25", quoted(value));
  };
  const auto too_large = [&] {
    return Error::format("invalid cpu value {}: too large", quoted(value));
  };
  const std::string_view text = trim_whitespace(value);
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) throw expected();
  const auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(whole) || !all_digits(fraction)) throw expected();
  if (fraction.size() > 9)
    throw Error::format("invalid cpu value {}: at most 9 decimal places", quoted(value));
  std::int64_t units = 0;
  if (!whole.empty()) {
    auto parsed = parse_decimal<std::int64_t>(whole);
    if (!parsed) throw expected();
    units = *parsed;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(units, std::int64_t{1000000000}, &nanos)) throw too_large();
  std::int64_t part = 0;
  for (std::size_t i = 0; i < 9; ++i)
    part = part * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (__builtin_add_overflow(nanos, part, &nanos)) throw too_large();
  if (nanos <= 0)
    throw Error::format("invalid cpu value {}: must be greater than 0", quoted(value));
  return nanos;
}

api::RestartPolicy parse_restart(std::string_view value) {
  const auto colon = value.find(':');
  const std::string_view name = value.substr(0, colon);
  std::uint32_t count = 0;
  if (colon != std::string_view::npos) {
    const std::string_view count_text = value.substr(colon + 1);
    auto parsed = parse_decimal<std::uint32_t>(count_text);
    if (!parsed)
      throw Error::format("invalid restart policy {}: {} is not a retry count", quoted(value),
                          quoted(count_text));
    count = *parsed;
  }
  if (name == "no" || name == "always" || name == "on-failure") {
    if (count > 0 && name != "on-failure")
      throw Error::format("maximum retry count cannot be used with restart policy {}",
                          quoted(name));
    return {std::string(name), count};
  }
  if (name == "unless-stopped")
    throw Error::format(
        "invalid restart policy {}: unless-stopped has no equivalent in Vorn's restart supervisor "
        "(use always or on-failure)",
        quoted(value));
  throw Error::format(
      "invalid restart policy {}: supported policies are no, on-failure[:max] and always",
      quoted(name));
}

std::pair<std::string, std::string> parse_label(std::string_view value) {
  const auto eq = value.find('=');
  std::pair<std::string, std::string> label{
      std::string(value.substr(0, eq)),
      eq == std::string_view::npos ? std::string() : std::string(value.substr(eq + 1))};
  if (label.first.empty()) throw Error("invalid label: empty key");
  return label;
}

void validate_env_name(std::string_view name) {
  if (name.empty()) throw Error("invalid environment variable: empty name");
  if (contains_whitespace(name))
    throw Error::format("poorly formatted environment: variable {} contains whitespace",
                        quoted(name));
}

namespace {

std::optional<std::string> lookup_name(std::string_view name, const EnvLookup& lookup) {
  validate_env_name(name);
  auto found = lookup(name);
  if (!found) return std::nullopt;
  return fmt::format("{}={}", name, *found);
}

}  // namespace

std::optional<std::string> parse_env(std::string_view entry, const EnvLookup& lookup) {
  if (const auto eq = entry.find('='); eq != std::string_view::npos) {
    if (eq == 0) throw Error::format("invalid environment variable {}: empty name", quoted(entry));
    return std::string(entry);
  }
  return lookup_name(entry, lookup);
}

std::vector<std::string> parse_env_file(std::string_view content, const EnvLookup& lookup) {
  std::vector<std::string> entries;
  auto lines = split_all(content, '\n');
  if (lines.back().empty()) lines.pop_back();
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    line = trim_start(line);
    if (line.empty() || line.front() == '#') continue;
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      const std::string_view name = trim_end(line.substr(0, eq));
      validate_env_name(name);
      entries.push_back(fmt::format("{}={}", name, line.substr(eq + 1)));
    } else if (auto entry = lookup_name(trim_end(line), lookup)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

FileRef parse_file_ref(std::string_view value, std::string_view kind) {
  const auto fail = [&](std::string_view reason) {
    return Error::format("invalid {} reference {}: {}", kind, quoted(value), reason);
  };
  if (value.empty()) throw fail("empty");
  FileRef ref;
  if (value.find('=') == std::string_view::npos) {
    if (value.find(',') != std::string_view::npos)
      throw fail(fmt::format(
          "expected NAME or source=NAME[,target=FILE][,uid=UID][,gid=GID][,mode=0{:o}]", 0444));
    ref.source = ref.target = std::string(value);
    return ref;
  }
  for (std::string_view item : split_all(value, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      throw fail(fmt::format("expected KEY=VALUE, got {}", quoted(item)));
    const std::string_view key_text = item.substr(0, eq);
    const std::string key = ascii_lower(key_text);
    const std::string_view v = item.substr(eq + 1);
    if (key == "source" || key == "src") {
      ref.source = std::string(v);
    } else if (key == "target") {
      ref.target = std::string(v);
    } else if (key == "uid") {
      ref.uid = std::string(v);
    } else if (key == "gid") {
      ref.gid = std::string(v);
    } else if (key == "mode") {
      std::string_view digits = v;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint32_t mode = 0;
      bool valid = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '7' || __builtin_mul_overflow(mode, 8u, &mode) ||
            __builtin_add_overflow(mode, static_cast<std::uint32_t>(c - '0'), &mode)) {
          valid = false;
          break;
        }
      }
      if (!valid)
        throw fail(
            fmt::format("invalid mode {}: expected an octal file mode such as 0444", quoted(v)));
      if (mode >= 010000)
        throw fail(fmt::format("invalid mode {}: at most 7777 (octal)", quoted(v)));
      ref.mode = mode;
    } else {
      throw fail(fmt::format("unknown option {}", quoted(key_text)));
    }
  }
  if (ref.source.empty()) throw fail(fmt::format("no {} name given (source=NAME)", kind));
  if (ref.target.empty()) ref.target = ref.source;
  return ref;
}

FileRef parse_secret_ref(std::string_view value) { return parse_file_ref(value, "secret"); }
FileRef parse_config_ref(std::string_view value) { return parse_file_ref(value, "config"); }

std::string ImageRef::canonical() const {
  return fmt::format("{}{}{}", name, by_digest ? "@" : ":", reference);
}

ImageRef parse_image_ref(std::string_view text) {
  if (text.empty()) throw Error("invalid image reference: empty");
  const auto invalid = [&] { return Error::format("invalid image reference {}", quoted(text)); };
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    ImageRef ref{std::string(text.substr(0, at)), std::string(text.substr(at + 1)), true};
    if (ref.name.empty() || ref.reference.empty()) throw invalid();
    return ref;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(colon + 1).find('/') != std::string_view::npos)
    return {std::string(text), "latest", false};
  ImageRef ref{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), false};
  if (ref.name.empty() || ref.reference.empty()) throw invalid();
  return ref;
}

}  // namespace vorn::cli
