// setkey: the kernel's SAD and SPD as state only. Linux here has no ESP with rfc4106 in the form
// the daemon writes, so nothing reaches the kernel: -c applies the four statement forms the
// daemon writes to ipsec.json, and -D and -DP print dumps in FreeBSD's layout.
#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>

#include "net.hpp"
#include "tools.hpp"

namespace hostsim {

namespace {

std::string setkey_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::optional<std::uint32_t> setkey_spi(const std::string& text) {
  std::uint32_t value = 0;
  const bool hex = text.starts_with("0x");
  const char* begin = text.data() + (hex ? 2 : 0);
  const auto [p, ec] = std::from_chars(begin, text.data() + text.size(), value, hex ? 16 : 10);
  if (ec != std::errc() || p != text.data() + text.size() || begin == p) return std::nullopt;
  return value;
}

bool same_sa(const Json& sa, const std::string& src, const std::string& dst, std::uint32_t spi) {
  return sa.value("src", "") == src && sa.value("dst", "") == dst && sa.value("spi", 0u) == spi;
}

bool same_sp(const Json& sp, const Json& key) {
  for (const char* field : {"src", "src_port", "dst", "dst_port", "proto", "dir"}) {
    if (sp.value(field, "") != key.value(field, "")) return false;
  }
  return true;
}

// One statement applied to the state, or the reason it was refused (FreeBSD's texts).
std::optional<std::string> setkey_statement(Json& state, const std::string& line) {
  static const std::regex add_sa(
      R"(^add (\S+) (\S+) esp (\S+) -m transport -E aes-gcm-16 (0x[0-9a-fA-F]{40}) ;$)");
  static const std::regex delete_sa(R"(^delete (\S+) (\S+) esp (\S+) ;$)");
  static const std::regex sp(
      R"(^(spdadd|spddelete) ([0-9.]+)\[(any|\d+)\] ([0-9.]+)\[(any|\d+)\] (\S+) -P (in|out)( ipsec esp/transport/([0-9.]+)-([0-9.]+)/require)? ;$)");
  std::smatch m;
  Json& sad = state["sad"];
  Json& spd = state["spd"];
  if (std::regex_match(line, m, add_sa) || std::regex_match(line, m, delete_sa)) {
    const auto spi = setkey_spi(m[3]);
    if (!spi) return "syntax error";
    const bool add = line.starts_with("add ");
    const auto it = std::find_if(sad.begin(), sad.end(),
                                 [&](const Json& sa) { return same_sa(sa, m[1], m[2], *spi); });
    if (add) {
      if (it != sad.end()) return "File exists";
      sad.push_back(Json{{"src", m[1]}, {"dst", m[2]}, {"spi", *spi}, {"key", m[4]}});
    } else {
      if (it == sad.end()) return "No such file or directory";
      sad.erase(it);
    }
    return std::nullopt;
  }
  if (std::regex_match(line, m, sp)) {
    const bool add = m[1] == "spdadd";
    // spdadd needs the action; spddelete takes none.
    if (add != m[8].matched) return "syntax error";
    const Json key{{"src", m[2]},      {"src_port", m[3]}, {"dst", m[4]},
                   {"dst_port", m[5]}, {"proto", m[6]},    {"dir", m[7]}};
    const auto it =
        std::find_if(spd.begin(), spd.end(), [&](const Json& p) { return same_sp(p, key); });
    if (add) {
      if (it != spd.end()) return "File exists";
      spd.push_back(key);
    } else {
      if (it == spd.end()) return "No such file or directory";
      spd.erase(it);
    }
    return std::nullopt;
  }
  return "syntax error";
}

std::string setkey_key_groups(const std::string& key) {
  // "0x" and 40 digits, shown as setkey does: groups of eight.
  std::string out;
  for (std::size_t i = 2; i < key.size(); i += 8) {
    out += (out.empty() ? "" : " ") + key.substr(i, 8);
  }
  return out;
}

Outcome setkey_dump_sad(const Json& state) {
  const Json sad = state.value("sad", Json::array());
  if (sad.empty()) return ok("No SAD entries.\n");
  std::string out;
  for (const auto& sa : sad) {
    const auto spi = sa.value("spi", 0u);
    out += fmt::format(
        "{} {}\n\tesp mode=transport spi={}(0x{:08x}) reqid=0(0x00000000)\n\tE: aes-gcm-16  {}\n"
        "\tseq=0x00000000 replay=0 flags=0x00000000 state=mature \n"
        "\tcreated: Jan  1 00:00:00 2026\tcurrent: Jan  1 00:00:00 2026\n"
        "\tdiff: 0(s)\thard: 0(s)\tsoft: 0(s)\n"
        "\tlast:                     \thard: 0(s)\tsoft: 0(s)\n"
        "\tcurrent: 0(bytes)\thard: 0(bytes)\tsoft: 0(bytes)\n"
        "\tallocated: 0\thard: 0\tsoft: 0\n\tsadb_seq=0 pid=0 refcnt=1\n",
        sa.value("src", ""), sa.value("dst", ""), spi, spi, setkey_key_groups(sa.value("key", "")));
  }
  return ok(out);
}

Outcome setkey_dump_spd(const Json& state) {
  const Json spd = state.value("spd", Json::array());
  if (spd.empty()) return ok("No SPD entries.\n");
  std::string out;
  std::size_t id = 1;
  for (const auto& p : spd) {
    out += fmt::format(
        "{}[{}] {}[{}] {}\n\t{} ipsec\n\tesp/transport/{}-{}/require\n\tspid={} seq=0 pid=0 "
        "scope=global \n\trefcnt=1\n",
        p.value("src", ""), p.value("src_port", ""), p.value("dst", ""), p.value("dst_port", ""),
        p.value("proto", ""), p.value("dir", ""), p.value("src", ""), p.value("dst", ""), id++);
  }
  return ok(out);
}

}  // namespace

Outcome run_setkey(const std::filesystem::path& root, const std::vector<std::string>& args) {
  const Json empty{{"sad", Json::array()}, {"spd", Json::array()}};
  if (args.size() == 1 && (args[0] == "-D" || args[0] == "-DP")) {
    StateLock lock(root);
    const Json state = read_state(root, "ipsec", empty);
    return args[0] == "-D" ? setkey_dump_sad(state) : setkey_dump_spd(state);
  }
  if (args.size() != 1 || args[0] != "-c") return unsupported("setkey", args);
  const std::string script = setkey_stdin();
  StateLock lock(root);
  Json state = read_state(root, "ipsec", empty);
  std::istringstream lines(script);
  std::string line;
  std::optional<Outcome> refused;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    if (const auto reason = setkey_statement(state, line.substr(first, last - first + 1))) {
      // Statements before the refused one stay applied, as the kernel has them already.
      refused = fail(1, fmt::format("line {}: {}\n", number, *reason));
      break;
    }
  }
  write_state(root, "ipsec", state);
  if (auto failed = net::mirror_guard_again(root)) return *failed;
  return refused ? *refused : ok();
}

}  // namespace hostsim
