/*
 * Turns one parsed compose service into the container part of its task template, with
 * `container_spec` calling the other functions key by key. A mistake that spoils a whole value is
 * thrown as a refusal and meets the `refusals.check` around that key or list item, while a smaller
 * one is added to the shared `Notes` and reading goes on, so one run can report several.
 * Environment files are read before the `environment:` key, because a later setting of a name
 * replaces the earlier one. The template check comes last, since it reads the finished hostname,
 * environment and mounts. A spec returned alongside recorded refusals can lack the parts that were
 * refused.
 */
#include "vorn-cli/compose/container.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/text/text.hpp"
#include "vorn-cli/compose/env_file.hpp"
#include "vorn-core/templates.hpp"

namespace vorn::cli::compose::plan {
namespace {

// Name-value pairs that keep the position of a name's first setting.
class EnvList {
 public:
  // Overwrites in place when the name is known and appends otherwise: A=1, B=2 and then A=3 give
  // A=3, B=2. The search is linear, which keeps the order without a second index. Callers
  // therefore decide precedence purely by the order in which they call this.
  void set(std::string name, std::string value) {
    for (auto& [n, v] : pairs_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    pairs_.emplace_back(std::move(name), std::move(value));
  }
  // Joins each pair as NAME=value. Names are unique here because `set` never appends a known one,
  // so the result holds at most one entry per name.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    out.reserve(pairs_.size());
    for (const auto& [n, v] : pairs_) out.push_back(fmt::format("{}={}", n, v));
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The entries of one env_file, each line it cannot read as compose does refused with its number.
void read_env_entries(const PlanInput& input, std::string_view env_path,
                      const std::filesystem::path& file, const std::string& text, EnvList& env,
                      Notes& notes) {
  const EnvFileText read = read_env_file(text);
  for (const EnvFileRefusal& r : read.refused) {
    notes.refusals.add(refuse(input.file, env_path,
                              fmt::format("{} line {}: {}", file.string(), r.line, r.reason)));
  }
  // An entry with a value is set as written. A bare name takes its value from the client's
  // environment, and when it has none there the list is left untouched, so a value from an earlier
  // file survives.
  for (const EnvFileEntry& entry : read.entries) {
    if (entry.value) {
      env.set(entry.name, *entry.value);
    } else if (auto found = input.env(entry.name)) {
      env.set(entry.name, std::move(*found));
    }
  }
}

// Reads the files in the order given, so a name set in two of them ends with the later file's
// value. No problem with one file stops the loop: each is recorded and the next file is still
// read, which lets the user see them together.
void read_env_files(const PlanInput& input, std::string_view path, const EnvFiles& files,
                    EnvList& env, Notes& notes) {
  const std::string env_path = child(path, "env_file");
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    const EnvFile& given = files.files[i];
    // Unknown keys of the entry are refused before its path is looked at, so an entry that also
    // lacks `path:` gets both refusals.
    refuse_rest(notes.refusals, input.file, fmt::format("{}[{}]", env_path, i), given.rest,
                rows::env_file);
    if (!given.path) {
      notes.refusals.add(
          refuse(input.file, fmt::format("{}[{}]", env_path, i), "no `path:` naming the file"));
      continue;
    }
    const std::filesystem::path name(*given.path);
    // A relative name is resolved against the project directory and not the process's working
    // directory; the joined path is also what the refusals print.
    const std::filesystem::path joined = name.is_absolute() ? name : input.project_dir / name;
    std::string text;
    try {
      text = input.read_file(joined);
    } catch (const std::exception& e) {
      // `required: false` is compose's way of saying a missing file is no error.
      if (given.required.value_or(true)) {
        notes.refusals.add(refuse(input.file, env_path,
                                  fmt::format("cannot read {}: {}", joined.string(), e.what())));
      }
      continue;
    }
    read_env_entries(input, env_path, joined, text, env, notes);
  }
}

// Builds the list in two passes over one `EnvList`: the env files first, then `environment:`,
// whose values replace those of the files while keeping the file's position. It records problems
// in `notes` and throws no refusal of its own, which is why `container_spec` calls it outside
// `refusals.check`.
std::vector<std::string> container_env(const PlanInput& input, std::string_view path,
                                       const Service& service, Notes& notes) {
  EnvList env;
  if (service.env_file) read_env_files(input, path, *service.env_file, env, notes);
  std::vector<std::string> unset;
  if (service.environment) {
    for (const auto& [name, value] : service.environment->pairs) {
      if (value) {
        // A pair with a value wins over the client's environment; the environment is asked only
        // for a name written without one. An empty text still counts as a value, since the test is
        // whether one is present.
        env.set(name, *value);
      } else if (auto found = input.env(name)) {
        env.set(name, std::move(*found));
      } else {
        unset.push_back(name);
      }
    }
  }
  // The names are gathered first so that one warning covers them all, worded for one or several.
  // It is given only when the input names a dot-env file, because its text explains why that file
  // did not supply the values.
  if (input.dot_env && !unset.empty()) {
    const bool one = unset.size() == 1;
    notes.warnings.push_back(fmt::format(
        "{}: {} {} not set in this environment and {} left out: {} is read only for "
        "COMPOSE_PROJECT_NAME, so set {} before running vorn or write {} in the file",
        child(path, "environment"), fmt::join(unset, ", "), one ? "is" : "are", one ? "is" : "are",
        *input.dot_env, one ? "it" : "them", one ? "its value" : "their values"));
  }
  return env.entries();
}

// A long bind mount's `bind` options: a false `create_host_path` is what a bind always does.
void judge_bind_options(const PlanInput& input, std::string_view path, std::string_view source,
                        const nlohmann::json& options, Refusals& refusals) {
  const std::string at = child(path, "bind");
  // Nothing below can iterate keys of something that is not a mapping, so this is one refusal for
  // the whole `bind` value.
  if (!options.is_object()) {
    refusals.add(refuse(input.file, at, "a mapping of bind options is expected"));
    return;
  }
  // Each option is refused at its own path and the loop carries on, so two bad options give two
  // refusals. Keys starting with `x-` are extensions and are passed over.
  for (const auto& [key, value] : options.items()) {
    if (key.starts_with("x-")) continue;
    const std::string option = child(at, key);
    if (key == "create_host_path") {
      // The type is tested before `get<bool>`, which would throw a JSON error on any other type. A
      // text such as "false" therefore falls through to the refusal, as `true` does.
      if (value.is_boolean() && !value.get<bool>()) continue;
      refusals.add(refuse(input.file, option,
                          fmt::format("a missing bind source is never created: {} must exist on "
                                      "every node the service may run on (then drop "
                                      "`create_host_path`)",
                                      source)));
    } else if (key == "propagation") {
      refusals.add(refuse(input.file, option, "mount propagation has no FreeBSD equivalent"));
    } else if (key == "selinux") {
      refusals.add(refuse(input.file, option,
                          "SELinux relabelling has no FreeBSD equivalent: a jail reaches the "
                          "source as it is, so remove `selinux:`"));
    } else {
      refusals.add(refuse(input.file, option,
                          "not supported by vorn compose; supported keys are create_host_path"));
    }
  }
}

// The refusal of a short mount whose options ask for an SELinux relabel (`z` shared, `Z`
// private), naming what to write instead; none when they do not.
std::optional<std::string> relabel_refusal(std::string_view text) {
  // Only the form source:target:options has exactly two colons. Any other count carries no options
  // to judge here and is left to `parse_volume`.
  if (std::count(text.begin(), text.end(), ':') != 2) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  std::vector<std::string_view> kept;
  std::vector<std::string_view> relabels;
  const std::string_view options = text.substr(colon + 1);
  // The bound is `<=` so that an empty last option is seen too: with "z," the second round starts
  // at the size, reads an empty option and returns nothing. `find` gives npos for the last option,
  // which `min` turns into the size, and `begin` then moves past the end and stops the loop.
  for (std::size_t begin = 0; begin <= options.size();) {
    const std::size_t end = std::min(options.find(',', begin), options.size());
    const std::string_view option = options.substr(begin, end - begin);
    begin = end + 1;
    if (option == "z" || option == "Z") {
      relabels.push_back(option);
    } else if (option == "ro" || option == "rw") {
      kept.push_back(option);
    } else {
      // One option outside z, Z, ro and rw gives up on the relabel message altogether, so that
      // `parse_volume` judges the whole text.
      return std::nullopt;
    }
  }
  if (relabels.empty()) return std::nullopt;
  // Rebuilds the mount without its relabels. For "/srv/a:/data:ro,Z" the part before the last
  // colon is "/srv/a:/data" and `kept` is ro, so the advice is "/srv/a:/data:ro"; with Z alone no
  // trailing colon is written.
  std::string written(text.substr(0, colon));
  if (!kept.empty()) written += fmt::format(":{}", fmt::join(kept, ","));
  return fmt::format(
      "`{}` asks for an SELinux relabel of the source, and FreeBSD has no SELinux: a jail reaches "
      "the source as it is, so write {}",
      relabels.front(), vorn::quoted(written));
}

// Brings the short and the long form to the same four values (type, source, target, read-only),
// then checks and writes them once for both. What makes the mount unusable is thrown and drops
// this mount; unsupported extra keys are only recorded. Each warning is pushed after the last
// check that can refuse its kind, so a refused mount leaves none.
nlohmann::json container_mount(const PlanInput& input, const DeclaredNames& names,
                               std::string_view path, const VolumeMount& mount, Notes& notes) {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::string target;
  bool read_only = false;
  if (const auto* text = std::get_if<std::string>(&mount.value)) {
    // Must come before `parse_volume`, so that a relabel option gets the message that says what to
    // write instead.
    if (auto refusal = relabel_refusal(*text)) throw refuse(input.file, path, *refusal);
    VolumeSpec spec;
    try {
      spec = parse_volume(*text);
    } catch (const Error& e) {
      throw refuse(input.file, path, e.message());
    }
    source = spec.source;
    target = spec.target;
    read_only = spec.read_only;
  } else {
    const auto& long_form = std::get<VolumeMountLong>(mount.value);
    // A copy, because the mount is const and `bind` has to be taken out once judged; left in,
    // `refuse_rest` would be handed a key that was already dealt with.
    Rest rest = long_form.rest;
    // Bind options are judged one by one where the mount is a bind; elsewhere they are refused.
    if (const auto bind = rest.find("bind");
        bind != rest.end() && (!long_form.type || *long_form.type == "bind")) {
      judge_bind_options(input, path, long_form.source.value_or(""), bind->second, notes.refusals);
      rest.erase(bind);
    }
    refuse_rest(notes.refusals, input.file, path, rest, rows::mount);
    type = long_form.type;
    source = long_form.source;
    target = long_form.target.value_or(std::string());
    read_only = long_form.read_only.value_or(false);
  }
  if (target.empty()) {
    throw refuse(input.file, path, "no `target:`: the mount point inside the jail is required");
  }
  if (target.front() != '/') {
    throw refuse(input.file, path,
                 fmt::format("the mount point {} must be an absolute path", vorn::quoted(target)));
  }
  // From here an empty source counts as none, so `source: ""` is accepted for a tmpfs mount and
  // refused for a bind or a volume.
  if (source && source->empty()) source.reset();
  std::string kind;
  if (!type) {
    if (!source) {
      throw refuse(input.file, path,
                   "an anonymous volume has no name to reattach to on the next task: declare a "
                   "named volume under the top-level `volumes:` key");
    }
    // Without a type the source decides: a slash anywhere, or a leading dot or tilde, means a host
    // path, and anything else is a volume name. So "data" is a volume, while "./data" is a bind
    // and is then refused below as relative.
    const bool bind = source->find('/') != std::string::npos || source->starts_with('.') ||
                      source->starts_with('~');
    kind = bind ? "bind" : "volume";
  } else if (*type == "bind" || *type == "volume" || *type == "tmpfs") {
    kind = *type;
  } else {
    throw refuse(input.file, child(path, "type"),
                 fmt::format("{} is not a mount type: volume, bind or tmpfs", vorn::quoted(*type)));
  }
  nlohmann::json out = nlohmann::json::object();
  out["Type"] = kind;
  if (kind == "bind") {
    if (!source)
      throw refuse(input.file, path, "a bind mount needs a `source:` naming a host path");
    // Stricter than the guess above: a source such as "~/data" or "conf/app" is recognised as a
    // bind only to be told here why it cannot work on the nodes.
    if (!source->starts_with('/')) {
      throw refuse(
          input.file, path,
          fmt::format("the bind source {} is relative to the project directory, which is this "
                      "client's filesystem and not the nodes': give an absolute path that exists "
                      "on every node, or deliver the file as a config (`configs:`)",
                      vorn::quoted(*source)));
    }
    notes.warnings.push_back(fmt::format(
        "{}: {} must exist on every node the scheduler may place this service on; a task whose "
        "bind source is missing is rejected",
        path, *source));
    out["Source"] = *source;
  } else if (kind == "volume") {
    if (!source)
      throw refuse(input.file, path, "a volume mount needs a `source:` naming the volume");
    // The map leads from the key used in the compose file to the volume's cluster name. The mount
    // and the warning carry the cluster name, the refusal the key the user wrote.
    const auto it = names.volumes.find(*source);
    if (it == names.volumes.end()) {
      throw refuse(input.file, path,
                   fmt::format("undefined volume {}: declare it under the top-level `volumes:` key",
                               vorn::quoted(*source)));
    }
    notes.warnings.push_back(
        fmt::format("{}: volume {} is node-local: each node that runs a task of this service gets "
                    "its own dataset, and the data does not follow a rescheduled task",
                    path, vorn::quoted(it->second)));
    out["Source"] = it->second;
  } else if (source) {
    throw refuse(input.file, path, "a tmpfs mount has no source");
  }
  out["Target"] = target;
  // Written only when true, so a writable mount has no `ReadOnly` key at all.
  if (read_only) out["ReadOnly"] = true;
  return out;
}

// One secret or config reference: the FileTarget and the cluster name of its source.
std::pair<api::cluster::FileTarget, std::string> file_reference(
    const PlanInput& input, std::string_view list_path, std::size_t index, const FileRef& ref,
    std::string_view kind, const std::map<std::string, std::string>& declared, Refusals& refusals) {
  const std::string path = fmt::format("{}[{}]", list_path, index);
  // May throw for a long form without a source, which ends this reference before the lookup.
  auto [source, long_form] = file_ref(refusals, input.file, path, ref);
  const auto it = declared.find(source);
  // An undeclared name is refused at the list's path and not at the item's; the message itself
  // names the object.
  if (it == declared.end()) {
    throw refuse(input.file, list_path,
                 fmt::format("undefined {0} {1}: declare it under the top-level `{0}s:` key with "
                             "`external: true`",
                             kind, vorn::quoted(source)));
  }
  // The target gets the compose key as its default file name, while the cluster name travels
  // beside it as the second value.
  return {file_target(input.file, path, source, long_form), it->second};
}

// Each reference of `refs`, as ContainerSpec holds secrets (`SecretReference`) and configs.
template <class Reference>
std::vector<Reference> file_references(const PlanInput& input, std::string_view list_path,
                                       const std::vector<FileRef>& refs, std::string_view kind,
                                       const std::map<std::string, std::string>& declared,
                                       Refusals& refusals) {
  std::vector<Reference> out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // One `check` for each reference, so that a bad one is left out and the following ones are
    // still judged. Paths use `i`, the position in the compose file, and stay right even when
    // `out` is shorter.
    refusals.check([&] {
      auto [target, name] = file_reference(input, list_path, i, refs[i], kind, declared, refusals);
      // Filled by position, so this line depends on both reference types keeping the same member
      // order: target, the field left empty, name.
      out.push_back({std::move(target), "", std::move(name)});
    });
  }
  return out;
}

// The placeholders of the fields each task's node expands, judged as the daemon judges them when
// the service is created, so that `config` refuses what `up` would be refused.
void check_templates(const PlanInput& input, std::string_view path, const Service& service,
                     const api::cluster::ContainerSpec& spec, Refusals& refusals) {
  // Holds no task values: the expansion is run only to learn whether the placeholders are valid,
  // and its text is thrown away.
  const core::templates::Context unexpanded;
  const auto judge = [&](const std::string& at, std::string_view text, std::string_view field) {
    if (auto expanded = core::templates::expand(text, field, unexpanded); !expanded) {
      refusals.add(refuse(input.file, at, fmt::format("invalid template in {}", expanded.error())));
    }
  };
  judge(child(path, "hostname"), spec.hostname, "the hostname");
  for (const std::string& entry : spec.env) {
    // Cuts at the first equals sign, so A=b=c gives the name A even though the value has one too.
    const std::string name = entry.substr(0, entry.find('='));
    // The finished list no longer tells where an entry came from. A name that appears under
    // `environment:` is reported there, since that key overrides the files; any other must have
    // come from an env file.
    const bool written =
        service.environment &&
        std::any_of(service.environment->pairs.begin(), service.environment->pairs.end(),
                    [&](const auto& pair) { return pair.first == name; });
    judge(child(path, written ? "environment" : "env_file"), entry,
          fmt::format("the environment variable {}", name));
  }
  for (const nlohmann::json& mount : spec.mounts) {
    const auto source = mount.find("Source");
    // A tmpfs mount has no `Source`, so there is nothing to expand.
    if (source == mount.end()) continue;
    judge(child(path, "volumes"), source->get<std::string>(),
          fmt::format("the source of the mount at {}", mount.at("Target").get<std::string>()));
  }
}

}  // namespace

// Walks the text once, building `word` until unquoted white space ends it. Quoted and plain pieces
// that touch join into one word: a'b c'd gives "ab cd". Quotes and backslashes left open at the
// end are thrown as refusals, so a caller never gets a half-read command line.
std::vector<std::string> words(const PlanInput& input, std::string_view path,
                               const ScalarList& list) {
  if (!list.one_text) return list.items;
  const std::string& text = list.items.front();
  // Returned before any quote handling, so in a text without white space quotes and backslashes
  // stay as literal characters.
  if (!contains_whitespace(text)) return list.items;
  std::vector<std::string> out;
  std::string word;
  // Tells an empty quoted word from no word at all: a '' b gives three words, the middle one
  // empty, while two spaces in a row add nothing.
  bool started = false;
  const auto end_word = [&] {
    if (started) out.push_back(std::move(word));
    // A moved-from string has no specified content, so it is cleared before the next word is
    // built.
    word.clear();
    started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
    } else if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string::npos) throw refuse(input.file, path, "unterminated single quote");
      // Everything between single quotes is taken literally, backslashes included. Setting `i` to
      // the closing quote lets the loop's own increment step past it.
      word.append(text, i + 1, close - i - 1);
      started = true;
      i = close;
    } else if (c == '"') {
      started = true;
      bool closed = false;
      // Advances the outer index, so after the break it rests on the closing quote and the outer
      // loop goes on behind it.
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          closed = true;
          break;
        }
        if (text[i] == '\\') {
          // Inside double quotes the backslash is dropped and the character after it kept,
          // whatever it is, so an escaped quote does not close the word. A backslash at the very
          // end leaves `closed` false and ends in the refusal below.
          if (++i == text.size()) break;
        }
        word += text[i];
      }
      if (!closed) throw refuse(input.file, path, "unterminated double quote");
    } else if (c == '\\') {
      if (i + 1 == text.size()) throw refuse(input.file, path, "trailing backslash");
      word += text[++i];
      started = true;
    } else {
      word += c;
      started = true;
    }
  }
  end_word();
  return out;
}

// Settles the test first, since without one there is no object to send, and adds the timings
// afterwards. Unknown keys are recorded, while a malformed test is thrown and the service then
// gets no health check at all.
std::optional<nlohmann::json> healthcheck_json(const PlanInput& input,
                                               std::string_view service_path,
                                               const Healthcheck& check, Refusals& refusals) {
  const std::string path = child(service_path, "healthcheck");
  refuse_rest(refusals, input.file, path, check.rest, rows::healthcheck);
  nlohmann::json out = nlohmann::json::object();
  // Wins over any `test:` given beside it, which is then not even looked at.
  if (check.disable) {
    out["Test"] = nlohmann::json::array({"NONE"});
  } else {
    // Nothing is returned here even if an interval or retries were given, and `container_spec`
    // then adds no `Healthcheck` key.
    if (!check.test || check.test->items.empty()) return std::nullopt;
    const auto& test = check.test->items;
    const std::string test_path = child(path, "test");
    const auto is_marker = [](const std::string& t) {
      return t == "NONE" || t == "CMD" || t == "CMD-SHELL";
    };
    // A single item is a whole shell command, whether written as a text or as a list of one:
    // "pg_isready -U app" becomes CMD-SHELL followed by that text. The markers are tested first,
    // or a lone CMD would be run as a command.
    if (test.size() == 1) {
      if (test[0] == "NONE") {
        out["Test"] = nlohmann::json::array({"NONE"});
      } else if (test[0] == "CMD" || test[0] == "CMD-SHELL") {
        throw refuse(input.file, test_path, "a `CMD`/`CMD-SHELL` marker with no command");
      } else {
        out["Test"] = nlohmann::json::array({"CMD-SHELL", test[0]});
      }
    } else if (is_marker(test[0])) {
      // With two or more items and a marker in front, the list already has the shape that is sent,
      // so it is passed on unchanged.
      out["Test"] = test;
    } else {
      throw refuse(input.file, test_path,
                   fmt::format("a list must start with CMD, CMD-SHELL or NONE, not {}: the daemon "
                               "would run no probe at all and the tasks would reach RUNNING "
                               "unchecked",
                               vorn::quoted(test[0])));
    }
  }
  if (check.interval) {
    out["Interval"] = duration(input.file, child(path, "interval"), check.interval->text);
  }
  if (check.retries) out["Retries"] = *check.retries;
  if (check.start_period) {
    out["StartPeriod"] =
        duration(input.file, child(path, "start_period"), check.start_period->text);
  }
  if (check.timeout) {
    out["Timeout"] = duration(input.file, child(path, "timeout"), check.timeout->text);
  }
  return out;
}

// Gives both forms the same shape, so that `file_target` need not know which was written. The
// short form becomes a long one with only its source set, and all the defaults then apply to it.
std::pair<std::string, FileRefLong> file_ref(Refusals& refusals, std::string_view file,
                                             std::string_view path, const FileRef& ref) {
  if (const auto* name = std::get_if<std::string>(&ref.value)) {
    FileRefLong long_form;
    long_form.source = *name;
    return {*name, std::move(long_form)};
  }
  const auto& long_form = std::get<FileRefLong>(ref.value);
  refuse_rest(refusals, file, path, long_form.rest, rows::file_ref);
  if (!long_form.source) throw refuse(file, path, "no `source:` naming the object");
  return {*long_form.source, long_form};
}

api::cluster::FileTarget file_target(std::string_view file, std::string_view path,
                                     std::string_view source, const FileRefLong& ref) {
  api::cluster::FileTarget out;
  // Without a target the file is named after the compose key, not after the cluster name of the
  // object.
  out.name = ref.target.value_or(std::string(source));
  out.uid = ref.uid ? ref.uid->text : "0";
  out.gid = ref.gid ? ref.gid->text : "0";
  // The default, readable by everyone and writable by no one; it is replaced only by a mode that
  // passes both checks below.
  out.mode = 0444;
  if (ref.mode) {
    const std::string at = child(path, "mode");
    if (!ref.mode->value) {
      throw refuse(file, at,
                   fmt::format("invalid mode {}: expected an octal file mode such as 0440",
                               vorn::quoted(ref.mode->written)));
    }
    // The limit is 511 in decimal. A value of 1000 is refused as octal 1750, and the message shows
    // both notations so that a mode read as decimal is easy to spot.
    if (*ref.mode->value > 0777) {
      throw refuse(file, at,
                   fmt::format("invalid mode {} (octal {:o}): a file mode is at most 0777",
                               ref.mode->written, *ref.mode->value));
    }
    out.mode = static_cast<std::uint32_t>(*ref.mode->value);
  }
  return out;
}

// Each key that can throw runs in its own `refusals.check`, so a bad label does not hide a bad
// mount. New keys should follow that pattern and be filled in before `check_templates` if nodes
// expand them.
api::cluster::ContainerSpec container_spec(const PlanInput& input, const DeclaredNames& names,
                                           const Service& service, Notes& notes) {
  const std::string path = child("services", names.service);
  // An alias into `notes`, so refusals added through either name end up in the same list.
  Refusals& refusals = notes.refusals;
  api::cluster::ContainerSpec spec;
  if (service.image) {
    spec.image = *service.image;
  } else if (!service.rest.contains("build")) {
    // With a `build:` key, its own refusal already says what to do.
    refusals.add(refuse(input.file, path,
                        "no `image:` given: compose's `build:` is not read here. Build the image "
                        "with `vorn build`, push it where the nodes can pull it, and name it with "
                        "`image:`"));
  }
  spec.env = container_env(input, path, service, notes);
  if (service.labels) {
    refusals.check([&] {
      for (auto& [k, v] : key_values(input.file, child(path, "labels"), *service.labels)) {
        spec.labels.insert_or_assign(std::move(k), std::move(v));
      }
    });
  }
  if (service.entrypoint) {
    refusals.check([&] {
      // The names shift here: compose's `entrypoint` fills the spec's `command`, and compose's
      // `command` fills its `args`.
      spec.command = words(input, child(path, "entrypoint"), *service.entrypoint);
      // `[]` and `''` clear the image's entrypoint. The engine takes a cleared one as the single
      // empty word `--entrypoint ''` sends; an empty list would not be sent at all.
      if (spec.command.empty()) spec.command = {""};
    });
  }
  if (service.command) {
    // An empty list stays empty here, unlike the entrypoint above.
    refusals.check([&] { spec.args = words(input, child(path, "command"), *service.command); });
  }
  spec.dir = service.working_dir.value_or(std::string());
  spec.user = service.user ? service.user->text : std::string();
  spec.hostname = service.hostname.value_or(std::string());
  // The service spec's own field: each task's root file system is mounted read-only.
  if (service.read_only.value_or(false)) spec.extra.emplace("ReadOnly", true);
  const std::string volumes_path = child(path, "volumes");
  for (std::size_t i = 0; i < service.volumes.size(); ++i) {
    // The check is inside the loop, so a refused mount is skipped while the others are still added
    // and judged under their own index.
    refusals.check([&] {
      spec.mounts.push_back(container_mount(input, names, fmt::format("{}[{}]", volumes_path, i),
                                            service.volumes[i], notes));
    });
  }
  spec.secrets = file_references<api::cluster::SecretReference>(
      input, child(path, "secrets"), service.secrets, "secret", names.secrets, refusals);
  spec.configs = file_references<api::cluster::ConfigReference>(
      input, child(path, "configs"), service.configs, "config", names.configs, refusals);
  if (service.healthcheck) {
    refusals.check([&] {
      if (auto check = healthcheck_json(input, path, *service.healthcheck, refusals)) {
        spec.extra.emplace("Healthcheck", std::move(*check));
      }
    });
  }
  if (service.stop_grace_period) {
    refusals.check([&] {
      spec.extra.emplace("StopGracePeriod", duration(input.file, child(path, "stop_grace_period"),
                                                     service.stop_grace_period->text));
    });
  }
  if (service.stop_signal) spec.extra.emplace("StopSignal", *service.stop_signal);
  // Has to stay after the hostname, environment and mounts are set, because it reads them from
  // `spec`; a mount that was refused is not in there and so is not judged a second time.
  check_templates(input, path, service, spec, refusals);
  return spec;
}

}  // namespace vorn::cli::compose::plan
