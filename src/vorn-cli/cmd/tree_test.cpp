/*
 * Checks what the command-line parser makes of argument lists: either a filled Cli record, or a
 * ParseExit with a status and text for one of the two output streams. Most tests go through two
 * helpers, one per outcome, which turn the wrong outcome into a test failure and an empty value.
 * The comparison of tree scopes calls the parser directly, because its lines end either way. The
 * environment is passed in as a lookup function, so a test decides itself what DOCKER_HOST holds.
 */
#include "vorn-cli/cmd/tree.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorn::cli {
namespace {

// Answers nullopt for any name, so a parse with this lookup and no --host ends at the built-in
// socket address.
const EnvironmentLookup kNoEnvironment = [](std::string_view) -> std::optional<std::string> {
  return std::nullopt;
};

// The lambda holds its own copy of the value, because it is called after this function has
// returned and a reference to the parameter would dangle. Names other than DOCKER_HOST are
// reported as unset.
EnvironmentLookup environment_with_host(std::string value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_HOST") return value;
    return std::nullopt;
  };
}

// For lines that must parse. A ParseExit is recorded as a non-fatal failure with its status and
// both texts, and a default Cli comes back; a std::get on that record's command may then throw,
// which also counts against the test.
Cli parsed(const std::vector<std::string>& args, const EnvironmentLookup& env = kNoEnvironment) {
  auto outcome = parse_command_line(args, env);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err << exit->out;
    return {};
  }
  // The other alternative was ruled out above, so this get cannot throw; the move takes the record
  // out of the local variant without copying it.
  return std::get<Cli>(std::move(outcome));
}

// The counterpart of parsed, for lines that must not yield a record. ADD_FAILURE is used since the
// ASSERT macros return void and cannot stand in a function that returns a value.
ParseExit ended(const std::vector<std::string>& args) {
  auto outcome = parse_command_line(args, kNoEnvironment);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parse did not end";
  return {};
}

TEST(CommandTree, UsageErrorsHelpAndVersionEndTheParse) {
  struct Case {
    std::vector<std::string> args;
    // 0 when help or the version was asked for, 2 for a usage error.
    int status;
    // Names the stream that must carry text; the other one must stay empty.
    bool to_stdout;
  };
  // Some rows differ from an accepted line by one detail. -V is answered at the top level but
  // refused after ps. For stop -t, a hexadecimal number, a negative one, a leading blank and
  // 4294967296, one more than 32 unsigned bits can hold, are all refused.
  const Case cases[] = {
      {{}, 2, false},
      {{"volume"}, 2, false},
      {{"stack"}, 2, false},
      {{"compose"}, 2, false},
      {{"help"}, 2, false},
      {{"-V"}, 0, true},
      {{"--version"}, 0, true},
      {{"ps", "-V"}, 2, false},
      {{"--help"}, 0, true},
      {{"volume", "ls", "--help"}, 0, true},
      {{"stop", "-t", "0x10", "c"}, 2, false},
      {{"stop", "-t", "-1", "c"}, 2, false},
      {{"stop", "-t", "4294967296", "c"}, 2, false},
      {{"stop", "-t", " 5", "c"}, 2, false},
      {{"stop"}, 2, false},
      {{"ps", "version"}, 2, false},
      {{"exec", "c"}, 2, false},
      {{"run", "--pull", "sometimes", "alpine"}, 2, false},
      {{"stack", "deploy", "--prune", "yes", "s"}, 2, false},
      {{"node", "update", "--role", "boss", "n"}, 2, false},
  };
  for (const auto& c : cases) {
    const ParseExit exit = ended(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.status, c.status) << line;
    // Together with the next check this proves that exactly one stream is used: with to_stdout
    // true, out must have text and err must be empty, and with false the reverse.
    EXPECT_EQ(exit.out.empty(), !c.to_stdout) << line;
    EXPECT_EQ(exit.err.empty(), c.to_stdout) << line;
  }
  // The table above checks only that text is present; these comparisons fix its wording, down to
  // the final line feed.
  EXPECT_EQ(ended({"-V"}).out, "vorn 0.1.0\n");
  EXPECT_EQ(
      ended({"help"}).err,
      "The following argument was not expected: help\nRun with --help for more information.\n");
  // A missing verb or subcommand prints that command's help as the usage error.
  EXPECT_EQ(ended({}).err, ended({"--help"}).out);
  EXPECT_EQ(ended({"volume"}).err, ended({"volume", "--help"}).out);
}

// Building only the named verb's part of the tree parses every command line as the whole tree
// does: the same record, the same help, the same usage errors, whatever follows the verb.
TEST(CommandTree, TheNamedVerbsPartParsesAsTheWholeTree) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"help"},
      {"nosuchverb", "x"},
      {"--help"},
      {"-V"},
      {"--host", "unix:///a", "version"},
      {"--host=unix:///a", "service", "ls"},
      {"--host"},
      {"version"},
      {"version", "extra"},
      {"version", "ps"},
      {"images", "volume", "ls"},
      {"ps", "version"},
      {"ps", "-a", "service"},
      {"ps", "--help"},
      {"run", "--name", "x", "alpine", "sh", "-c", "true"},
      {"stop", "-t", "0x10", "c"},
      {"exec", "c"},
      {"pull", "alpine"},
      {"images", "-q"},
      {"build", "--help"},
      {"volume"},
      {"volume", "ls", "--help"},
      {"network", "create", "n"},
      {"system", "prune", "-a"},
      {"swarm", "init"},
      {"cluster", "join-token", "-q", "worker"},
      {"cluster"},
      {"ca", "rotate", "-q"},
      {"node", "update", "--role", "boss", "n"},
      {"compose"},
      {"compose", "up", "-d"},
      {"service"},
      {"service", "--help"},
      {"service", "ps", "web", "--no-trunc"},
      {"service", "ls", "-q"},
      {"service", "create", "--replicas", "x", "alpine"},
      {"service", "scale", "web=2", "--host", "unix:///b"},
      {"service", "ls", "volume"},
      {"stack", "deploy", "--prune", "yes", "s"},
      {"secret", "ls"},
      {"config", "--help"},
      {"service", "-H", "x", "ls"},
  };
  for (const auto& args : lines) {
    const auto named = parse_command_line(args, kNoEnvironment, TreeScope::NamedVerb);
    const auto whole = parse_command_line(args, kNoEnvironment, TreeScope::Whole);
    const std::string line = ::testing::PrintToString(args);
    // Fatal, because the std::get calls below assume that both results hold the same alternative
    // and would throw otherwise.
    ASSERT_EQ(named.index(), whole.index()) << line;
    // When the parse ended, all three fields must agree, so a partial tree may not change even the
    // help text. There is no record to compare then, hence the continue.
    if (const auto* exit = std::get_if<ParseExit>(&whole)) {
      const auto& other = std::get<ParseExit>(named);
      EXPECT_EQ(other.status, exit->status) << line;
      EXPECT_EQ(other.out, exit->out) << line;
      EXPECT_EQ(other.err, exit->err) << line;
      continue;
    }
    const auto& cli = std::get<Cli>(whole);
    const auto& other = std::get<Cli>(named);
    EXPECT_EQ(other.verb_path, cli.verb_path) << line;
    EXPECT_EQ(other.host, cli.host) << line;
    // Compares which record was chosen, not its fields. For a grouped verb this index names the
    // group alone; the inner verb is told apart by verb_path, as in "volume create".
    EXPECT_EQ(other.command.index(), cli.command.index()) << line;
  }
}

// Finds the descriptions one after another, so both a changed text and a changed order fail.
TEST(CommandTree, HelpListsTheVerbsInOrderWithTheSwarmAlias) {
  const std::string help = ended({"--help"}).out;
  const char* lines[] = {
      "Show the Vorn version information (client and server)",
      "Create and run a new container from an image",
      "List containers",
      "Stop one or more running containers",
      "Kill one or more running containers",
      "Remove one or more containers",
      "Block until one or more containers stop, then print their exit codes",
      "Fetch the logs of a container",
      "Execute a command in a running container",
      "Return low-level information on containers",
      "Download an image from a registry",
      "Push an image from this node's store to a registry (client-side, like `vorn build`)",
      "Create a tag `TARGET_IMAGE` that refers to `SOURCE_IMAGE`",
      "Build a FreeBSD image from a Vornfile into this node's store",
      "List images",
      "Manage volumes",
      "Manage networks",
      "Manage Vorn itself",
      "Manage the swarm. `vorn cluster` is an accepted alias: the docker verb is kept for "
      "compatibility, the alias reads better in Vorn's own docs",
      "View and rotate the cluster root CA (docker's `swarm ca`, as its own verb: certificate "
      "operations deserve better than a flag pile)",
      "Manage swarm nodes",
      "Deploy a Compose file as cluster services (stack semantics, not `docker compose`'s).",
      "Manage services",
      "Manage stacks \u2014 Docker's `docker stack` verbs on Vorn's compose machinery (a stack is "
      "one compose file's services and networks)",
      "Manage secrets",
      "Manage configs",
  };
  // Where the last match began. The next search starts there, so an entry moved ahead of its
  // predecessor is not found.
  std::size_t at = 0;
  for (const char* line : lines) {
    // The added line feed demands that the description ends its line: "List images" followed by
    // further words would not match.
    const auto found = help.find(std::string(line) + "\n", at);
    // Fatal, because storing npos as the next starting point would make the remaining searches
    // fail as well and hide which entry was at fault.
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
  EXPECT_NE(help.find("swarm, cluster "), std::string::npos);
  // Equal texts mean that the help does not depend on whether the alias or the verb itself was
  // typed.
  EXPECT_EQ(ended({"cluster", "init", "--help"}).out, ended({"swarm", "init", "--help"}).out);
  const std::string compose = ended({"compose", "--help"}).out;
  // The closing words of the long compose description must end a line in the help of compose
  // itself, and the checks below keep them out of the help of compose up.
  EXPECT_NE(compose.find("service and the key named, never silently ignored.\n"),
            std::string::npos);
  EXPECT_EQ(compose.find("docs/"), std::string::npos);
  EXPECT_EQ(ended({"compose", "up", "--help"}).out.find("never silently ignored."),
            std::string::npos);
  // The descriptions of the pull policies and of the trailing command must reach the help of run,
  // not just the names of the options.
  const std::string run = ended({"run", "--help"}).out;
  for (const char* text :
       {"Pull image before running", "Always pull before creating",
        "Pull only when the daemon says the image is missing (default)",
        "Never pull; a missing image is an error", "Command and arguments to run in the container"})
    EXPECT_NE(run.find(text), std::string::npos) << text;
}

// `service update --help` says what the verb changes and where the rest is changed.
TEST(CommandTree, ServiceUpdateHelpSaysWhatItChanges) {
  // The searches need each phrase unbroken, so wrapping the help in the middle of one would fail
  // here. The whole text is printed on failure.
  const std::string help = ended({"service", "update", "--help"}).out;
  EXPECT_NE(help.find("Update a service's image, replicas, placement, labels, resources and "
                      "update and rollback policies"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Secrets, configs, networks, mounts, published ports and environment are "
                      "not changed here"),
            std::string::npos)
      << help;
}

// Proves the precedence from the bottom up: the default with nothing set, then the environment
// over the default, then the option over the environment.
TEST(CommandTree, HostFromTheCommandLineAtAnyDepthThenEnvironmentThenDefault) {
  EXPECT_EQ(parsed({"version"}).host, "unix:///var/run/vorn.sock");
  EXPECT_EQ(parsed({"version"}, environment_with_host("unix:///env.sock")).host,
            "unix:///env.sock");
  // --host stands before the verb, after it, between a group and its inner verb, and joined to its
  // value by an equals sign. The environment names another socket, so an option that was missed
  // would show up as env.sock.
  const std::vector<std::vector<std::string>> lines = {
      {"--host", "unix:///a.sock", "ps"},           {"ps", "--host", "unix:///a.sock"},
      {"volume", "ls", "--host", "unix:///a.sock"}, {"volume", "--host", "unix:///a.sock", "ls"},
      {"cluster", "init", "--host=unix:///a.sock"},
  };
  for (const auto& line : lines)
    EXPECT_EQ(parsed(line, environment_with_host("unix:///env.sock")).host, "unix:///a.sock")
        << ::testing::PrintToString(line);
}

// Reads the parsed values back through the variants: a plain verb's record sits directly in
// command, while a group such as volume holds a second variant that needs a second std::get.
TEST(CommandTree, RecordsAreFilled) {
  // Here alpine is the image and ls begins the container's command. From ls on the words are kept
  // as they are, so "--host z" lands in the command and the host stays at the default.
  Cli run = parsed({"run", "-d", "-e", "A=1", "-e", "B=2", "--pull", "never", "alpine", "ls", "-l",
                    "--host", "z"});
  auto& r = std::get<cmd::run::RunArgs>(run.command);
  EXPECT_TRUE(r.detach);
  EXPECT_EQ(r.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(r.pull, cmd::run::PullPolicy::Never);
  EXPECT_EQ(r.image, "alpine");
  EXPECT_EQ(r.command, (std::vector<std::string>{"ls", "-l", "--host", "z"}));
  EXPECT_EQ(run.host, "unix:///var/run/vorn.sock");
  EXPECT_EQ(run.verb_path, "run");

  auto exec = parsed({"exec", "-i", "c1", "sh", "-c", "echo hi"});
  auto& e = std::get<cmd::exec::ExecArgs>(exec.command);
  EXPECT_TRUE(e.interactive);
  EXPECT_EQ(e.container, "c1");
  EXPECT_EQ(e.command, (std::vector<std::string>{"sh", "-c", "echo hi"}));

  // A leading plus sign is accepted, unlike the forms refused in the first test. Without -t the
  // time stays nullopt, which keeps "not given" distinct from a given 0.
  auto stop = parsed({"stop", "-t", "+30", "a", "b"});
  auto& s = std::get<cmd::containers::StopArgs>(stop.command);
  EXPECT_EQ(s.time, 30u);
  EXPECT_EQ(s.containers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<cmd::containers::StopArgs>(parsed({"stop", "a"}).command).time, std::nullopt);

  // The tail is kept as text, and its default is the word "all", not a number.
  auto logs = parsed({"logs", "c"});
  EXPECT_EQ(std::get<cmd::logs::LogsArgs>(logs.command).tail, "all");

  auto volume = parsed({"volume", "create", "--label", "a=b", "v1"});
  auto& v = std::get<cmd::volume::CreateArgs>(std::get<cmd::volume::VolumeCommand>(volume.command));
  EXPECT_EQ(v.name, "v1");
  EXPECT_EQ(v.label, (std::vector<std::string>{"a=b"}));
  EXPECT_EQ(volume.verb_path, "volume create");
  // A volume may be created without a name; the record then holds nullopt, not an empty string.
  auto anonymous = parsed({"volume", "create"});
  EXPECT_EQ(
      std::get<cmd::volume::CreateArgs>(std::get<cmd::volume::VolumeCommand>(anonymous.command))
          .name,
      std::nullopt);

  // Typed as cluster, the line fills the swarm record, and verb_path gives the name "swarm
  // join-token", so later code need not know the alias.
  auto swarm = parsed({"cluster", "join-token", "-q", "manager"});
  const auto& token =
      std::get<cmd::swarm::JoinTokenArgs>(std::get<cmd::swarm::SwarmCommand>(swarm.command));
  EXPECT_EQ(token.role, "manager");
  EXPECT_TRUE(token.quiet);
  EXPECT_FALSE(token.rotate);
  EXPECT_EQ(swarm.verb_path, "swarm join-token");

  // Repeated -c values are kept in the order given. --prune takes a value and is true when left
  // out, so "--prune false" is the way to turn it off.
  auto deploy = parsed({"stack", "deploy", "-c", "a.yml", "-c", "b.yml", "--prune", "false", "s"});
  auto& d = std::get<cmd::stack::DeployArgs>(std::get<cmd::stack::StackCommand>(deploy.command));
  EXPECT_EQ(d.compose_file, (std::vector<std::string>{"a.yml", "b.yml"}));
  EXPECT_FALSE(d.prune);
  EXPECT_TRUE(std::get<cmd::stack::DeployArgs>(
                  std::get<cmd::stack::StackCommand>(parsed({"stack", "deploy", "s"}).command))
                  .prune);

  auto demote = parsed({"node", "demote", "n1", "n2"});
  auto& dm = std::get<cmd::node::Demote>(std::get<cmd::node::NodeCommand>(demote.command));
  EXPECT_EQ(dm.args.nodes, (std::vector<std::string>{"n1", "n2"}));

  auto ca = parsed({"ca", "rotate", "-q"});
  auto& c = std::get<cmd::ca::CaArgs>(ca.command);
  // Fatal, because the next line dereferences command, which is unset when ca is given without a
  // verb, as with --rotate below.
  ASSERT_TRUE(c.command);
  EXPECT_TRUE(c.command->quiet);
  EXPECT_FALSE(std::get<cmd::ca::CaArgs>(parsed({"ca", "--rotate"}).command).command);

  // An empty list of secrets passes the parser, whereas stop without a container is a usage error.
  auto secret = parsed({"secret", "rm"});
  EXPECT_TRUE(std::get<cmd::secret::RmArgs>(std::get<cmd::secret::SecretCommand>(secret.command))
                  .secrets.empty());
  auto compose = parsed({"compose", "config"});
  EXPECT_TRUE(std::holds_alternative<cmd::compose::ConfigArgs>(
      std::get<cmd::compose::ComposeArgs>(compose.command).command));

  // The shared options stand before or after the verb, into one record.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"compose", "-p", "shop", "-f", "a.yaml", "up", "--remove-orphans"},
           {"compose", "up", "-p", "shop", "--file", "a.yaml", "--remove-orphans"},
           {"compose", "-f", "a.yaml", "up", "--project-name", "shop", "--remove-orphans"}}) {
    // The three orders must give the same record, whichever side of up the file and project name
    // stand on, and an option not given must stay unset.
    auto up = parsed(args);
    const auto& a = std::get<cmd::compose::ComposeArgs>(up.command);
    EXPECT_EQ(a.file, std::vector<std::string>{"a.yaml"});
    EXPECT_EQ(a.project_name, "shop");
    EXPECT_FALSE(a.project_directory);
    const auto& u = std::get<cmd::compose::UpArgs>(a.command);
    EXPECT_TRUE(u.remove_orphans);
    EXPECT_FALSE(u.detach);
  }
  // One -f before the verb and one after it add up to two files; the later does not replace the
  // earlier. After down, -v sets volumes.
  auto two = parsed({"compose", "-f", "a", "down", "-f", "b", "-v", "--project-directory", "d"});
  const auto& two_args = std::get<cmd::compose::ComposeArgs>(two.command);
  EXPECT_EQ(two_args.file.size(), 2u);
  EXPECT_EQ(two_args.project_directory, "d");
  EXPECT_TRUE(std::get<cmd::compose::DownArgs>(two_args.command).volumes);
  auto ps = parsed({"compose", "ps", "-q", "--no-trunc"});
  const auto& p =
      std::get<cmd::compose::PsArgs>(std::get<cmd::compose::ComposeArgs>(ps.command).command);
  EXPECT_TRUE(p.quiet && p.no_trunc);
}

// An option a verb with a command line does not know is refused by name, wherever it stands before
// the command (it is never taken for the program, nor its value for the image); the command is
// every word from its first on, known options included.
TEST(CommandTree, UnknownOptionsBeforeTheCommandAreRefused) {
  struct Refused {
    std::vector<std::string> args;
    // The first line of the message; the loop below adds the pointer to --help that ends it.
    std::string err;
  };
  // Unknown options are gathered into one message, which turns plural for two: in "run -d --bogus
  // --x=1 img" the known -d is left out. In the service create row dnsrr, the value after
  // --endpoint-mode, is neither reported nor taken for the image. An unknown option between image
  // and command is refused as well.
  const Refused refused[] = {
      {{"run", "--bogus-flag", "img", "true"},
       "The following argument was not expected: --bogus-flag"},
      {{"run", "-d", "--bogus", "--x=1", "img"},
       "The following arguments were not expected: --bogus --x=1"},
      {{"run", "img", "--bogus", "true"}, "The following argument was not expected: --bogus"},
      {{"service", "create", "-d", "--name", "sec2", "--endpoint-mode", "dnsrr", "img", "sleep",
        "1000"},
       "The following arguments were not expected: -d --endpoint-mode"},
      {{"exec", "--privileged", "c1", "ls"},
       "The following argument was not expected: --privileged"},
  };
  for (const auto& c : refused) {
    const ParseExit exit = ended(c.args);
    EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.err, c.err + "\nRun with --help for more information.\n")
        << ::testing::PrintToString(c.args);
  }
  // The image does not end option parsing, the command's first word does. So -d after img still
  // sets detach, while "--name x" after sh goes to the container and the name stays web.
  auto run = parsed({"run", "--name", "web", "img", "-d", "sh", "--bogus", "--name", "x"});
  const auto& r = std::get<cmd::run::RunArgs>(run.command);
  EXPECT_EQ(r.image, "img");
  EXPECT_EQ(r.name, "web");
  EXPECT_TRUE(r.detach);
  EXPECT_EQ(r.command, (std::vector<std::string>{"sh", "--bogus", "--name", "x"}));
  auto create = parsed({"service", "create", "--name", "s", "img", "sleep", "--replicas", "2"});
  const auto& sc =
      std::get<cmd::service::CreateArgs>(std::get<cmd::service::ServiceCommand>(create.command));
  EXPECT_EQ(sc.image, "img");
  // --replicas came after sleep, so it belongs to the command and the service's own count stays
  // unset.
  EXPECT_EQ(sc.replicas, std::nullopt);
  EXPECT_EQ(sc.command, (std::vector<std::string>{"sleep", "--replicas", "2"}));
}

// `inspect -f` is refused as any unknown option is, and the help says what inspect prints instead.
TEST(CommandTree, InspectHelpSaysWhatItPrintsWithoutAFormat) {
  EXPECT_EQ(ended({"inspect", "-f", "{{.State.Status}}", "web"}).status, 2);
  const std::string help = ended({"inspect", "--help"}).out;
  EXPECT_NE(help.find("There is no -f/--format template"), std::string::npos) << help;
  // The example in the help indexes with .[0] because inspect prints an array even for a single
  // name.
  EXPECT_NE(help.find("vorn inspect web | jq -r '.[0].State.Status'"), std::string::npos) << help;
}

}  // namespace
}  // namespace vorn::cli
