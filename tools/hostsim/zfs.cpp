// zfs: datasets are directories at their (inherited) mountpoints; pool "zroot".
#include <fmt/format.h>

#include <system_error>

#include "tools.hpp"

namespace hostsim {

namespace fs = std::filesystem;

bool is_path_mountpoint(const std::string& m) {
  return !m.empty() && m != "none" && m != "legacy" && m != "-";
}

// The effective mountpoint: the dataset's own, else its parent's followed by "/" and the leaf.
std::string mountpoint_of(const Json& datasets, const std::string& name) {
  const Json& ds = datasets.at(name);
  if (ds.contains("mountpoint")) return ds["mountpoint"].get<std::string>();
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return "/" + name;
  const std::string parent = mountpoint_of(datasets, name.substr(0, slash));
  if (!is_path_mountpoint(parent)) return parent;
  return (parent == "/" ? "" : parent) + "/" + name.substr(slash + 1);
}

namespace {

void make_directory(const std::string& mountpoint) {
  if (!is_path_mountpoint(mountpoint)) return;
  std::error_code ec;
  fs::create_directories(mountpoint, ec);
}

// "mountpoint=M" → M; anything else is not a property this stand-in knows.
std::optional<std::string> mountpoint_property(const std::string& arg) {
  static const std::string prefix = "mountpoint=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.front() != '/' && name.back() != '/' &&
         name.find("//") == std::string::npos && name.find('@') == std::string::npos;
}

}  // namespace

Outcome run_zfs(const fs::path& root, const std::vector<std::string>& args) {
  const auto is = [&](std::initializer_list<const char*> head) {
    if (args.size() != head.size() + 1) return false;
    std::size_t i = 0;
    for (const char* h : head) {
      if (args[i++] != h) return false;
    }
    return true;
  };
  const bool list = is({"list", "-H", "-o", "name"});
  const bool get = is({"get", "-H", "-p", "-o", "value", "mountpoint"});
  std::optional<std::string> create_mountpoint;
  bool create = is({"create"});
  if (!create && args.size() == 4 && args[0] == "create" && args[1] == "-o") {
    create_mountpoint = mountpoint_property(args[2]);
    create = create_mountpoint.has_value();
  }
  std::optional<std::string> set_mountpoint;
  if (args.size() == 3 && args[0] == "set") set_mountpoint = mountpoint_property(args[1]);
  if (!list && !get && !create && !set_mountpoint) return unsupported("zfs", args);

  const std::string& name = args.back();
  StateLock lock(root);
  Json state = read_state(root, "zfs", Json{{"datasets", Json::object()}});
  Json& datasets = state["datasets"];
  const bool exists = datasets.contains(name);

  if (list || get || set_mountpoint) {
    if (!exists) return fail(1, fmt::format("cannot open '{}': dataset does not exist\n", name));
    if (list) return ok(name + "\n");
    if (get) return ok(mountpoint_of(datasets, name) + "\n");
    datasets[name]["mountpoint"] = *set_mountpoint;
    write_state(root, "zfs", state);
    make_directory(mountpoint_of(datasets, name));
    return ok();
  }
  if (!valid_name(name))
    return fail(1, fmt::format("cannot create '{}': invalid dataset name\n", name));
  if (exists) return fail(1, fmt::format("cannot create '{}': dataset already exists\n", name));
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || !datasets.contains(name.substr(0, slash))) {
    return fail(1, fmt::format("cannot create '{}': parent does not exist\n", name));
  }
  Json ds = Json::object();
  if (create_mountpoint) ds["mountpoint"] = *create_mountpoint;
  datasets[name] = ds;
  write_state(root, "zfs", state);
  make_directory(mountpoint_of(datasets, name));
  return ok();
}

}  // namespace hostsim
