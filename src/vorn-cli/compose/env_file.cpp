/*
 * Reads the text of an env file in one pass and returns the entries it accepts beside the lines it
 * refuses. The reader keeps a byte position and a line count. Each round takes one entry, blank
 * line or comment, and a value that opens with a quote goes to a second method that may run over
 * several lines. A refusal is recorded and reading goes on behind it, so one call can report
 * several.
 */
#include "vorn-cli/compose/env_file.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::cli::compose::plan {
namespace {

bool env_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view env_trim_end(std::string_view text) {
  while (!text.empty() && (env_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool env_starts_reference(std::string_view text, std::size_t dollar) {
  // A `$` that is the last byte has nothing to refer to and stays an ordinary character.
  if (dollar + 1 >= text.size()) return false;
  const char c = text[dollar + 1];
  // `$HOME` and `${HOME}` count as references, while `costs $5` keeps its dollar sign.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '{';
}

bool env_has_reference(std::string_view value) {
  for (std::size_t i = value.find('$'); i != std::string_view::npos; i = value.find('$', i + 1)) {
    if (env_starts_reference(value, i)) return true;
  }
  return false;
}

constexpr std::string_view kReference =
    "a variable reference is not expanded here: write the value, or put it in single quotes for "
    "a literal `$`";

// Reads one file from its start; `at` is the byte the next entry begins at.
class EnvFileReader {
 public:
  explicit EnvFileReader(std::string_view text) : text_(text) {
    // Left in place, the three bytes of the byte order mark would become part of the first name.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  EnvFileText run() {
    while (at_ < text_.size()) entry();
    // The result is moved out, so a reader serves for one run.
    return std::move(out_);
  }

 private:
  // One entry, or a blank or comment line, up to and with the line feed that ends it.
  void entry() {
    // Kept aside because `line_` moves on before a refusal is recorded, and the refusal must name
    // the line where the entry begins.
    const std::size_t line = line_;
    skip_blanks();
    if (at_end_of_line() || text_[at_] == '#') return next_line();
    // The blank after the word is required, so `export=1` sets a variable called `export`.
    if (text_.substr(at_).starts_with("export") && at_ + 6 < text_.size() &&
        env_blank(text_[at_ + 6])) {
      at_ += 6;
      skip_blanks();
    }
    // Stopping at whichever comes first keeps a name alone on its line from reaching for the `=`
    // of a later line.
    const std::size_t eq = text_.find_first_of("=\n", at_);
    if (eq == std::string_view::npos || text_[eq] == '\n') {
      // A name alone takes the caller's value.
      std::string_view name = rest_of_line();
      if (const auto comment = name.find(" #"); comment != std::string_view::npos) {
        name = name.substr(0, comment);
      }
      name = env_trim_end(name);
      next_line();
      if (!is_name(name))
        return refuse(line, fmt::format("{} is not a variable name", vorn::quoted(name)));
      out_.entries.push_back({std::string(name), std::nullopt});
      return;
    }
    const std::string_view name = env_trim_end(text_.substr(at_, eq - at_));
    at_ = eq + 1;
    if (!is_name(name)) {
      // Moving on first lets the run loop resume at the next line instead of reading the refused
      // value as another entry.
      next_line();
      return refuse(line, fmt::format("{} is not a variable name", vorn::quoted(name)));
    }
    skip_blanks();
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) {
      return quoted_value(line, std::string(name));
    }
    std::string_view value = rest_of_line();
    next_line();
    // The `#` needs a space before it: `a#b` stays whole, `a #b` becomes `a`.
    if (const auto comment = value.find(" #"); comment != std::string_view::npos) {
      value = value.substr(0, comment);
    }
    value = env_trim_end(value);
    // Checked after the comment is cut off, so a `$NAME` inside the comment does not refuse the
    // line.
    if (env_has_reference(value)) return refuse(line, kReference);
    out_.entries.push_back({std::string(name), std::string(value)});
  }

  void quoted_value(std::size_t line, std::string name) {
    const char quote = text_[at_++];
    const bool doubled = quote == '"';
    std::string value;
    bool reference = false;
    while (true) {
      // An unclosed quote has taken the rest of the file by now. `at_` is at the end, so the run
      // loop stops after this one refusal.
      if (at_ >= text_.size()) {
        return refuse(line, fmt::format("the {} quote opened here is never closed",
                                        doubled ? "double" : "single"));
      }
      const char c = text_[at_];
      if (c == quote) {
        ++at_;
        break;
      }
      if (c == '\\' && at_ + 1 < text_.size()) {
        // Both bytes are taken together, so the quote in `\"` does not close the value. Without an
        // escape the backslash is kept and the next byte is judged by itself, which is why `"\$A"`
        // still counts as a reference.
        if (const auto escaped = escape(text_[at_ + 1], doubled)) {
          value += *escaped;
          at_ += 2;
          continue;
        }
      }
      // Only noted here: the value is read on to its closing quote so that the next entry starts
      // in the right place.
      if (c == '$' && doubled && env_starts_reference(text_, at_)) reference = true;
      if (c == '\n') ++line_;
      value += c;
      ++at_;
    }
    skip_blanks();
    const bool clean = at_end_of_line() || text_[at_] == '#';
    const std::string after(env_trim_end(rest_of_line()));
    next_line();
    // Tested before the reference, so one entry yields at most one refusal.
    if (!clean) {
      return refuse(line, fmt::format("{} follows the closing quote: only a comment may",
                                      vorn::quoted(after)));
    }
    if (reference) return refuse(line, kReference);
    out_.entries.push_back({std::move(name), std::move(value)});
  }

  // What a backslash and `c` stand for inside the quotes, or none when both stay as written.
  static std::optional<char> escape(char c, bool doubled) {
    if (c == (doubled ? '"' : '\'')) return c;
    if (!doubled) return std::nullopt;
    switch (c) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case '\\':
        return '\\';
      default:
        return std::nullopt;
    }
  }

  static bool is_name(std::string_view name) {
    // Whatever holds no blank or carriage return passes, so `a-b` and `1x` are names too.
    return !name.empty() && name.find_first_of(" \t\r") == std::string_view::npos;
  }

  void refuse(std::size_t line, std::string_view reason) {
    out_.refused.push_back({line, std::string(reason)});
  }

  void skip_blanks() {
    while (at_ < text_.size() && env_blank(text_[at_])) ++at_;
  }
  bool at_end_of_line() const {
    return at_ >= text_.size() || text_[at_] == '\n' || text_.substr(at_).starts_with("\r\n");
  }
  // The rest of the current line, without its line feed and a carriage return before it.
  std::string_view rest_of_line() const {
    // On a last line without a line feed the count wraps to a huge number, which `substr` cuts to
    // what is left.
    std::string_view rest = text_.substr(at_, text_.find('\n', at_) - at_);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    return rest;
  }
  void next_line() {
    const std::size_t feed = text_.find('\n', at_);
    at_ = feed == std::string_view::npos ? text_.size() : feed + 1;
    ++line_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  EnvFileText out_;
};

}  // namespace

EnvFileText read_env_file(std::string_view text) { return EnvFileReader(text).run(); }

}  // namespace vorn::cli::compose::plan
