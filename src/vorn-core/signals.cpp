/*
 * Translates signal texts to numbers and back through one table, searched from the front both
 * ways. Row order therefore matters where two names share a number: ABRT and IOT both give 6, but
 * 6 gives SIGABRT.
 */
#include "vorn-core/signals.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "vorn-base/text/text.hpp"

namespace vorn::core {

namespace {

// FreeBSD's signal numbers.
constexpr std::array<std::pair<std::string_view, int>, 32> kSignals = {{
    {"HUP", 1},   {"INT", 2},   {"QUIT", 3},    {"ILL", 4},   {"TRAP", 5},   {"ABRT", 6},
    {"IOT", 6},   {"EMT", 7},   {"FPE", 8},     {"KILL", 9},  {"BUS", 10},   {"SEGV", 11},
    {"SYS", 12},  {"PIPE", 13}, {"ALRM", 14},   {"TERM", 15}, {"URG", 16},   {"STOP", 17},
    {"TSTP", 18}, {"CONT", 19}, {"CHLD", 20},   {"TTIN", 21}, {"TTOU", 22},  {"IO", 23},
    {"XCPU", 24}, {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27}, {"WINCH", 28}, {"INFO", 29},
    {"USR1", 30}, {"USR2", 31},
}};

}  // namespace

std::optional<int> signal_number(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() >= '0' && trimmed.front() <= '9') {
    int value = 0;
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // Parsing stops at the first non-digit, so "9x" ends early and is refused; a number too large
    // for int sets the error.
    if (error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    // Numbers in range need no table row: "64" gives 64.
    if (value < 1 || value > 127) return std::nullopt;
    return value;
  }
  std::string name;
  for (const char c : trimmed)
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // Runs after upper-casing, so "sigusr1" becomes USR1 and gives 30. Bare "SIG" leaves an empty
  // name, which matches no row.
  if (name.starts_with("SIG")) name.erase(0, 3);
  for (const auto& [signal, number] : kSignals) {
    if (signal == name) return number;
  }
  return std::nullopt;
}

std::string signal_name(int number) {
  for (const auto& [signal, value] : kSignals) {
    if (value == number) return "SIG" + std::string(signal);
  }
  return std::to_string(number);
}

}  // namespace vorn::core
