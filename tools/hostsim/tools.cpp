// sysctl, devfs and route.
#include "tools.hpp"

#include <fmt/format.h>

namespace hostsim {

namespace fs = std::filesystem;

Outcome run_sysctl(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "-n") {
    StateLock lock(root);
    const Json values = read_state(root, "sysctl", Json::object());
    // Only names already in sysctl.json are known, for reading and setting alike; setting never
    // adds one.
    const auto it = values.find(args[1]);
    if (it == values.end()) return fail(1, fmt::format("sysctl: unknown oid '{}'\n", args[1]));
    return ok(it->get<std::string>() + "\n");
  }
  if (args.size() == 1 && args[0].find('=') != std::string::npos && args[0][0] != '-') {
    // The first "=" splits, so the value may hold more of them: "a=b=c" sets a to "b=c".
    const auto eq = args[0].find('=');
    const std::string name = args[0].substr(0, eq);
    const std::string value = args[0].substr(eq + 1);
    StateLock lock(root);
    Json values = read_state(root, "sysctl", Json::object());
    const auto it = values.find(name);
    if (it == values.end()) return fail(1, fmt::format("sysctl: unknown oid '{}'\n", name));
    const std::string old = it->get<std::string>();
    values[name] = value;
    write_state(root, "sysctl", values);
    return ok(fmt::format("{}: {} -> {}\n", name, old, value));
  }
  return unsupported("sysctl", args);
}

Outcome run_devfs(const fs::path& root, const std::vector<std::string>& args) {
  // The size is tested first, so the indexes up to args[3] exist. The ruleset must be all digits
  // and serves as an object key in that spelling.
  if (args.size() < 4 || args[0] != "rule" || args[1] != "-s" || args[2].empty() ||
      args[2].find_first_not_of("0123456789") != std::string::npos) {
    return unsupported("devfs", args);
  }
  const std::string& ruleset = args[2];
  const std::string& verb = args[3];
  StateLock lock(root);
  Json state = read_state(root, "devfs", Json{{"rulesets", Json::object()}});
  // A reference into `state`: what is changed through it is stored when `state` is written. An
  // unknown ruleset springs up here as an empty list, but "show" does not write, so asking for one
  // leaves the file as it was.
  Json& rules = state["rulesets"][ruleset];
  if (rules.is_null()) rules = Json::array();
  if (verb == "show" && args.size() == 4) {
    std::string out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // Numbers come from the position and are not stored: the first rule shows as 100, the second
      // as 200.
      out += fmt::format("{} {}\n", (i + 1) * 100, rules[i].get<std::string>());
    }
    return ok(out);
  }
  if (verb == "delset" && args.size() == 4) {
    // This destroys the list `rules` refers to, so `rules` must not be used after it.
    state["rulesets"].erase(ruleset);
    write_state(root, "devfs", state);
    return ok();
  }
  if (verb == "add" && args.size() > 4) {
    // The words are joined with single blanks into one string, which "show" prints back as one
    // rule.
    std::string body;
    for (std::size_t i = 4; i < args.size(); ++i) {
      if (i > 4) body += ' ';
      body += args[i];
    }
    rules.push_back(body);
    write_state(root, "devfs", state);
    return ok();
  }
  return unsupported("devfs", args);
}

Outcome run_route(const fs::path& root, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-n", "get", "default"}) return unsupported("route", args);
  StateLock lock(root);
  const Json routes = read_state(root, "routes", Json{{"default", nullptr}});
  // `routes` is const, so this lookup cannot add a missing key: "default" has to be there. Both
  // init_state and the fallback above supply it, with null for no route.
  const Json& def = routes["default"];
  if (def.is_null()) return fail(1, "route: route has not been found\n");
  // Only the gateway and the interface come from the state; the other fields are fixed text.
  return ok(
      fmt::format("   route to: default\n"
                  "destination: default\n"
                  "       mask: default\n"
                  "    gateway: {}\n"
                  "        fib: 0\n"
                  "  interface: {}\n"
                  "      flags: <UP,GATEWAY,DONE,STATIC>\n"
                  " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire\n"
                  "       0         0         0         0      1500         1         0 \n",
                  def.value("gateway", "0.0.0.0"), def.value("interface", "")));
}

}  // namespace hostsim
