/*
 * Turns Vornfile text into a list of stages, one line at a time, stopping at the first fault.
 * Vornfile::parse hands the text to a fresh Parser: run cuts, trims and numbers the lines, line
 * picks the verb, and from, copy and copy_from handle the verbs with more grammar. The stages
 * collected so far are the only state carried between lines. Each instruction edits the last
 * stage, so a FROM has to come first, and RUN and COPY capture the WORKDIR reached at that point.
 * The helpers return bare reasons, and run alone attaches the line number.
 */
#include "vorn-build/vornfile.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "vorn-base/assert.hpp"
#include "vorn-base/codec/json.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::build {

namespace {

// Ends the unknown-verb message. It is kept by hand, so a verb added to the chain in Parser::line
// has to be added here as well.
constexpr std::string_view kVerbList =
    "(FROM, PKG, COPY, RUN, ENV, LABEL, WORKDIR, EXPOSE, ENTRYPOINT, CMD)";

// Splits on runs of Unicode white space, dropping empty words.
std::vector<std::string> vornfile_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // decode_utf8 moves pos past the character, so the start is kept to copy the original bytes
    // into the word instead of encoding them again.
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    if (is_whitespace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  // The last word has no white space after it to trigger the push inside the loop.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Changes only the bytes a to z. The bytes of multi-byte UTF-8 characters lie above that range and
// pass through, and the locale plays no part.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when a whole component is "..": "a/../b" matches, while "..a" and "a..b" do not.
bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// "+7" or "7" that fits 64 bits: a stage index.
std::optional<std::size_t> stage_index_text(std::string_view value) {
  // One plus sign is dropped; a second one, as in "++0", then fails the digit test.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Digits too large for 64 bits give nothing here, so copy_from goes on to treat the text as a
  // stage name.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Good for one run, because run moves the collected stages out of it.
class Parser {
 public:
  tl::expected<Vornfile, VornfileError> run(std::string_view text);

 private:
  // Each returns the reason of a fault, or nothing.
  std::optional<std::string> line(std::string_view trimmed);
  std::optional<std::string> from(std::string_view args);
  std::optional<std::string> copy(Stage& stage, std::string_view args);
  std::optional<std::string> copy_from(std::string_view value, std::optional<std::size_t>& from);

  Vornfile file_;
};

tl::expected<Vornfile, VornfileError> Parser::run(std::string_view text) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++number;
    start = end + 1;
    const std::string_view trimmed = trim_whitespace(raw);
    // The "#" is looked for after trimming, so an indented comment is skipped too. A "#" further
    // along a line stays part of its arguments.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (auto reason = line(trimmed)) return tl::unexpected(VornfileError(number, *reason));
  }
  // Reached without stages only when the text holds nothing but blank lines and comments, since
  // another verb ahead of FROM has already failed. There is no line to blame, hence 0.
  if (file_.stages.empty()) {
    return tl::unexpected(VornfileError(0, "no FROM line — a base image is mandatory"));
  }
  return std::move(file_);
}

std::optional<std::string> Parser::line(std::string_view trimmed) {
  std::size_t pos = 0;
  std::size_t verb_end = std::string_view::npos;
  while (pos < trimmed.size()) {
    const std::size_t at = pos;
    if (is_whitespace(decode_utf8(trimmed, pos))) {
      // The verb ends before the white space, while pos already stands behind it. White space can
      // take several bytes, so the arguments start at pos and not at verb_end + 1.
      verb_end = at;
      break;
    }
  }
  // The text was trimmed, so a verb standing alone, such as "RUN", contains no white space and
  // ends up here.
  if (verb_end == std::string_view::npos) return "expected `<VERB> <args>`";
  const std::string verb = ascii_upper(trimmed.substr(0, verb_end));
  const std::string_view args = trim_whitespace(trimmed.substr(pos));
  if (verb == "FROM") return from(args);
  if (file_.stages.empty()) return "a stage starts with FROM";
  // The reference holds for the rest of the function because only FROM, which has returned by now,
  // grows the vector.
  Stage& stage = file_.stages.back();
  if (verb == "PKG") {
    // Successive PKG lines add to one list, in order and with duplicates kept.
    for (auto& w : vornfile_words(args)) stage.packages.push_back(std::move(w));
  } else if (verb == "RUN") {
    // Shell text may begin with "[" (the test command); a JSON array of texts is the exec form.
    if (args.starts_with('[') && parse_exec_form(args)) {
      return "RUN takes shell text; the exec form (a JSON array) is not accepted";
    }
    stage.steps.push_back(Step{Step::Run{std::string(args), stage.workdir}});
  } else if (verb == "WORKDIR") {
    // Replaces the earlier value as written; a relative path is not joined to it. Steps already
    // added keep the value they captured.
    stage.workdir = std::string(args);
  } else if (verb == "ENV" || verb == "LABEL") {
    // Only the first "=" splits, so "A=1 B=2" is the key "A" with the value "1 B=2". A repeated
    // key takes the later value.
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) return fmt::format("{} wants KEY=value", verb);
    auto& map = verb == "ENV" ? stage.env : stage.labels;
    map[std::string(args.substr(0, eq))] = std::string(args.substr(eq + 1));
  } else if (verb == "EXPOSE") {
    if (args.find('/') == std::string_view::npos) {
      return "EXPOSE wants <port>/<proto>, like 80/tcp";
    }
    // The argument is stored as one entry and not split at spaces: "80/tcp 443/tcp" gives a single
    // element.
    stage.expose.emplace_back(args);
  } else if (verb == "CMD" || verb == "ENTRYPOINT") {
    // A later line replaces an earlier one, and "[]" stores an empty list, which differs from the
    // absent value of a stage without the verb.
    auto list = parse_exec_form(args);
    if (!list) return fmt::format("{} takes a JSON array (exec form): {}", verb, list.error());
    (verb == "CMD" ? stage.cmd : stage.entrypoint) = std::move(*list);
  } else if (verb == "COPY") {
    return copy(stage, args);
  } else {
    return fmt::format("unknown verb {} {}", vorn::quoted(verb), kVerbList);
  }
  return std::nullopt;
}

std::optional<std::string> Parser::from(std::string_view args) {
  const auto words = vornfile_words(args);
  Stage stage;
  if (words.size() == 1) {
    stage.image = words[0];
  } else if (words.size() == 3 && ascii_upper(words[1]) == "AS") {
    stage.image = words[0];
    std::string name = ascii_lower(words[2]);
    // Names are compared and stored in lower case, so "AS x" followed by "AS X" is a duplicate.
    // The new stage is pushed only after this check, so it never meets itself.
    for (const auto& earlier : file_.stages) {
      if (earlier.name == name) return fmt::format("duplicate stage name {}", vorn::quoted(name));
    }
    stage.name = std::move(name);
  } else {
    return "FROM wants `<image> [AS <name>]`";
  }
  file_.stages.push_back(std::move(stage));
  return std::nullopt;
}

std::optional<std::string> Parser::copy_from(std::string_view value,
                                             std::optional<std::size_t>& from) {
  // The current stage is the last one; only those before it can be copied from.
  const std::size_t earlier = file_.stages.size() - 1;
  // A value that reads as an index is settled here, before names are looked at, so a stage named
  // "1" is not found by that name.
  if (const auto index = stage_index_text(value)) {
    if (*index >= earlier) return fmt::format("COPY --from={}: no such stage", value);
    from = *index;
    return std::nullopt;
  }
  const std::string name = ascii_lower(value);
  for (std::size_t i = 0; i < earlier && !value.empty(); ++i) {
    // An unnamed stage holds no value and compares unequal to every string.
    if (file_.stages[i].name == name) {
      from = i;
      return std::nullopt;
    }
  }
  // Tested after the names, so a stage whose own name contains "/" or ":" can still be found.
  if (value.find_first_of("/:") != std::string_view::npos) {
    return fmt::format(
        "COPY --from={}: copying out of an image is not supported; name or index an earlier "
        "stage instead",
        value);
  }
  return fmt::format("COPY --from={}: no such stage", value);
}

std::optional<std::string> Parser::copy(Stage& stage, std::string_view args) {
  auto words = vornfile_words(args);
  std::size_t first = 0;
  std::optional<std::size_t> from;
  bool from_seen = false;
  // Flags count only ahead of the first plain word; a later word starting with "--" is taken as a
  // path.
  for (; first < words.size() && words[first].starts_with("--"); ++first) {
    const std::string_view flag = std::string_view(words[first]).substr(2);
    if (!flag.starts_with("from=")) {
      return fmt::format("COPY: unknown flag --{} (only --from is supported)", flag);
    }
    if (from_seen) return "COPY: --from given twice";
    from_seen = true;
    if (auto reason = copy_from(flag.substr(5), from)) return reason;
  }
  // first is at most words.size(), so the subtraction cannot wrap. One source and the destination
  // are the least that must remain.
  if (words.size() - first < 2) return "COPY wants <src> [src ...] <dst>";
  Step::Copy step;
  step.from = from;
  for (std::size_t i = first; i + 1 < words.size(); ++i) {
    const std::string& source = words[i];
    if (has_dotdot_component(source)) {
      return fmt::format("COPY source {} must stay inside {}", vorn::quoted(source),
                         from ? "the source stage" : "the build context");
    }
    // Context sources have to be relative and stage sources absolute; both kinds are stored as
    // written.
    const bool absolute = source.starts_with('/');
    if (!from && absolute) {
      return fmt::format("COPY source {} must stay inside the build context", vorn::quoted(source));
    }
    if (from && !absolute) {
      return fmt::format("COPY --from source {} must be absolute inside the stage",
                         vorn::quoted(source));
    }
    step.sources.push_back(source);
  }
  // Resolved now, against the WORKDIR of this moment, so a later WORKDIR line does not move the
  // destination.
  auto dest = Step::resolve_dest(words.back(), stage.workdir);
  if (!dest) return dest.error();
  step.dest = std::move(*dest);
  stage.steps.push_back(Step{std::move(step)});
  return std::nullopt;
}

}  // namespace

// Works on the text alone and never looks at a file system. With workdir "/app", the word "conf/"
// is joined to "/app/conf/", rebuilt as "/app/conf" and given its "/" back.
tl::expected<std::string, std::string> Step::resolve_dest(
    std::string_view word, const std::optional<std::string>& workdir) {
  std::string joined;
  if (word.starts_with('/')) {
    joined = word;
  } else {
    joined = workdir ? *workdir : std::string("/");
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += word;
  }
  // A relative workdir leaves the result relative: "app" and "x" give "app/x".
  std::string out = joined.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part = std::string_view(joined).substr(start, end - start);
    start = end + 1;
    // Empty parts come from doubled, leading or trailing slashes, so "/etc//x" becomes "/etc/x".
    if (part.empty() || part == ".") continue;
    // Refused and not resolved, so even "/a/../b", which would stay inside the image, fails.
    if (part == "..")
      return tl::unexpected(fmt::format("destination {} escapes the image", joined));
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += part;
  }
  const std::string text = to_valid_utf8(joined);
  const bool dir = text.ends_with('/') || (text.size() > 1 && text.ends_with("/."));
  if (dir && !out.ends_with('/')) out += '/';
  return out;
}

bool Stage::is_scratch() const noexcept {
  // The length test comes first, so only a seven-byte name is copied and lowered.
  return image.size() == 7 && ascii_lower(image) == "scratch";
}

// The base class is built before the members, so the message reads reason before it is moved into
// reason_.
VornfileError::VornfileError(std::size_t line, std::string reason)
    : Error(fmt::format("Vornfile line {}: {}", line, reason)),
      line_(line),
      reason_(std::move(reason)) {}

std::string VornfileError::debug() const {
  return fmt::format("VornfileError {{ line: {}, reason: {} }}", line_, vorn::quoted(reason_));
}

tl::expected<Vornfile, VornfileError> Vornfile::parse(std::string_view text) {
  return Parser().run(text);
}

const Stage& Vornfile::last_stage() const {
  // A successful parse has at least one stage; the check catches values built by hand.
  VORN_ASSERT(!stages.empty(), "parse requires a FROM");
  return stages.back();
}

// Also serves RUN as a test: "[ -f x ] && echo y" fails to parse here and is therefore accepted as
// shell text.
tl::expected<std::vector<std::string>, std::string> parse_exec_form(std::string_view text) {
  nlohmann::json doc;
  try {
    json::JsonReader reader(text);
    doc = reader.read_any();
    reader.finish();
  } catch (const json::JsonError& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (!doc.is_array()) return tl::unexpected(std::string("not an array"));
  std::vector<std::string> out;
  for (const auto& item : doc) {
    // One item of another type fails the whole list; an empty array gives an empty list.
    if (!item.is_string()) return tl::unexpected(std::string("array items must be strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vorn::build
