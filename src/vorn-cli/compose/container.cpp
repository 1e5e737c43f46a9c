#include "vorn-cli/compose/container.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::cli::compose::plan {
namespace {

// Name-value pairs that keep the position of a name's first setting.
class EnvList {
 public:
  void set(std::string name, std::string value) {
    for (auto& [n, v] : pairs_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    pairs_.emplace_back(std::move(name), std::move(value));
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    out.reserve(pairs_.size());
    for (const auto& [n, v] : pairs_) out.push_back(fmt::format("{}={}", n, v));
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

std::vector<std::string> container_env(const PlanInput& input, std::string_view path,
                                       const Service& service) {
  EnvList env;
  const std::string env_path = child(path, "env_file");
  if (service.env_file) {
    for (const std::string& name : service.env_file->items) {
      const std::filesystem::path given(name);
      const std::filesystem::path joined = given.is_absolute() ? given : input.project_dir / given;
      std::string text;
      try {
        text = input.read_file(joined);
      } catch (const std::exception& e) {
        throw refuse(input.file, env_path,
                     fmt::format("cannot read {}: {}", joined.string(), e.what()));
      }
      std::vector<std::string> lines;
      try {
        lines = parse_env_file(text, input.env);
      } catch (const Error& e) {
        throw refuse(input.file, env_path, e.message());
      }
      for (const std::string& line : lines) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
          env.set(line, "");
        } else {
          env.set(line.substr(0, eq), line.substr(eq + 1));
        }
      }
    }
  }
  if (service.environment) {
    for (const auto& [name, value] : service.environment->pairs) {
      if (value) {
        env.set(name, *value);
      } else if (auto found = input.env(name)) {
        env.set(name, std::move(*found));
      }
    }
  }
  return env.entries();
}

nlohmann::json container_mount(const PlanInput& input, const DeclaredNames& names,
                               std::string_view path, const VolumeMount& mount,
                               Warnings& warnings) {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::string target;
  bool read_only = false;
  if (const auto* text = std::get_if<std::string>(&mount.value)) {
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
    refuse_rest(input.file, path, long_form.rest, rows::mount);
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
  if (source && source->empty()) source.reset();
  std::string kind;
  if (!type) {
    if (!source) {
      throw refuse(input.file, path,
                   "an anonymous volume has no name to reattach to on the next task: declare a "
                   "named volume under the top-level `volumes:` key");
    }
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
    if (!source->starts_with('/')) {
      throw refuse(
          input.file, path,
          fmt::format("the bind source {} is relative to the project directory, which is this "
                      "client's filesystem and not the nodes': give an absolute path that exists "
                      "on every node, or deliver the file as a config (`configs:`)",
                      vorn::quoted(*source)));
    }
    warnings.push_back(fmt::format(
        "{}: {} must exist on every node the scheduler may place this service on; a task whose "
        "bind source is missing is rejected",
        path, *source));
    out["Source"] = *source;
  } else if (kind == "volume") {
    if (!source)
      throw refuse(input.file, path, "a volume mount needs a `source:` naming the volume");
    const auto it = names.volumes.find(*source);
    if (it == names.volumes.end()) {
      throw refuse(input.file, path,
                   fmt::format("undefined volume {}: declare it under the top-level `volumes:` key",
                               vorn::quoted(*source)));
    }
    warnings.push_back(
        fmt::format("{}: volume {} is node-local: each node that runs a task of this service gets "
                    "its own dataset, and the data does not follow a rescheduled task",
                    path, vorn::quoted(it->second)));
    out["Source"] = it->second;
  } else if (source) {
    throw refuse(input.file, path, "a tmpfs mount has no source");
  }
  out["Target"] = target;
  if (read_only) out["ReadOnly"] = true;
  return out;
}

// One secret or config reference: the FileTarget and the cluster name of its source.
std::pair<api::cluster::FileTarget, std::string> file_reference(
    const PlanInput& input, std::string_view list_path, std::size_t index, const FileRef& ref,
    std::string_view kind, const std::map<std::string, std::string>& declared) {
  const std::string path = fmt::format("{}[{}]", list_path, index);
  auto [source, long_form] = file_ref(input.file, path, ref);
  const auto it = declared.find(source);
  if (it == declared.end()) {
    throw refuse(input.file, list_path,
                 fmt::format("undefined {0} {1}: declare it under the top-level `{0}s:` key with "
                             "`external: true`",
                             kind, vorn::quoted(source)));
  }
  return {file_target(input.file, source, long_form), it->second};
}

}  // namespace

std::vector<std::string> words(const PlanInput& input, std::string_view path,
                               const ScalarList& list) {
  if (list.items.size() != 1) return list.items;
  const std::string& text = list.items.front();
  if (!contains_whitespace(text)) return list.items;
  std::vector<std::string> out;
  std::string word;
  bool started = false;
  const auto end_word = [&] {
    if (started) out.push_back(std::move(word));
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
      word.append(text, i + 1, close - i - 1);
      started = true;
      i = close;
    } else if (c == '"') {
      started = true;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          closed = true;
          break;
        }
        if (text[i] == '\\') {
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

std::optional<nlohmann::json> healthcheck_json(const PlanInput& input,
                                               std::string_view service_path,
                                               const Healthcheck& check) {
  const std::string path = child(service_path, "healthcheck");
  refuse_rest(input.file, path, check.rest, rows::healthcheck);
  nlohmann::json out = nlohmann::json::object();
  if (check.disable) {
    out["Test"] = nlohmann::json::array({"NONE"});
  } else {
    if (!check.test || check.test->items.empty()) return std::nullopt;
    const auto& test = check.test->items;
    const std::string test_path = child(path, "test");
    const auto is_marker = [](const std::string& t) {
      return t == "NONE" || t == "CMD" || t == "CMD-SHELL";
    };
    if (test.size() == 1) {
      if (test[0] == "NONE") {
        out["Test"] = nlohmann::json::array({"NONE"});
      } else if (test[0] == "CMD" || test[0] == "CMD-SHELL") {
        throw refuse(input.file, test_path, "a `CMD`/`CMD-SHELL` marker with no command");
      } else {
        out["Test"] = nlohmann::json::array({"CMD-SHELL", test[0]});
      }
    } else if (is_marker(test[0])) {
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

std::pair<std::string, FileRefLong> file_ref(std::string_view file, std::string_view path,
                                             const FileRef& ref) {
  if (const auto* name = std::get_if<std::string>(&ref.value)) {
    FileRefLong long_form;
    long_form.source = *name;
    return {*name, std::move(long_form)};
  }
  const auto& long_form = std::get<FileRefLong>(ref.value);
  refuse_rest(file, path, long_form.rest, rows::file_ref);
  if (!long_form.source) throw refuse(file, path, "no `source:` naming the object");
  return {*long_form.source, long_form};
}

std::optional<std::uint32_t> octal_mode(std::string_view text) {
  if (text.starts_with("0o")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

api::cluster::FileTarget file_target(std::string_view file, std::string_view source,
                                     const FileRefLong& ref) {
  api::cluster::FileTarget out;
  out.name = ref.target.value_or(std::string(source));
  out.uid = ref.uid ? ref.uid->text : "0";
  out.gid = ref.gid ? ref.gid->text : "0";
  out.mode = 0444;
  if (ref.mode) {
    const auto mode = octal_mode(ref.mode->text);
    if (!mode) {
      throw Error::format(
          "{}: secret/config {}: invalid mode {}: expected an octal file mode such as 0440", file,
          source, vorn::quoted(ref.mode->text));
    }
    if (*mode >= 010000) {
      throw Error::format("{}: secret/config {}: invalid mode {}: at most 7777 (octal)", file,
                          source, vorn::quoted(ref.mode->text));
    }
    out.mode = *mode;
  }
  return out;
}

api::cluster::ContainerSpec container_spec(const PlanInput& input, const DeclaredNames& names,
                                           const Service& service, Warnings& warnings) {
  const std::string path = child("services", names.service);
  api::cluster::ContainerSpec spec;
  if (!service.image) {
    throw refuse(input.file, path,
                 "no `image:` given: Vorn has no builder, so every service names an image a node "
                 "can pull");
  }
  spec.image = *service.image;
  spec.env = container_env(input, path, service);
  if (service.labels) {
    for (auto& [k, v] : key_values(input.file, child(path, "labels"), *service.labels)) {
      spec.labels.insert_or_assign(std::move(k), std::move(v));
    }
  }
  if (service.entrypoint)
    spec.command = words(input, child(path, "entrypoint"), *service.entrypoint);
  if (service.command) spec.args = words(input, child(path, "command"), *service.command);
  spec.dir = service.working_dir.value_or(std::string());
  spec.user = service.user ? service.user->text : std::string();
  spec.hostname = service.hostname.value_or(std::string());
  const std::string volumes_path = child(path, "volumes");
  for (std::size_t i = 0; i < service.volumes.size(); ++i) {
    spec.mounts.push_back(container_mount(input, names, fmt::format("{}[{}]", volumes_path, i),
                                          service.volumes[i], warnings));
  }
  const std::string secrets_path = child(path, "secrets");
  for (std::size_t i = 0; i < service.secrets.size(); ++i) {
    auto [target, name] =
        file_reference(input, secrets_path, i, service.secrets[i], "secret", names.secrets);
    spec.secrets.push_back({std::move(target), "", std::move(name)});
  }
  const std::string configs_path = child(path, "configs");
  for (std::size_t i = 0; i < service.configs.size(); ++i) {
    auto [target, name] =
        file_reference(input, configs_path, i, service.configs[i], "config", names.configs);
    spec.configs.push_back({std::move(target), "", std::move(name)});
  }
  if (service.healthcheck) {
    if (auto check = healthcheck_json(input, path, *service.healthcheck)) {
      spec.extra.emplace("Healthcheck", std::move(*check));
    }
  }
  if (service.stop_grace_period) {
    spec.extra.emplace("StopGracePeriod", duration(input.file, child(path, "stop_grace_period"),
                                                   service.stop_grace_period->text));
  }
  if (service.stop_signal) spec.extra.emplace("StopSignal", *service.stop_signal);
  return spec;
}

}  // namespace vorn::cli::compose::plan
