// `vorn compose` and `vorn stack` on one real vornd, read back through the stock docker CLI and
// the Python docker client. The checks read what the API holds (specs, labels, versions, task
// records), never running containers: the services' image is named on 127.0.0.1, where no
// registry serves it, so their tasks never get further than their pull and nothing leaves this
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command with its standard output and standard error kept apart.
Outcome run_apart(const std::string& command, const fs::path& err_file) {
  auto [status, out] = sh(command + " 2>" + err_file.string());
  std::ifstream in(err_file);
  std::ostringstream err;
  err << in.rdbuf();
  return {status, out, err.str()};
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Three services, a declared network, a named volume and an external secret; `db` stays on the
// implicit default network.
const char* const kShopFile = R"(services:
  web:
    image: 127.0.0.1:5000/t/alpine:3
    command: sleep 1d
    ports: ["8080:80"]
    networks: [front]
    secrets: [shop_key]
  api:
    image: 127.0.0.1:5000/t/alpine:3
    command: sleep 1d
    networks: [front]
    volumes: [data:/var/lib/data]
  db:
    image: 127.0.0.1:5000/t/alpine:3
    command: sleep 1d
networks:
  front: {}
volumes:
  data: {}
secrets:
  shop_key:
    external: true
)";

// The same project without `db`.
std::string shop_without_db() {
  std::string text = kShopFile;
  const std::string db = "  db:\n    image: 127.0.0.1:5000/t/alpine:3\n    command: sleep 1d\n";
  return text.erase(text.find(db), db.size());
}
TEST(Compose, ProjectLifecycleAgreesWithTheDockerClients) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ClientNode node;
  ASSERT_TRUE(node.start());
  ProcessCluster& pc = node.pc;
  NodeDir& d = *node.dir;
  const std::string& socket = node.socket;
  const std::string& vorn = node.vorn;
  const std::string& docker = node.docker;
  const fs::path project = d.base / "shop";
  fs::create_directories(project);
  const fs::path file = project / "compose.yaml";
  const fs::path err_file = d.base / "cli.err";
  write_file(file, kShopFile);
  auto run = [&](const std::string& command) { return run_apart(command, err_file); };
  auto ok = [&](const std::string& command) {
    Outcome o = run(command);
    EXPECT_EQ(o.status, 0) << command << "\n" << o.out << o.err;
    return o.out;
  };
  auto python = [&](const std::string& body) {
    return ok("/usr/bin/python3 -c \"import docker; c = docker.DockerClient(base_url='" + socket +
              "', version='1.43'); " + body + "\"");
  };

  // The daemon answers 501 to list filters on this build, so the views below list everything and
  // pick by label or name here.
  const auto project_services = [&](const std::string& stack) {
    std::vector<std::string> out;
    const std::string ids = ok(docker + " service ls -q");
    if (ids.empty()) return out;
    std::string all_ids;
    for (const std::string& id : sorted_lines(ids)) all_ids += " " + id;
    const std::string suffix = " " + stack;
    for (const std::string& line :
         sorted_lines(ok(docker + " service inspect" + all_ids +
                         " --format '{{.ID}} {{.Spec.Name}} {{index .Spec.Labels "
                         "\"com.docker.compose.project\"}}'"))) {
      if (line.ends_with(suffix)) out.push_back(line.substr(0, line.size() - suffix.size()));
    }
    return out;
  };
  const auto names_of = [](const std::vector<std::string>& id_and_name) {
    std::vector<std::string> out;
    for (const std::string& line : id_and_name) out.push_back(line.substr(line.find(' ') + 1));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto networks_named_shop = [&] {
    std::vector<std::string> out;
    for (const std::string& name : sorted_lines(ok(docker + " network ls --format '{{.Name}}'"))) {
      if (name.starts_with("shop")) out.push_back(name);
    }
    return out;
  };
  // The task IDs the API holds for these services, as the Python client reads them.
  const auto task_ids = [&](const std::string& services) {
    return sorted_lines(python("print(chr(10).join(t['ID'] for n in (" + services +
                               ") for t in c.services.get(n).tasks()))"));
  };

  ASSERT_NE(ok(vorn + " swarm init").find("is now a manager."), std::string::npos);
  const std::string secret_id = ok("printf s3cret | " + vorn + " secret create shop_key -");
  ASSERT_EQ(secret_id.size(), 26u) << secret_id;

  // The first `up` creates the networks in key order, then the services in key order.
  const Outcome first = run(vorn + " compose -p shop -f " + file.string() + " up");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "network shop_default created\nnetwork shop_front created\n"
            "service shop_api created\nservice shop_db created\nservice shop_web created\n");
  EXPECT_NE(first.err.find("volume \"shop_data\" is node-local"), std::string::npos) << first.err;

  const std::string front_id = ok(docker + " network inspect shop_front --format '{{.ID}}'");
  const std::string web =
      ok(docker +
         " service inspect shop_web --format '{{json .Spec.Labels}}|"
         "{{range .Spec.TaskTemplate.Networks}}{{.Target}} {{json .Aliases}}{{end}}|"
         "{{range .Spec.TaskTemplate.ContainerSpec.Secrets}}{{.SecretID}} {{.SecretName}}{{end}}|"
         "{{json .Spec.TaskTemplate.ContainerSpec.Args}}'");
  const std::string front_target =
      web.substr(web.find('|') + 1, web.find(' ', web.find('|')) - web.find('|') - 1);
  EXPECT_TRUE(front_target == "shop_front" ||
              front_target == front_id.substr(0, front_id.size() - 1))
      << web;
  EXPECT_EQ(web, R"({"com.docker.compose.project":"shop","com.docker.compose.service":"web"}|)" +
                     front_target + R"( ["web"]|)" + secret_id.substr(0, secret_id.size() - 1) +
                     R"( shop_key|["sleep","1d"])"
                     "\n");
  EXPECT_EQ(ok(docker + " service inspect shop_api --format "
                        "'{{range .Spec.TaskTemplate.ContainerSpec.Mounts}}{{.Type}} {{.Source}} "
                        "{{.Target}}{{end}}'"),
            "volume shop_data /var/lib/data\n");
  EXPECT_EQ(ok(docker + " network inspect shop_front --format "
                        "'{{.Driver}} {{index .Labels \"com.docker.compose.project\"}}'"),
            "overlay shop\n");

  // A second `up` finds everything and raises every version.
  const std::string versions_format = " --format '{{.Spec.Name}} {{.Version.Index}}'";
  const auto versions = [&] {
    return sorted_lines(
        ok(docker + " service inspect shop_api shop_db shop_web" + versions_format));
  };
  const std::vector<std::string> before = versions();
  ASSERT_EQ(before.size(), 3u);
  const Outcome second = run(vorn + " compose -p shop -f " + file.string() + " up");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            "network shop_default exists\nnetwork shop_front exists\n"
            "service shop_api updated\nservice shop_db updated\nservice shop_web updated\n");
  const std::vector<std::string> after = versions();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto old_index = std::stoull(before[i].substr(before[i].find(' ') + 1));
    const auto new_index = std::stoull(after[i].substr(after[i].find(' ') + 1));
    EXPECT_EQ(before[i].substr(0, before[i].find(' ')), after[i].substr(0, after[i].find(' ')));
    EXPECT_GT(new_index, old_index) << before[i] << " -> " << after[i];
  }

  // ps lists the tasks the API holds for the project's services; config is the plan, found by
  // walking up from the project directory.
  const std::vector<std::string> shop_tasks = task_ids("'shop_api', 'shop_db', 'shop_web'");
  EXPECT_FALSE(shop_tasks.empty());
  EXPECT_EQ(sorted_lines(ok(vorn + " compose -p shop ps -q --no-trunc")), shop_tasks);
  const std::string config =
      ok("cd " + project.string() + " && " + vorn + " compose -p shop config");
  const Json doc = Json::parse(config);
  EXPECT_EQ(doc["Project"], "shop");
  ASSERT_EQ(doc["Services"].size(), 3u);
  EXPECT_EQ(doc["Services"][2]["Name"], "shop_web");
  EXPECT_EQ(doc["Services"][2]["Spec"]["TaskTemplate"]["ContainerSpec"]["Secrets"][0]["SecretName"],
            "shop_key");
  EXPECT_EQ(doc["Networks"][1]["Name"], "shop_front");
  EXPECT_EQ(doc["Volumes"][0]["Name"], "shop_data");

  // A service dropped from the file is an orphan: warned about, then removed on request.
  write_file(file, shop_without_db());
  const Outcome orphan = run(vorn + " compose -p shop -f " + file.string() + " up");
  EXPECT_EQ(orphan.status, 0) << orphan.out << orphan.err;
  EXPECT_NE(orphan.err.find("service shop_db belongs to project shop but is not in " +
                            file.string() + ": run with --remove-orphans to remove it"),
            std::string::npos)
      << orphan.err;
  EXPECT_EQ(ok(docker + " service inspect shop_db --format '{{.Spec.Name}}'"), "shop_db\n");
  const std::string removed =
      ok(vorn + " compose -p shop -f " + file.string() + " up --remove-orphans");
  EXPECT_NE(removed.find("service shop_db removed (orphan)\n"), std::string::npos) << removed;
  EXPECT_EQ(names_of(project_services("shop")), (std::vector<std::string>{"shop_api", "shop_web"}));

  // A service of the same name that the project did not create stops `up`.
  ok(docker +
     " service create -q --detach --endpoint-mode dnsrr --name shop_x 127.0.0.1:5000/t/alpine:3 "
     "sleep 1d");
  write_file(project / "with-x.yaml", std::string(shop_without_db())
                                          .insert(shop_without_db().find("networks:\n  front"),
                                                  "  x:\n    image: 127.0.0.1:5000/t/alpine:3\n"));
  const Outcome foreign =
      run(vorn + " compose -p shop -f " + (project / "with-x.yaml").string() + " up");
  EXPECT_EQ(foreign.status, 1) << foreign.out << foreign.err;
  EXPECT_NE(foreign.err.find("service shop_x already exists and does not belong to project shop"),
            std::string::npos)
      << foreign.err;
  ok(docker + " service rm shop_x");

  // The same file as a stack; `stack ls` counts both projects, and the other views agree with the
  // daemon's records picked by the project label.
  // The routing mesh gives a published port to one service, so the second project publishes
  // its own.
  ok(docker + " network create -d overlay shop_other");
  std::string second_text = shop_without_db();
  second_text.replace(second_text.find("\"8080:80\""), 9, "\"8081:80\"");
  const fs::path second_file = project / "second.yaml";
  write_file(second_file, second_text);
  const std::string deployed = ok(vorn + " stack deploy -c " + second_file.string() + " shop2");
  EXPECT_NE(deployed.find("service shop2_web created\n"), std::string::npos) << deployed;
  EXPECT_EQ(ok(vorn + " stack ls"),
            "NAME    SERVICES\n"
            "shop    2\n"
            "shop2   2\n");
  std::vector<std::string> listed;
  for (const std::string& line : sorted_lines(ok(vorn + " stack services shop2"))) {
    if (line.starts_with("ID ")) continue;
    std::istringstream words(line);
    std::string id, name;
    words >> id >> name;
    listed.push_back(id + " " + name);
  }
  std::sort(listed.begin(), listed.end());
  // `stack services` shows IDs cut to twelve characters.
  std::vector<std::string> expected;
  for (const std::string& line : project_services("shop2")) {
    expected.push_back(line.substr(0, 12) + line.substr(line.find(' ')));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(sorted_lines(ok(vorn + " stack ps -q --no-trunc shop2")),
            task_ids("'shop2_api', 'shop2_web'"));
  EXPECT_EQ(python("print(sorted(s.name for s in c.services.list() if "
                   "s.attrs['Spec'].get('Labels', {}).get('com.docker.compose.project') == "
                   "'shop2'))"),
            "['shop2_api', 'shop2_web']\n");
  const Outcome unknown = run(vorn + " stack services nosuch");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nothing found in stack nosuch"), std::string::npos) << unknown.err;

  // `down` removes the project's services, then its networks, and spares a network it did not
  // create even though the name carries the prefix (shop2 has no service on a default network,
  // so it has none).
  const std::string down = ok(vorn + " compose -p shop down");
  const auto last_service = down.rfind("service ");
  const auto first_network = down.find("network ");
  EXPECT_NE(down.find("service shop_api removed\n"), std::string::npos) << down;
  EXPECT_NE(down.find("service shop_web removed\n"), std::string::npos) << down;
  EXPECT_NE(down.find("network shop_default removed\n"), std::string::npos) << down;
  EXPECT_NE(down.find("network shop_front removed\n"), std::string::npos) << down;
  EXPECT_LT(last_service, first_network) << down;
  EXPECT_EQ(networks_named_shop(), (std::vector<std::string>{"shop2_front", "shop_other"}));
  EXPECT_EQ(project_services("shop"), std::vector<std::string>{});

  // `stack rm` of a project already gone only warns; the other one goes.
  const Outcome rm = run(vorn + " stack rm shop shop2");
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_NE(rm.err.find("no resource found to remove for project shop"), std::string::npos)
      << rm.err;
  EXPECT_EQ(python("print([s.name for s in c.services.list() if "
                   "s.attrs['Spec'].get('Labels', {}).get('com.docker.compose.project') in "
                   "('shop', 'shop2')])"),
            "[]\n");
  EXPECT_EQ(networks_named_shop(), std::vector<std::string>{"shop_other"});

  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
}

// A project whose secret is missing: its two networks, a declared one and the implicit default
// of `db`, must not be made before the secret is found.
const char* const kMissingSecretFile = R"(services:
  db:
    image: 127.0.0.1:5000/t/alpine:3
    command: sleep 1d
  web:
    image: 127.0.0.1:5000/t/alpine:3
    command: sleep 1d
    networks: [front]
    secrets: [late_key]
networks:
  front: {}
secrets:
  late_key:
    external: true
)";

// `up` and `stack deploy` read everything a file needs before they make anything: a missing
// external secret leaves no network behind, and once it exists the same file deploys, the
// implicit default network named by its service included. A port published on one address is
// refused, by compose (naming the file and key) as by `vorn run -p`, before any request.
TEST(Compose, ChecksEverythingBeforeItMakesAnythingAndRefusesAPortOnOneAddress) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ClientNode node;
  ASSERT_TRUE(node.start());
  NodeDir& d = *node.dir;
  const std::string& vorn = node.vorn;
  const std::string& docker = node.docker;
  const fs::path err_file = d.base / "cli.err";
  const fs::path file = d.base / "late" / "compose.yaml";
  fs::create_directories(file.parent_path());
  write_file(file, kMissingSecretFile);
  auto run = [&](const std::string& command) { return run_apart(command, err_file); };
  auto ok = [&](const std::string& command) {
    Outcome o = run(command);
    EXPECT_EQ(o.status, 0) << command << "\n" << o.out << o.err;
    return o.out;
  };
  const auto networks_of = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& name : sorted_lines(ok(docker + " network ls --format '{{.Name}}'"))) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  };
  ASSERT_NE(ok(vorn + " swarm init").find("is now a manager."), std::string::npos);

  const std::string missing =
      "secret not found: late_key. Create it with `vorn secret create late_key <file>`; vorn "
      "compose never creates one from a file (a secret is immutable)\n";
  for (const std::string& verb : {"compose -p late -f " + file.string() + " up",
                                  "stack deploy -c " + file.string() + " late"}) {
    const Outcome refused = run(vorn + " " + verb);
    EXPECT_EQ(refused.status, 1) << verb << "\n" << refused.out << refused.err;
    EXPECT_EQ(refused.out, "") << verb;
    EXPECT_TRUE(refused.err.ends_with(missing)) << verb << "\n" << refused.err;
    EXPECT_EQ(networks_of("late"), std::vector<std::string>{}) << verb;
  }
  EXPECT_EQ(ok(docker + " service ls -q"), "");

  // Once the secret exists the project deploys, `web` naming the implicit default network too.
  ok("printf k | " + vorn + " secret create late_key -");
  std::string named_default = kMissingSecretFile;
  named_default.replace(named_default.find("[front]"), 7, "[default, front]");
  write_file(file, named_default);
  const Outcome deployed = run(vorn + " compose -p late -f " + file.string() + " up");
  ASSERT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  EXPECT_EQ(deployed.out,
            "network late_default created\nnetwork late_front created\nservice late_db "
            "created\nservice late_web created\n");
  EXPECT_EQ(networks_of("late"), (std::vector<std::string>{"late_default", "late_front"}));
  const std::string targets = ok(docker +
                                 " service inspect late_web --format "
                                 "'{{range .Spec.TaskTemplate.Networks}}{{.Target}} {{end}}'");
  const std::string default_id = ok(docker + " network inspect late_default --format '{{.ID}}'");
  const std::string front_id = ok(docker + " network inspect late_front --format '{{.ID}}'");
  const auto shown = [](const std::string& name, const std::string& id_line) {
    return std::vector<std::string>{name, id_line.substr(0, id_line.size() - 1)};
  };
  std::istringstream words(targets);
  std::vector<std::string> attached;
  for (std::string w; words >> w;) attached.push_back(w);
  ASSERT_EQ(attached.size(), 2u) << targets;
  const auto one_of = [](const std::string& w, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), w) != names.end();
  };
  EXPECT_TRUE(one_of(attached[0], shown("late_default", default_id))) << targets;
  EXPECT_TRUE(one_of(attached[1], shown("late_front", front_id))) << targets;

  // A port meant for the loopback only is refused, not widened to every address.
  const std::string refusal =
      "publishing on a specific address (127.0.0.1) is not supported: the port would be "
      "published on every address; publish without an address or not at all";
  const fs::path admin = d.base / "admin" / "compose.yaml";
  fs::create_directories(admin.parent_path());
  write_file(admin,
             "services:\n  admin:\n    image: 127.0.0.1:5000/t/alpine:3\n    ports:\n      - "
             "\"127.0.0.1:8001:8001\"\n");
  const Outcome short_form = run(vorn + " compose -p admin -f " + admin.string() + " up");
  EXPECT_EQ(short_form.status, 1) << short_form.out << short_form.err;
  EXPECT_TRUE(
      short_form.err.ends_with(admin.string() + ": services.admin.ports[0]: " + refusal + "\n"))
      << short_form.err;
  EXPECT_EQ(networks_of("admin"), std::vector<std::string>{});
  const std::string containers_before = ok(docker + " ps -aq");
  const Outcome run_p =
      run(vorn + " run -d -p 127.0.0.1:34080:8080 127.0.0.1:5000/t/alpine:3 sleep 1d");
  EXPECT_NE(run_p.status, 0) << run_p.out << run_p.err;
  EXPECT_TRUE(run_p.err.ends_with(refusal + "\n")) << run_p.err;
  EXPECT_EQ(ok(docker + " ps -aq"), containers_before);
}

}  // namespace
}  // namespace vorn::e2e
