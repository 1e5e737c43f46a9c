/*
 * Turns the words of a vorn command line into one filled Cli value, or into a ParseExit holding an
 * exit code and text to print. parse_command_line creates a Tree, in which TreeBuilder declares
 * verbs on a CLI11 app and ties their options to fields of Records. While CLI11 parses, options
 * write into those records; once the line has passed its checks, the callback of the selected verb
 * moves its record into chosen. The daemon address is then taken from --host, the environment or a
 * default, and the path of the verb is added. Callbacks hold references into the tree, so it has
 * to stay at one address until the result is taken out.
 */
#include "vorn-cli/cmd/tree.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "vorn-cli/cmd/parse.hpp"

namespace vorn::cli {
namespace {

constexpr const char* kAbout = "Vorn: a container engine for FreeBSD";
constexpr const char* kHostHelp = "Daemon socket to connect to (docker-style URL)";

// A raw string, so the line breaks typed here are part of the text. It becomes the footer of the
// compose app alone, not of up, down, ps or config.
constexpr const char* kComposeLongHelp =
    R"(`vorn compose up` creates one *service* per compose service on a shared
overlay network, scheduled across the whole cluster -- the semantics of
`docker stack deploy`, not of `docker compose`, because Vorn has no
standalone containers: every container is a task of a service.

Services are named <project>_<service> and answer to the compose service
name as a DNS alias, so the hostnames inside the file keep working. The
project name comes from -p, else `COMPOSE_PROJECT_NAME`, else the file's
`name:`, else the directory; `down` removes exactly the objects `up`
labelled with it, and nothing else.

Anything outside the supported subset is refused with the file, the
service and the key named, never silently ignored.)";

// A verb whose words after its options end in a command line (run IMAGE COMMAND..., exec
// CONTAINER COMMAND...), as a prefix command: CLI11 keeps the options such a verb does not know
// among its remaining words, beside the command line, and the kind each word was read as tells
// them apart. The verb refuses them: a word it does not know must never become the program, nor
// the value of such an option its IMAGE.
class CommandLineVerb final : public CLI::App {
 public:
  // Forwards to the App constructor that takes a parent, which CLI11 keeps protected, hence the
  // subclass. That constructor copies inherited settings from the parent, the help flag among
  // them; with a null parent the verb would have no --help, because adding a ready-made app later
  // only links it in.
  CommandLineVerb(std::string help, std::string name, CLI::App* parent)
      : CLI::App(std::move(help), std::move(name), parent) {}

  // Throws the usage error of the options the verb did not know, when there are any.
  void refuse_unknown_options() const {
    // Collected in command line order, since missing_ grows as the words are read.
    std::vector<std::string> unknown;
    for (const auto& [kind, word] : missing_) {
      // In "vorn run --bogus img sh -c ls", --bogus was read as a long option and lands in
      // unknown. The words sh, -c and ls do not: from the first command word on, CLI11 stores the
      // rest without looking for options, so -c is not held against run.
      if (kind == CLI::detail::Classifier::LONG || kind == CLI::detail::Classifier::SHORT) {
        unknown.push_back(word);
      }
    }
    if (unknown.empty()) return;
    // CLI11 joins the words of its error last-first, as it takes its arguments.
    std::reverse(unknown.begin(), unknown.end());
    // Thrown from inside a verb's callback, so it leaves through root.parse and is reported by
    // parse_command_line like any other usage error, with exit code 2.
    throw CLI::ExtrasError(std::move(unknown));
  }
};

// Every record a command line can fill, alive for the whole parse so that CLI11 can write into
// them; the chosen one is moved into `Cli::command` at the end.
struct Records {
  cmd::run::RunArgs run;
  // The text form of --pull, kept beside the record because the record itself holds an enum. The
  // initial value is both the default shown in the help and the one used when the option is
  // absent; run() translates it.
  std::string pull_policy = "missing";
  cmd::ps::PsArgs ps;
  cmd::containers::StopArgs stop;
  cmd::containers::KillArgs kill;
  cmd::containers::RmArgs rm;
  cmd::containers::WaitArgs wait;
  cmd::logs::LogsArgs logs;
  cmd::exec::ExecArgs exec;
  cmd::inspect::InspectArgs inspect;
  cmd::pull::PullArgs pull;
  cmd::push::PushArgs push;
  cmd::build::BuildArgs build;
  cmd::tag::TagArgs tag;
  cmd::images::ImagesArgs images;
  cmd::volume::LsArgs volume_ls;
  cmd::volume::CreateArgs volume_create;
  cmd::volume::RmArgs volume_rm;
  cmd::network::LsArgs network_ls;
  cmd::network::CreateArgs network_create;
  cmd::network::InspectArgs network_inspect;
  cmd::network::RmArgs network_rm;
  cmd::system::PruneArgs prune;
  cmd::ca::CaArgs ca;
  cmd::ca::RotateArgs ca_rotate;
  cmd::node::LsArgs node_ls;
  cmd::node::InspectArgs node_inspect;
  cmd::node::UpdateArgs node_update;
  cmd::node::RmArgs node_rm;
  // Promote and demote share this argument type, so the record alone does not say which verb was
  // given. Their callbacks wrap it in Promote or Demote to keep the two apart.
  cmd::node::RoleArgs node_promote;
  cmd::node::RoleArgs node_demote;
  // Holds the file and project options common to all compose verbs. The chosen verb's own record,
  // one of the four below, is copied into its command field before the whole is moved out.
  cmd::compose::ComposeArgs compose;
  cmd::compose::UpArgs compose_up;
  cmd::compose::DownArgs compose_down;
  cmd::compose::PsArgs compose_ps;
  cmd::compose::ConfigArgs compose_config;
  cmd::stack::DeployArgs stack_deploy;
  // The text form of --prune on stack deploy, turned into a bool in that verb's callback. Starting
  // at "true" is what makes pruning the default.
  std::string stack_prune = "true";
  cmd::stack::ServicesArgs stack_services;
  cmd::stack::PsArgs stack_ps;
  cmd::stack::RmArgs stack_rm;
  cmd::stack::ConfigArgs stack_config;
  cmd::secret::CreateArgs secret_create;
  cmd::secret::LsArgs secret_ls;
  cmd::secret::InspectArgs secret_inspect;
  cmd::secret::RmArgs secret_rm;
  cmd::config::CreateArgs config_create;
  cmd::config::LsArgs config_ls;
  cmd::config::InspectArgs config_inspect;
  cmd::config::RmArgs config_rm;
  cmd::service::CreateArgs service_create;
  cmd::service::LsArgs service_ls;
  cmd::service::PsArgs service_ps;
  cmd::service::InspectArgs service_inspect;
  cmd::service::ScaleArgs service_scale;
  cmd::service::RmArgs service_rm;
  cmd::service::UpdateArgs service_update;
  cmd::swarm::InitArgs swarm_init;
  cmd::swarm::JoinArgs swarm_join;
  cmd::swarm::LeaveArgs swarm_leave;
  cmd::swarm::UpdateArgs swarm_update;
  cmd::swarm::JoinTokenArgs swarm_join_token;
  cmd::swarm::UnlockArgs swarm_unlock;
  cmd::swarm::UnlockKeyArgs swarm_unlock_key;
};

// Numbers are read as text and checked here: CLI11 itself would take "-1" into an unsigned
// option as 2^64-1, read "0x10" as 16 and accept " 5".
CLI::Validator unsigned_32() {
  // CLI11 takes an empty returned string as acceptance and other text as the error to report. The
  // empty description at the end keeps the validator from adding words of its own to the option's
  // help.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_decimal<std::uint32_t>(value)) return {};
        return fmt::format("invalid value {}: expected a decimal number from 0 to 4294967295",
                           value);
      },
      "");
}

// Counts of services and policies: the whole unsigned 64-bit range, decimal only.
CLI::Validator unsigned_64() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Only tests the text and leaves it unchanged; the option's callback parses it again to
        // get the number. Both must use the same integer type, or a value accepted here could fail
        // to convert there.
        if (parse_decimal<std::uint64_t>(value)) return {};
        return fmt::format(
            "invalid value {}: expected a decimal number from 0 to 18446744073709551615", value);
      },
      "");
}

// A 32-bit float as the C library reads it, the whole text: "0.5", "1e40" (infinity) and "nan"
// are numbers here, so that the range check of the merge words the refusal of out-of-range
// ratios itself.
std::optional<float> parse_float32(const std::string& text) {
  // strtof skips leading white space, so " 0.5" has to be refused before it is called. The cast
  // matters because isspace is undefined for negative char values, which bytes above 127 are where
  // char is signed.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0)
    return std::nullopt;
  // Looks past one sign so that "-0x1" is caught by the next test as well as "0x1". The view is
  // used for that test only; strtof still gets the whole text, sign included.
  const std::string_view digits = text.front() == '+' || text.front() == '-'
                                      ? std::string_view(text).substr(1)
                                      : std::string_view(text);
  // strtof would read "0x10" as 16, while these options accept decimal notation only. The size
  // test comes first so that a lone "0" is not read past its end.
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    return std::nullopt;
  char* end = nullptr;
  // errno is not consulted, so a number too large for a float comes back as infinity instead of
  // being refused here.
  const float value = std::strtof(text.c_str(), &end);
  // Requires strtof to have used every character: "0.5x" stops one short and is refused. A lone
  // "+" converts nothing, which leaves end at the start of the text, and is refused the same way.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Declares the verbs on a root app owned by someone else and connects them to the caller's
// records. The callbacks it installs capture this object and references into the records, so the
// builder, the records and both optionals must outlive the parse and must not move. The static
// helpers capture only their target, which has to live just as long.
class TreeBuilder {
 public:
  // Stores references and declares nothing yet; build() does the work, and is called once per
  // root.
  TreeBuilder(CLI::App& root, Records& r, std::optional<std::string>& host,
              std::optional<Command>& chosen)
      : root_(root), r_(r), host_(host), chosen_(chosen) {}

  // The apps that need a subcommand: given without one, they print their help as a usage error.
  std::set<const CLI::App*> needs_subcommand;

  // The whole tree, or with `only` the part that declares that verb (the root's own options
  // always): building every verb's options is most of a short command's parsing time.
  void build(std::optional<std::string_view> only);

 private:
  void add_host(CLI::App* app) {
    // Each app gets its own --host option, yet they all write to one place. CLI11 runs an app's
    // option callbacks before those of its subcommands, so in "vorn --host A ps --host B" the
    // value B is the one that stays.
    app->add_option_function<std::string>(
           "--host", [this](const std::string& v) { host_ = v; }, kHostHelp)
        ->type_name("URL");
  }

  // Most verbs are made here, so that --host is accepted after the verb as well as before it. The
  // app belongs to its parent; the returned pointer is for adding options.
  CLI::App* sub(CLI::App* parent, const char* name, const char* help) {
    CLI::App* app = parent->add_subcommand(name, help);
    add_host(app);
    return app;
  }

  // For a verb that means nothing by itself, such as volume. It gets no callback, so naming it
  // alone leaves chosen_ empty, and its entry in needs_subcommand makes parse_command_line answer
  // with help.
  CLI::App* group(CLI::App* parent, const char* name, const char* help) {
    CLI::App* app = sub(parent, name, help);
    // The minimum of 0 keeps CLI11 from raising its own error, so the missing subcommand can be
    // answered with the help text. The maximum of 1 also stops a later word from being taken for a
    // second subcommand.
    app->require_subcommand(0, 1);
    needs_subcommand.insert(app);
    return app;
  }

  // For a top-level verb whose record is itself one of the forms of Command. Nothing is copied at
  // declaration time: the callback runs after the options have filled the record, and moves it
  // out, so the record is spent afterwards.
  template <typename T>
  void choose(CLI::App* app, T& record) {
    app->callback([this, &record] { chosen_ = Command(std::move(record)); });
  }

  // Like choose, for a verb inside a group: the record is first wrapped in the group's own command
  // type, such as VolumeCommand, and that in Command. Group must be named by the caller, as it
  // cannot be deduced from the arguments.
  template <typename Group, typename T>
  void choose_in(CLI::App* app, T& record) {
    app->callback([this, &record] { chosen_ = Command(Group(std::move(record))); });
  }

  static void text(CLI::App* app, const char* name, std::optional<std::string>& target,
                   const char* help, const char* value_name) {
    // A callback instead of a direct binding, so that the optional stays empty when the option is
    // absent. The command can then tell "not given" from a value. Capturing target by reference
    // reaches the record's field itself, which is still there after this function returns.
    app->add_option_function<std::string>(
           name, [&target](const std::string& v) { target = v; }, help)
        ->type_name(value_name);
  }

  static void list(CLI::App* app, const char* name, std::vector<std::string>& target,
                   const char* help, const char* value_name) {
    // By default a CLI11 vector option keeps taking words, so "-e A=1 nginx" would swallow the
    // image name. Limited to one word per use, "-e A=1 -e B=2 nginx" gives the list A=1, B=2 and
    // leaves nginx as IMAGE. take_all is what keeps the value of every repetition.
    app->add_option(name, target, help)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
  }

  // A name without leading hyphens makes CLI11 read the option by position. Positionals are filled
  // in the order they are declared, so for verbs with two of them the order of the calls is part
  // of the command's syntax.
  static void positional(CLI::App* app, const char* name, std::string& target, const char* help) {
    app->add_option(name, target, help)->required()->type_name("");
  }

  // Takes one or more words into target. With required set to false, no words at all also parses,
  // and the command receives an empty list to deal with.
  static void positionals(CLI::App* app, const char* name, std::vector<std::string>& target,
                          const char* help, bool required = true) {
    auto* opt = app->add_option(name, target, help)->type_name("");
    if (required) opt->required();
  }

  // A verb with a command line after its options (see CommandLineVerb).
  CommandLineVerb* command_line_verb(CLI::App* parent, const char* name, const char* help) {
    // The cast is sound because the object was created as a CommandLineVerb just here, and
    // add_subcommand returns that same object through a base pointer. The concrete type is needed
    // by the callbacks, which call refuse_unknown_options.
    auto* app = static_cast<CommandLineVerb*>(
        parent->add_subcommand(std::make_shared<CommandLineVerb>(help, name, parent)));
    add_host(app);
    // With this setting CLI11 no longer raises its own error for words it cannot place. Every
    // callback of such a verb must therefore call refuse_unknown_options before it uses
    // remaining().
    app->prefix_command();
    return app;
  }

  void run();
  void system();
  void ca();
  void compose();
  void containers();
  void images();
  void volume();
  void network();
  void node();
  void stack();
  void compose_options(CLI::App* app);
  void secret_and_config();
  void swarm();
  void service();
  void service_create(CLI::App* service);
  void service_update(CLI::App* service);
  void policy(CLI::App* app, cmd::service::PolicyArgs& p);

  static void count(CLI::App* app, const char* name, std::optional<std::uint64_t>& target,
                    const char* help) {
    // CLI11 runs the check before the callback, so the parse in the callback sees only text the
    // validator has accepted. An absent option leaves the optional empty, which differs from a
    // given 0: for --update-parallelism 0 means all tasks at once.
    app->add_option_function<std::string>(
           name, [&target](const std::string& v) { target = parse_decimal<std::uint64_t>(v); },
           help)
        ->type_name("N")
        ->check(unsigned_64());
  }

  static void ratio(CLI::App* app, const char* name, std::optional<float>& target,
                    const char* help) {
    // Checks only that the text is a number, so "1.5" passes here although the help speaks of 0 to
    // 1. The check and the callback share parse_float32, so accepted text converts.
    app->add_option_function<std::string>(
           name, [&target](const std::string& v) { target = parse_float32(v); }, help)
        ->type_name("RATIO")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              if (parse_float32(value)) return {};
              return fmt::format("invalid value {}: expected a number", value);
            },
            ""));
  }

  static void one_of(CLI::App* app, const char* name, std::optional<std::string>& target,
                     const char* help, const char* value_name, std::vector<std::string> accepted) {
    // The comparison is exact, letter case included: "pause" is accepted where "Pause" is a usage
    // error. The accepted words also appear in the option's help, as CLI11 describes the validator
    // there.
    app->add_option_function<std::string>(
           name, [&target](const std::string& v) { target = v; }, help)
        ->type_name(value_name)
        ->check(CLI::IsMember(std::move(accepted)));
  }

  CLI::App& root_;
  Records& r_;
  std::optional<std::string>& host_;
  std::optional<Command>& chosen_;
};

// The root's options and its entry in needs_subcommand come first and do not depend on only, so
// even a tree without verbs can parse --host or print its version. With only set to "stop", the
// part holding stop is built whole, ps, kill and the others with it, and the remaining parts are
// skipped.
void TreeBuilder::build(std::optional<std::string_view> only) {
  add_host(&root_);
  root_.set_version_flag("-V,--version", fmt::format("vorn {}", kVersion));
  // One verb at most. Once it has been read, later words are no longer matched against the verbs,
  // so in "vorn stop ps" the word ps is a container name.
  root_.require_subcommand(0, 1);
  needs_subcommand.insert(&root_);
  // The verbs each part declares; a part is built for the whole tree or for one of its verbs.
  const auto wanted = [&](std::initializer_list<std::string_view> verbs) {
    // An absent only selects every part. Each list passed in below must name all the verbs its
    // part declares: one left out would make parse_command_line build a tree without it, then the
    // whole tree as well.
    return !only || std::find(verbs.begin(), verbs.end(), *only) != verbs.end();
  };

  if (wanted({"version"})) {
    auto* version = sub(&root_, "version", "Show the Vorn version information (client and server)");
    // There are no options to collect, so the value is made in the callback and needs no entry in
    // Records.
    version->callback([this] { chosen_ = Command(VersionArgs{}); });
  }
  if (wanted({"run"})) run();
  if (wanted({"ps", "stop", "kill", "rm", "wait", "logs", "exec", "inspect"})) containers();
  if (wanted({"pull", "push", "tag", "build", "images"})) images();
  if (wanted({"volume"})) volume();
  if (wanted({"network"})) network();
  if (wanted({"system"})) system();
  // The alias is listed beside the name, because only holds the word as typed and "vorn cluster
  // init" must select this part too.
  if (wanted({"swarm", "cluster"})) swarm();
  if (wanted({"ca"})) ca();
  if (wanted({"node"})) node();
  if (wanted({"compose"})) compose();
  if (wanted({"service"})) service();
  if (wanted({"stack"})) stack();
  // Both groups are declared by one function, so naming either one builds the two of them.
  if (wanted({"secret", "config"})) secret_and_config();
}

// A group with one subcommand, prune, whose flags go straight into the record's bools.
void TreeBuilder::system() {
  auto* system = group(&root_, "system", "Manage Vorn itself");
  auto* prune = sub(system, "prune", "Remove unused data");
  prune->add_flag("-a,--all", r_.prune.all, "Remove all unused images not just dangling ones");
  prune->add_flag("--volumes", r_.prune.volumes, "Prune volumes no container uses");
  prune->add_flag("-f,--force", r_.prune.force, "Do not prompt for confirmation");
  choose_in<cmd::system::SystemCommand>(prune, r_.prune);
}

// Unlike the groups, ca is a complete command without a subcommand, so it is made with sub and is
// not entered in needs_subcommand. Its flags and those of rotate fill different records: in "vorn
// ca -d rotate" the -d sets detach on the outer record only.
void TreeBuilder::ca() {
  auto* ca = sub(&root_, "ca",
                 "View and rotate the cluster root CA (docker's `swarm ca`, as its own verb: "
                 "certificate operations deserve better than a flag pile)");
  ca->require_subcommand(0, 1);
  ca->add_flag("--rotate", r_.ca.rotate, "Rotate the cluster root CA (alias of `vorn ca rotate`)");
  ca->add_flag("-d,--detach", r_.ca.detach,
               "Exit immediately instead of waiting for the rotation to converge");
  ca->add_flag("-q,--quiet", r_.ca.quiet, "Only print the root CA certificate");
  auto* rotate = sub(ca, "rotate",
                     "Rotate the cluster root CA: mint a new root, cross-sign the transition, "
                     "re-issue every node's certificate under the new root with no downtime, "
                     "regenerate the join tokens, drop the old root");
  rotate->add_flag("-d,--detach", r_.ca_rotate.detach,
                   "Exit immediately instead of waiting for the rotation to converge");
  rotate->add_flag("-q,--quiet", r_.ca_rotate.quiet,
                   "Only print the new root CA certificate when the rotation completes");
  // One callback serves both forms, and rotate has none of its own. By the time it runs the whole
  // line has been parsed, so rotate->parsed() tells whether the subcommand was there.
  ca->callback([this, rotate] {
    // Has to come before the move below, which empties r_.ca.
    if (rotate->parsed()) r_.ca.command = r_.ca_rotate;
    chosen_ = Command(std::move(r_.ca));
  });
}

// Each verb is declared with the shared file and project options and its own flags. Its callback
// joins the two records: the verb's part is stored in the command field of the shared one, which
// is then moved into chosen_.
void TreeBuilder::compose() {
  auto* compose = group(&root_, "compose",
                        "Deploy a Compose file as cluster services (stack semantics, not `docker "
                        "compose`'s).");
  // Declared on the group as well as on each verb, so "compose -p web up" and "compose up -p web"
  // mean the same.
  compose_options(compose);
  auto& c = r_.compose;
  auto* up = sub(compose, "up", "Create or update the stack's networks and services");
  compose_options(up);
  up->add_flag("-d,--detach", r_.compose_up.detach,
               "Accepted for compatibility: `up` never attaches, so it is always detached (there "
               "is no cluster-wide log stream yet)");
  up->add_flag("--remove-orphans", r_.compose_up.remove_orphans,
               "Remove services of this project that the file no longer declares");
  // The captured c refers to the record in Records, not to the local name, so it remains valid
  // when this function has returned. The verb's arguments are stored first, since c is given up in
  // the next statement.
  up->callback([this, &c] {
    c.command = r_.compose_up;
    chosen_ = Command(std::move(c));
  });
  auto* down = sub(compose, "down", "Remove the services and networks this project created");
  compose_options(down);
  down->add_flag("-v,--volumes", r_.compose_down.volumes, "Refused: see the message it prints");
  down->add_flag("--remove-orphans", r_.compose_down.remove_orphans,
                 "Accepted for compatibility: `down` removes everything labelled with the project, "
                 "so an orphan is removed either way");
  down->callback([this, &c] {
    c.command = r_.compose_down;
    chosen_ = Command(std::move(c));
  });
  auto* ps = sub(compose, "ps", "List the tasks of the project's services");
  compose_options(ps);
  ps->add_flag("--no-trunc", r_.compose_ps.no_trunc, "Don't truncate output");
  ps->add_flag("-q,--quiet", r_.compose_ps.quiet, "Only display task IDs");
  ps->callback([this, &c] {
    c.command = r_.compose_ps;
    chosen_ = Command(std::move(c));
  });
  auto* config = sub(compose, "config", "Print what `up` would create, without creating it");
  compose_options(config);
  config->add_flag("-q,--quiet", r_.compose_config.quiet, "Only validate the file; print nothing");
  config->callback([this, &c] {
    c.command = r_.compose_config;
    chosen_ = Command(std::move(c));
  });
  // Set after the subcommands are made: CLI11 copies a parent's footer into new children.
  compose->footer(kComposeLongHelp);
}

// Fills the run record option by option. Sizes, CPU counts and the restart policy are kept as the
// text typed; nothing here checks their form, in contrast to --pull, which accepts three words
// only.
void TreeBuilder::run() {
  auto* run = command_line_verb(&root_, "run", "Create and run a new container from an image");
  auto& a = r_.run;
  run->add_flag("-d,--detach", a.detach, "Run the container in the background and print its ID");
  text(run, "--name", a.name, "Assign a name to the container", "NAME");
  list(run, "-p,--publish", a.publish,
       "Publish a container's port(s) to the host: [ip:][hostPort:]containerPort[/protocol]. An "
       "ip other than 0.0.0.0 or :: is refused: the port is published on every address.",
       "LIST");
  list(run, "-v,--volume", a.volume,
       "Bind mount a volume: [source:]target[:ro|:rw]. The source is a host path or a volume "
       "name; an omitted source creates an anonymous volume.",
       "LIST");
  list(run, "--tmpfs", a.tmpfs, "Mount a tmpfs directory: /path[:options].", "MOUNT");
  list(run, "-e,--env", a.env, "Set environment variables", "KEY=VALUE");
  list(run, "--env-file", a.env_file, "Read environment variables from a file", "FILE");
  text(run, "-w,--workdir", a.workdir, "Working directory inside the container", "DIR");
  text(run, "-u,--user", a.user, "Username or UID", "USER");
  text(run, "--hostname", a.hostname, "Container host name", "NAME");
  text(run, "-m,--memory", a.memory,
       "Memory limit, with an optional binary unit suffix: 512m, 1g, 2.5g, or a plain byte "
       "count. Enforced through rctl(8).",
       "BYTES");
  text(run, "--cpus", a.cpus,
       "Number of CPUs; fractions allowed (0.5, 1.25). Enforced through rctl(8).", "DECIMAL");
  text(run, "--restart", a.restart,
       "Restart policy to apply when a container exits: no, on-failure[:max] or always.", "POLICY");
  text(run, "--platform", a.platform, "Set platform if the image is multi-platform capable",
       "PLATFORM");
  run->add_flag("--rm", a.rm, "Automatically remove the container when it exits");
  list(run, "-l,--label", a.label, "Set metadata on the container", "KEY=VALUE");
  text(run, "--entrypoint", a.entrypoint, "Overwrite the default entrypoint of the image",
       "COMMAND");
  // Bound directly to the string, so its initial value can be shown in the help.
  // capture_default_str reads that value at this moment, which is why the records must exist
  // before the tree is built.
  run->add_option("--pull", r_.pull_policy, "Pull image before running")
      ->type_name("PULL")
      ->capture_default_str()
      ->check(CLI::IsMember({"always", "missing", "never"}));
  run->add_flag("-i,--interactive", a.interactive, "Keep STDIN open even if not attached");
  run->add_flag("-t,--tty", a.tty, "Allocate a pseudo-TTY (not supported yet)");
  positional(run, "IMAGE", a.image, "Image to run");
  // COMMAND is everything from its first word on, hyphens and --host included: CLI11 hands it
  // over as the remaining arguments of a prefix command.
  run->footer(
      "COMMAND...: Command and arguments to run in the container\n\n"
      "PULL:\n"
      "  always    Always pull before creating\n"
      "  missing   Pull only when the daemon says the image is missing (default)\n"
      "  never     Never pull; a missing image is an error");
  // The order matters: unknown options are refused before the leftover words are taken as the
  // command. For "vorn run -d img sh -c ls" those words are sh, -c and ls. With no words left the
  // command is an empty list, which is accepted here.
  run->callback([this, run] {
    run->refuse_unknown_options();
    r_.run.command = run->remaining();
    // The check on --pull has already limited the text to three words, so whatever is neither
    // "always" nor "never" is "missing".
    r_.run.pull = r_.pull_policy == "always"  ? cmd::run::PullPolicy::Always
                  : r_.pull_policy == "never" ? cmd::run::PullPolicy::Never
                                              : cmd::run::PullPolicy::Missing;
    chosen_ = Command(std::move(r_.run));
  });
}

// Declares the verbs that act on existing containers. All but exec follow one pattern: options
// bound to a record, then choose to move it out.
void TreeBuilder::containers() {
  auto* ps = sub(&root_, "ps", "List containers");
  ps->add_flag("-a,--all", r_.ps.all, "Show all containers (default shows just running)");
  ps->add_flag("--no-trunc", r_.ps.no_trunc, "Don't truncate output");
  ps->add_flag("-q,--quiet", r_.ps.quiet, "Only display container IDs");
  choose(ps, r_.ps);

  auto* stop = sub(&root_, "stop", "Stop one or more running containers");
  // Spelled out because the count helper works on 64-bit values, while this one is limited to 32
  // bits. The callback runs only when -t is given, so otherwise time keeps the value the record
  // starts with.
  stop->add_option_function<std::string>(
          "-t,--time",
          [this](const std::string& v) { r_.stop.time = parse_decimal<std::uint32_t>(v); },
          "Seconds to wait before killing the container")
      ->type_name("SECONDS")
      ->check(unsigned_32());
  positionals(stop, "CONTAINER", r_.stop.containers, "Containers to stop");
  choose(stop, r_.stop);

  auto* kill = sub(&root_, "kill", "Kill one or more running containers");
  text(kill, "-s,--signal", r_.kill.signal, "Signal to send", "SIGNAL");
  positionals(kill, "CONTAINER", r_.kill.containers, "Containers to signal");
  choose(kill, r_.kill);

  auto* rm = sub(&root_, "rm", "Remove one or more containers");
  rm->add_flag("-f,--force", r_.rm.force, "Force the removal of a running container");
  rm->add_flag("-v,--volumes", r_.rm.volumes,
               "Remove anonymous volumes associated with the container");
  positionals(rm, "CONTAINER", r_.rm.containers, "Containers to remove");
  choose(rm, r_.rm);

  auto* wait =
      sub(&root_, "wait", "Block until one or more containers stop, then print their exit codes");
  positionals(wait, "CONTAINER", r_.wait.containers, "Containers to wait for");
  choose(wait, r_.wait);

  auto* logs = sub(&root_, "logs", "Fetch the logs of a container");
  logs->add_flag("-f,--follow", r_.logs.follow, "Follow log output");
  // The default is the one the record starts with, and capture_default_str copies it into the help
  // text, so changing it there changes both.
  logs->add_option("--tail", r_.logs.tail, "Number of lines to show from the end of the logs")
      ->type_name("N")
      ->capture_default_str();
  logs->add_flag("-t,--timestamps", r_.logs.timestamps, "Show timestamps");
  positional(logs, "CONTAINER", r_.logs.container, "Container to read from");
  choose(logs, r_.logs);

  auto* exec = command_line_verb(&root_, "exec", "Execute a command in a running container");
  auto& e = r_.exec;
  exec->add_flag("-i,--interactive", e.interactive, "Keep STDIN open even if not attached");
  exec->add_flag("-t,--tty", e.tty, "Allocate a pseudo-TTY (not supported yet)");
  list(exec, "-e,--env", e.env, "Set environment variables", "KEY=VALUE");
  text(exec, "-w,--workdir", e.workdir, "Working directory inside the container", "DIR");
  text(exec, "-u,--user", e.user, "Username or UID", "USER");
  positional(exec, "CONTAINER", e.container, "Container to run the command in");
  exec->footer("COMMAND...: Command and arguments");
  exec->callback([this, exec] {
    exec->refuse_unknown_options();
    r_.exec.command = exec->remaining();
    // CLI11 cannot require words that belong to no declared option, so a missing command is caught
    // here. The error type is a CLI11 one, so it ends as an ordinary usage error; run has no such
    // test, because a container can start without a command given.
    if (r_.exec.command.empty()) throw CLI::RequiredError("COMMAND");
    chosen_ = Command(std::move(r_.exec));
  });

  auto* inspect = sub(&root_, "inspect", "Return low-level information on containers");
  positionals(inspect, "CONTAINER", r_.inspect.containers, "Containers to inspect");
  inspect->footer(
      "Prints each container's whole inspect document, as one JSON array.\n"
      "There is no -f/--format template: pick fields from the JSON instead, e.g.\n"
      "  vorn inspect web | jq -r '.[0].State.Status'");
  choose(inspect, r_.inspect);
}

void TreeBuilder::images() {
  auto* pull = sub(&root_, "pull", "Download an image from a registry");
  text(pull, "--platform", r_.pull.platform, "Set platform if the image is multi-platform capable",
       "PLATFORM");
  positional(pull, "IMAGE", r_.pull.image, "Image to pull");
  choose(pull, r_.pull);

  auto* push = sub(&root_, "push",
                   "Push an image from this node's store to a registry (client-side, like `vorn "
                   "build`)");
  positional(push, "NAME[:TAG]", r_.push.image,
             "Image reference (`name[:tag]`, optionally registry-prefixed)");
  text(push, "-u,--username", r_.push.username, "Registry username (with --password-stdin)",
       "USER");
  push->add_flag("--password-stdin", r_.push.password_stdin,
                 "Read the registry password from stdin");
  // This store is a plain field with a default to show, whereas the --store of build is optional
  // and states its default in words. An absent option therefore reaches push as the default path
  // and build as an empty optional.
  push->add_option("--store", r_.push.store, "Image store to read (default: the local daemon's)")
      ->type_name("PATH")
      ->capture_default_str();
  choose(push, r_.push);

  auto* tag = sub(&root_, "tag", "Create a tag `TARGET_IMAGE` that refers to `SOURCE_IMAGE`");
  // Declared before the target, so the first word is the source: "vorn tag a b" points b at the
  // image a.
  positional(tag, "SOURCE_IMAGE[:TAG]", r_.tag.source, "The existing local image");
  positional(tag, "TARGET_IMAGE[:TAG]", r_.tag.target,
             "The additional reference to point at the same image");
  choose(tag, r_.tag);

  auto* build =
      sub(&root_, "build", "Build a FreeBSD image from a Vornfile into this node's store");
  // A named option that is nevertheless required: without -t the parse fails and the callback of
  // build does not run.
  build
      ->add_option("-t,--tag", r_.build.tag,
                   "Name and tag for the image (`name[:tag]`, optionally registry-prefixed)")
      ->required()
      ->type_name("NAME[:TAG]");
  text(build, "-f,--file", r_.build.file, "Build file to read (default: ./Vornfile)", "PATH");
  build
      ->add_option("--pkg-abi", r_.build.pkg_abi,
                   "Package ABI for the pkg install (default: FreeBSD:15:amd64)")
      ->type_name("ABI");
  text(build, "--store", r_.build.store,
       "Image store to register into (default: the local daemon's)", "PATH");
  build->add_flag("--no-cache", r_.build.no_cache,
                  "Disable the incremental build cache: every step re-executes");
  text(build, "--cache-dir", r_.build.cache_dir,
       "Build cache directory (default: /var/db/vorn/build-cache)", "PATH");
  build->add_flag("--push", r_.build.push,
                  "Push the image to its registry after a successful build");
  text(build, "-u,--username", r_.build.username,
       "Registry username for --push (with --password-stdin)", "USER");
  build->add_flag("--password-stdin", r_.build.password_stdin,
                  "Read the registry password for --push from stdin");
  choose(build, r_.build);

  auto* images = sub(&root_, "images", "List images");
  images->add_flag("--no-trunc", r_.images.no_trunc, "Don't truncate output");
  images->add_flag("-q,--quiet", r_.images.quiet, "Only show image IDs");
  choose(images, r_.images);
}

void TreeBuilder::volume() {
  auto* volume = group(&root_, "volume", "Manage volumes");
  using cmd::volume::VolumeCommand;
  auto* ls = sub(volume, "ls", "List volumes");
  ls->add_flag("-q,--quiet", r_.volume_ls.quiet, "Only display volume names");
  choose_in<VolumeCommand>(ls, r_.volume_ls);
  auto* create = sub(volume, "create", "Create a volume");
  text(create, "-d,--driver", r_.volume_create.driver, "Specify volume driver name", "DRIVER");
  list(create, "--label", r_.volume_create.label, "Set metadata for a volume", "KEY=VALUE");
  // Not marked required, so "vorn volume create" alone parses. The callback then does not run and
  // the name keeps its initial value, which leaves the naming to the daemon.
  create
      ->add_option_function<std::string>(
          "VOLUME", [this](const std::string& v) { r_.volume_create.name = v; },
          "Volume name; the daemon generates one when omitted")
      ->type_name("");
  choose_in<VolumeCommand>(create, r_.volume_create);
  auto* rm = sub(volume, "rm", "Remove one or more volumes");
  rm->add_flag("-f,--force", r_.volume_rm.force, "Force the removal of one or more volumes");
  positionals(rm, "VOLUME", r_.volume_rm.volumes, "Volumes to remove");
  choose_in<VolumeCommand>(rm, r_.volume_rm);
}

void TreeBuilder::network() {
  auto* network = group(&root_, "network", "Manage networks");
  using cmd::network::NetworkCommand;
  auto* ls = sub(network, "ls", "List networks");
  ls->add_flag("--no-trunc", r_.network_ls.no_trunc, "Do not truncate the output");
  ls->add_flag("-q,--quiet", r_.network_ls.quiet, "Only display network IDs");
  choose_in<NetworkCommand>(ls, r_.network_ls);
  auto* create = sub(network, "create", "Create a network");
  auto& c = r_.network_create;
  text(create, "-d,--driver", c.driver, "Driver to manage the network (`bridge`, `overlay`)",
       "DRIVER");
  text(create, "--subnet", c.subnet, "Subnet in CIDR format representing a network segment",
       "CIDR");
  text(create, "--gateway", c.gateway, "IPv4 gateway for the master subnet", "IP");
  list(create, "--label", c.label, "Set metadata on a network", "KEY=VALUE");
  // Repeatable pairs, passed on as typed; neither the key nor the value is looked at here.
  list(create, "-o,--opt", c.opt,
       "Driver options (`encrypted` is the only one Vorn reads, overlay only)", "KEY=VALUE");
  positional(create, "NETWORK", c.name, "Network name");
  choose_in<NetworkCommand>(create, c);
  auto* inspect = sub(network, "inspect", "Display detailed information on one or more networks");
  positionals(inspect, "NETWORK", r_.network_inspect.networks, "Networks to inspect");
  choose_in<NetworkCommand>(inspect, r_.network_inspect);
  auto* rm = sub(network, "rm", "Remove one or more networks");
  positionals(rm, "NETWORK", r_.network_rm.networks, "Networks to remove");
  choose_in<NetworkCommand>(rm, r_.network_rm);
}

void TreeBuilder::node() {
  auto* node = group(&root_, "node", "Manage swarm nodes");
  using cmd::node::NodeCommand;
  auto* ls = sub(node, "ls", "List nodes in the swarm");
  ls->add_flag("-q,--quiet", r_.node_ls.quiet, "Only display IDs");
  choose_in<NodeCommand>(ls, r_.node_ls);
  auto* inspect = sub(node, "inspect", "Display detailed information on one or more nodes");
  inspect->add_flag("--pretty", r_.node_inspect.pretty,
                    "Print the information in a human friendly format");
  positionals(inspect, "NODE", r_.node_inspect.nodes,
              "Nodes to inspect; `self` means the node serving this request");
  choose_in<NodeCommand>(inspect, r_.node_inspect);
  auto* update = sub(node, "update", "Update a node");
  auto& u = r_.node_update;
  list(update, "--label-add", u.label_add, "Add or update a node label (`key=value`)", "KEY=VALUE");
  list(update, "--label-rm", u.label_rm, "Remove a node label if it exists", "KEY");
  // A callback with a fixed set of words, so a misspelt state is refused while parsing and no
  // request is made for it. An absent option leaves the field untouched.
  update
      ->add_option_function<std::string>(
          "--availability", [&u](const std::string& v) { u.availability = v; },
          "Availability of the node")
      ->type_name("STATE")
      ->check(CLI::IsMember({"active", "pause", "drain"}));
  update
      ->add_option_function<std::string>(
          "--role", [&u](const std::string& v) { u.role = v; }, "Role of the node")
      ->type_name("ROLE")
      ->check(CLI::IsMember({"worker", "manager"}));
  positional(update, "NODE", u.node, "The node to update");
  choose_in<NodeCommand>(update, u);
  auto* rm = sub(node, "rm", "Remove one or more nodes from the swarm");
  rm->add_flag("-f,--force", r_.node_rm.force, "Force remove a node from the swarm");
  positionals(rm, "NODE", r_.node_rm.nodes, "Nodes to remove");
  choose_in<NodeCommand>(rm, r_.node_rm);
  auto* promote = sub(node, "promote", "Promote one or more nodes to manager in the swarm");
  positionals(promote, "NODE", r_.node_promote.nodes, "Nodes to promote or demote");
  // Cannot use choose_in, because the record must first be wrapped in Promote. Demote has the same
  // fields, and the wrapper type is the only thing that separates the two verbs from here on.
  promote->callback(
      [this] { chosen_ = Command(NodeCommand(cmd::node::Promote{std::move(r_.node_promote)})); });
  auto* demote = sub(node, "demote", "Demote one or more nodes from manager in the swarm");
  positionals(demote, "NODE", r_.node_demote.nodes, "Nodes to promote or demote");
  demote->callback(
      [this] { chosen_ = Command(NodeCommand(cmd::node::Demote{std::move(r_.node_demote)})); });
}

void TreeBuilder::swarm() {
  auto* swarm = group(&root_, "swarm",
                      "Manage the swarm. `vorn cluster` is an accepted alias: the docker verb is "
                      "kept for compatibility, the alias reads better in Vorn's own docs");
  // An alias changes only what is accepted as input. The app's name is still swarm, so after "vorn
  // cluster init" the verb path is "swarm init".
  swarm->alias("cluster");
  using cmd::swarm::SwarmCommand;
  constexpr const char* kAddrHelp = "Advertised address (format: `<ip|interface>[:port]`)";
  constexpr const char* kListenHelp = "Listen address (format: `<ip|interface>[:port]`)";

  auto* init = sub(swarm, "init", "Initialize a swarm");
  auto& i = r_.swarm_init;
  text(init, "--advertise-addr", i.advertise_addr, kAddrHelp, "ADDR");
  text(init, "--listen-addr", i.listen_addr, kListenHelp, "ADDR");
  init->add_flag("--force-new-cluster", i.force_new_cluster,
                 "Force create a new cluster from the current state");
  init->add_flag("--autolock", i.autolock,
                 "Lock the managers' keys behind an unlock key, shown once");
  choose_in<SwarmCommand>(init, i);

  auto* join = sub(swarm, "join", "Join a swarm as a node and/or manager");
  auto& j = r_.swarm_join;
  join->add_option("--token", j.token, "Token for entry into the swarm")
      ->type_name("TOKEN")
      ->required();
  text(join, "--advertise-addr", j.advertise_addr, kAddrHelp, "ADDR");
  text(join, "--listen-addr", j.listen_addr, kListenHelp, "ADDR");
  // A positional despite its lower-case name, as it has no hyphens. It is required, like --token,
  // so join needs both; the address is not checked for its form here.
  join->add_option("manager", j.manager, "Address of an existing manager (`<ip>:<port>`)")
      ->required()
      ->type_name("HOST:PORT");
  choose_in<SwarmCommand>(join, j);

  auto* leave = sub(swarm, "leave", "Leave the swarm");
  leave->add_flag("-f,--force", r_.swarm_leave.force,
                  "Force this node to leave the swarm, ignoring warnings");
  choose_in<SwarmCommand>(leave, r_.swarm_leave);

  auto* update = sub(swarm, "update", "Update swarm settings");
  auto& u = r_.swarm_update;
  // An option with a value instead of a flag, so that turning autolock off can be told from not
  // mentioning it. Without the option the callback does not run and the field keeps its initial
  // state.
  update
      ->add_option_function<std::string>(
          "--autolock", [&u](const std::string& v) { u.autolock = v == "true"; },
          "Turn manager autolock on or off (`--autolock=true|false`)")
      ->type_name("true|false")
      ->check(CLI::IsMember({"true", "false"}));
  choose_in<SwarmCommand>(update, u);

  auto* token = sub(swarm, "join-token", "Manage join tokens");
  auto& t = r_.swarm_join_token;
  token->add_flag("--rotate", t.rotate, "Rotate the join token");
  token->add_flag("-q,--quiet", t.quiet, "Only display the token");
  // The set of words is checked on a positional just as on an option: "join-token worker" passes,
  // while another word or none is a usage error.
  token->add_option("role", t.role, "Which token to show")
      ->required()
      ->type_name("worker|manager")
      ->check(CLI::IsMember({"worker", "manager"}));
  choose_in<SwarmCommand>(token, t);

  auto* unlock = sub(swarm, "unlock", "Unlock a locked manager");
  text(unlock, "--key", r_.swarm_unlock.key,
       "The unlock key, base64. Without the flag, one line is read from stdin (pipe it, or type "
       "it in)",
       "KEY");
  choose_in<SwarmCommand>(unlock, r_.swarm_unlock);

  auto* key = sub(swarm, "unlock-key", "Display or rotate the manager unlock key");
  key->add_flag("--rotate", r_.swarm_unlock_key.rotate,
                "Rotate the unlock key; every manager reseals");
  key->add_flag("-q,--quiet", r_.swarm_unlock_key.quiet, "Only display the key");
  choose_in<SwarmCommand>(key, r_.swarm_unlock_key);
}

// Shared by service create and service update, so the two accept the same policy options with the
// same checks. The helpers write optionals, which keeps an option that was not given distinct from
// one set to 0 or to an empty text.
void TreeBuilder::policy(CLI::App* app, cmd::service::PolicyArgs& p) {
  count(app, "--update-parallelism", p.update_parallelism,
        "Maximum number of tasks updated simultaneously (0 to update all at once)");
  text(app, "--update-delay", p.update_delay, "Delay between updates (`1m30s`, `10s`)", "DURATION");
  one_of(app, "--update-failure-action", p.update_failure_action, "Action on update failure",
         "ACTION", {"pause", "continue", "rollback"});
  text(app, "--update-monitor", p.update_monitor,
       "Duration after each task update to monitor for failure", "DURATION");
  ratio(app, "--update-max-failure-ratio", p.update_max_failure_ratio,
        "Failure rate to tolerate during an update (0 to 1)");
  one_of(app, "--update-order", p.update_order, "Update order", "ORDER",
         {"start-first", "stop-first"});
  count(app, "--rollback-parallelism", p.rollback_parallelism,
        "Maximum number of tasks rolled back simultaneously (0 to roll back all at once)");
  text(app, "--rollback-delay", p.rollback_delay, "Delay between task rollbacks (`1m30s`, `10s`)",
       "DURATION");
  // The set differs on purpose from that of --update-failure-action, so one list cannot serve
  // both.
  one_of(app, "--rollback-failure-action", p.rollback_failure_action,
         "Action on rollback failure. A rollback never rolls back: `rollback` is not a value "
         "here, exactly as in docker",
         "ACTION", {"pause", "continue"});
  text(app, "--rollback-monitor", p.rollback_monitor,
       "Duration after each task rollback to monitor for failure", "DURATION");
  ratio(app, "--rollback-max-failure-ratio", p.rollback_max_failure_ratio,
        "Failure rate to tolerate during a rollback (0 to 1)");
  one_of(app, "--rollback-order", p.rollback_order, "Rollback order", "ORDER",
         {"start-first", "stop-first"});
}

// Create and update have functions of their own because of their many options; the order of the
// calls sets the order in which CLI11 lists the verbs in the help.
void TreeBuilder::service() {
  auto* service = group(&root_, "service", "Manage services");
  using cmd::service::ServiceCommand;
  service_create(service);

  auto* ls = sub(service, "ls", "List services");
  ls->add_flag("-q,--quiet", r_.service_ls.quiet, "Only display IDs");
  choose_in<ServiceCommand>(ls, r_.service_ls);

  auto* ps = sub(service, "ps", "List the tasks of a service");
  ps->add_flag("--no-trunc", r_.service_ps.no_trunc, "Don't truncate output");
  ps->add_flag("-q,--quiet", r_.service_ps.quiet, "Only display task IDs");
  positionals(ps, "SERVICE", r_.service_ps.services, "Services whose tasks to list");
  choose_in<ServiceCommand>(ps, r_.service_ps);

  auto* inspect = sub(service, "inspect", "Display detailed information on one or more services");
  inspect->add_flag("--pretty", r_.service_inspect.pretty,
                    "Print the information in a human friendly format");
  positionals(inspect, "SERVICE", r_.service_inspect.services, "Services to inspect");
  choose_in<ServiceCommand>(inspect, r_.service_inspect);

  auto* scale = sub(service, "scale", "Scale one or multiple replicated services");
  // Takes one or more words, such as "web=3 api=2". They are stored whole: splitting at the equals
  // sign and checking the count is left to the command.
  scale->add_option("scales", r_.service_scale.scales, "`SERVICE=REPLICAS` pairs")
      ->required()
      ->type_name("SERVICE=REPLICAS");
  choose_in<ServiceCommand>(scale, r_.service_scale);

  auto* rm = sub(service, "rm", "Remove one or more services");
  positionals(rm, "SERVICE", r_.service_rm.services, "Services to remove");
  choose_in<ServiceCommand>(rm, r_.service_rm);
  service_update(service);
}

// Like run, a verb with a command line after its options, so an option meant for create has to
// stand before the first word of COMMAND. After that word even --replicas would be an argument of
// the program.
void TreeBuilder::service_create(CLI::App* service) {
  using cmd::service::ServiceCommand;
  auto* create = command_line_verb(service, "create", "Create a new service");
  auto& c = r_.service_create;
  text(create, "--name", c.name, "Service name", "NAME");
  count(create, "--replicas", c.replicas,
        "Number of tasks (replicated services only; on a replicated job it sets both "
        "`MaxConcurrent` and `TotalCompletions`, as Docker's CLI does)");
  one_of(create, "--mode", c.mode, "Service mode", "MODE",
         {"replicated", "global", "replicated-job", "global-job"});
  count(create, "--max-concurrent", c.max_concurrent,
        "Maximum number of job tasks live at once (replicated-job only)");
  count(create, "--total-completions", c.total_completions,
        "Total completions that finish a replicated job (replicated-job only)");
  list(create, "-p,--publish", c.publish,
       "Publish a port as a node port (`[published:]target[/protocol]`)", "PORT");
  list(create, "-e,--env", c.env, "Set environment variables", "KEY=VALUE");
  list(create, "-l,--label", c.label, "Service labels", "KEY=VALUE");
  list(create, "--constraint", c.constraint, "Placement constraints", "EXPR");
  list(create, "--placement-pref", c.placement_pref,
       "Soft placement preference (`spread=node.labels.zone`); repeatable, applied in order",
       "PREF");
  text(create, "--limit-cpu", c.limit_cpu, "Limit CPUs", "VALUE");
  text(create, "--limit-memory", c.limit_memory, "Limit memory", "BYTES");
  text(create, "--reserve-cpu", c.reserve_cpu, "Reserve CPUs", "VALUE");
  text(create, "--reserve-memory", c.reserve_memory, "Reserve memory", "BYTES");
  one_of(create, "--restart-condition", c.restart_condition, "Restart when a condition is met",
         "CONDITION", {"none", "on-failure", "any"});
  list(create, "--network", c.network, "Network attachments", "NETWORK");
  list(create, "--secret", c.secret,
       "Give the tasks a secret, delivered as one file: NAME, or "
       "source=NAME[,target=FILE][,uid=UID][,gid=GID][,mode=0444]",
       "SECRET");
  list(create, "--config", c.config, "Give the tasks a config file, in the same forms as --secret",
       "CONFIG");
  policy(create, c.policy);
  positional(create, "IMAGE", c.image, "Image to run");
  // COMMAND is every word from its first on, hyphens included, as for `vorn run`.
  create->footer("COMMAND...: Command and arguments to run inside the container");
  // Follows the same order as the callback of run: refuse unknown options, take the leftover
  // words, move the record. An empty command is let through.
  create->callback([this, create] {
    create->refuse_unknown_options();
    r_.service_create.command = create->remaining();
    chosen_ = Command(ServiceCommand(std::move(r_.service_create)));
  });
}

// A plain verb, not a command line one, so CLI11 itself refuses words and options that are not
// declared here.
void TreeBuilder::service_update(CLI::App* service) {
  using cmd::service::ServiceCommand;
  auto* update = sub(service, "update",
                     "Update a service's image, replicas, placement, labels, resources and "
                     "update and rollback policies");
  update->footer(
      "Only the options listed above are changed; everything else in the service's "
      "specification stays as it is. Secrets, configs, networks, mounts, published ports and "
      "environment are not changed here: use the stock `docker service update` against the same "
      "socket (`--secret-add`, `--secret-rm`, ...), or change the stack file and run `vorn stack "
      "deploy` again");
  // These fields describe changes, not a whole service. An optional left empty means the option
  // was not given, while "--limit-cpu 0" stores the text 0, so clearing a limit and leaving it
  // alone stay distinct.
  auto& u = r_.service_update;
  text(update, "--image", u.image, "Service image tag", "IMAGE");
  count(update, "--replicas", u.replicas, "Number of tasks");
  list(update, "--constraint-add", u.constraint_add, "Add or update a placement constraint",
       "EXPR");
  list(update, "--constraint-rm", u.constraint_rm, "Remove a placement constraint", "EXPR");
  list(update, "--placement-pref-add", u.placement_pref_add,
       "Add a placement preference (`spread=node.labels.zone`)", "PREF");
  list(update, "--placement-pref-rm", u.placement_pref_rm,
       "Remove a placement preference by descriptor (`node.labels.zone`)", "DESCRIPTOR");
  list(update, "--label-add", u.label_add, "Add or update a service label", "KEY=VALUE");
  list(update, "--label-rm", u.label_rm, "Remove a service label", "KEY");
  text(update, "--limit-cpu", u.limit_cpu,
       "Limit CPUs. `0` clears the limit. A resources-only update is a hot resize \u2014 the live "
       "tasks are not replaced",
       "VALUE");
  text(update, "--limit-memory", u.limit_memory, "Limit memory. `0` clears the limit", "BYTES");
  text(update, "--reserve-cpu", u.reserve_cpu, "Reserve CPUs. `0` clears the reservation", "VALUE");
  text(update, "--reserve-memory", u.reserve_memory, "Reserve memory. `0` clears the reservation",
       "BYTES");
  policy(update, u.policy);
  positional(update, "SERVICE", u.service, "The service to update");
  choose_in<ServiceCommand>(update, u);
}

// -f, -p and --project-directory on `compose` and on each verb, into one record.
void TreeBuilder::compose_options(CLI::App* app) {
  auto& c = r_.compose;
  app->add_option_function<std::vector<std::string>>(
         "-f,--file",
         [&c](const std::vector<std::string>& v) {
           // Appends instead of assigning, because the compose app and its verb each have a -f of
           // their own that ends here. CLI11 runs the group's callback first, so "compose -f a.yml
           // up -f b.yml" gives a.yml, b.yml. Assigning would lose the first file.
           c.file.insert(c.file.end(), v.begin(), v.end());
         },
         "Compose file to read; found by walking up from the working directory when not given")
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  // A single value, unlike the files: when it is given both before and after the verb, the one
  // after the verb is written last and stays.
  app->add_option_function<std::string>(
         "-p,--project-name", [&c](const std::string& v) { c.project_name = v; },
         "Project name (default: the project directory's name, normalized)")
      ->type_name("NAME");
  app->add_option_function<std::string>(
         "--project-directory", [&c](const std::string& v) { c.project_directory = v; },
         "Directory `env_file` paths and the default project name come from")
      ->type_name("DIR");
}

// Stacks have records of their own and do not use compose_options: the file option is -c, and the
// stack's name is a required positional for every verb but ls and config.
void TreeBuilder::stack() {
  auto* stack = group(&root_, "stack",
                      "Manage stacks \u2014 Docker's `docker stack` verbs on Vorn's compose "
                      "machinery (a stack is one compose file's services and networks)");
  using cmd::stack::StackCommand;
  auto* deploy =
      sub(stack, "deploy", "Deploy a Compose file as a stack (or update the one running)");
  list(deploy, "-c,--compose-file", r_.stack_deploy.compose_file,
       "Compose file to deploy (default: discovered walking up from the working directory)",
       "FILE");
  // Takes a value, so "--prune=false" can switch off what is on by default. A bare --prune before
  // the stack name would read that name as its value and be refused by the check.
  deploy
      ->add_option("--prune", r_.stack_prune,
                   "Prune services that are no longer in the file. Default true: a deploy "
                   "removes the stack's services the file no longer declares \u2014 unlike "
                   "`vorn compose up`, where pruning is the explicit `--remove-orphans`")
      ->type_name("PRUNE")
      ->capture_default_str()
      ->check(CLI::IsMember({"true", "false"}));
  positional(deploy, "STACK", r_.stack_deploy.stack, "The stack name");
  deploy->callback([this] {
    // Converts the text before the record is moved. The check above admits only "true" and
    // "false", so a comparison with one of them is enough.
    r_.stack_deploy.prune = r_.stack_prune == "true";
    chosen_ = Command(StackCommand(std::move(r_.stack_deploy)));
  });
  auto* ls = sub(stack, "ls", "List the stacks running on the cluster");
  // Takes no arguments of its own, so an empty LsArgs is made on the spot.
  ls->callback([this] { chosen_ = Command(StackCommand(cmd::stack::LsArgs{})); });
  auto* services = sub(stack, "services", "List the services of a stack");
  positional(services, "STACK", r_.stack_services.stack, "The stack name");
  choose_in<StackCommand>(services, r_.stack_services);
  auto* ps = sub(stack, "ps", "List the tasks of a stack");
  ps->add_flag("--no-trunc", r_.stack_ps.no_trunc, "Don't truncate output");
  ps->add_flag("-q,--quiet", r_.stack_ps.quiet, "Only display task IDs");
  positional(ps, "STACK", r_.stack_ps.stack, "The stack name");
  choose_in<StackCommand>(ps, r_.stack_ps);
  auto* rm = sub(stack, "rm", "Remove one or more stacks");
  positionals(rm, "STACK", r_.stack_rm.stacks, "The stacks to remove");
  choose_in<StackCommand>(rm, r_.stack_rm);
  auto* config = sub(stack, "config", "Print what `deploy` would create, without creating it");
  list(config, "-c,--compose-file", r_.stack_config.compose_file,
       "Compose file to read (default: discovered walking up)", "FILE");
  choose_in<StackCommand>(config, r_.stack_config);
}

// Two groups with the same shape, each in a block of its own so that local names such as create
// and ls can be reused. A change to one usually belongs in the other as well.
void TreeBuilder::secret_and_config() {
  {
    auto* secret = group(&root_, "secret", "Manage secrets");
    using cmd::secret::SecretCommand;
    auto* create = sub(secret, "create", "Create a secret from a file or STDIN");
    list(create, "-l,--label", r_.secret_create.label, "Secret labels", "KEY=VALUE");
    positional(create, "SECRET", r_.secret_create.name, "Secret name");
    // Second positional after the name. CLI11 reads a lone hyphen as an ordinary word, not as an
    // option, so it arrives here unchanged.
    positional(create, "FILE", r_.secret_create.file,
               "File holding the secret, or - to read STDIN");
    choose_in<SecretCommand>(create, r_.secret_create);
    auto* ls = sub(secret, "ls", "List secrets");
    ls->add_flag("-q,--quiet", r_.secret_ls.quiet, "Only display IDs");
    choose_in<SecretCommand>(ls, r_.secret_ls);
    auto* inspect = sub(secret, "inspect", "Display detailed information on one or more secrets");
    // Passing false lets the line parse without a name, so inspect and rm of secrets and configs
    // can receive an empty list, unlike the same verbs for volumes, networks and services.
    positionals(inspect, "SECRET", r_.secret_inspect.secrets, "Secrets to inspect", false);
    choose_in<SecretCommand>(inspect, r_.secret_inspect);
    auto* rm = sub(secret, "rm", "Remove one or more secrets");
    positionals(rm, "SECRET", r_.secret_rm.secrets, "Secrets to remove", false);
    choose_in<SecretCommand>(rm, r_.secret_rm);
  }
  {
    auto* config = group(&root_, "config", "Manage configs");
    using cmd::config::ConfigCommand;
    auto* create = sub(config, "create", "Create a config from a file or STDIN");
    list(create, "-l,--label", r_.config_create.label, "Config labels", "KEY=VALUE");
    positional(create, "CONFIG", r_.config_create.name, "Config name");
    positional(create, "FILE", r_.config_create.file,
               "File holding the config, or - to read STDIN");
    choose_in<ConfigCommand>(create, r_.config_create);
    auto* ls = sub(config, "ls", "List configs");
    ls->add_flag("-q,--quiet", r_.config_ls.quiet, "Only display IDs");
    choose_in<ConfigCommand>(ls, r_.config_ls);
    auto* inspect = sub(config, "inspect", "Display detailed information on one or more configs");
    positionals(inspect, "CONFIG", r_.config_inspect.configs, "Configs to inspect", false);
    choose_in<ConfigCommand>(inspect, r_.config_inspect);
    auto* rm = sub(config, "rm", "Remove one or more configs");
    positionals(rm, "CONFIG", r_.config_rm.configs, "Configs to remove", false);
    choose_in<ConfigCommand>(rm, r_.config_rm);
  }
}

// The selected verb and subcommand names, as declared.
std::string selected_path(const CLI::App& root) {
  // Walks from the root through the subcommands CLI11 actually matched, so the root's own name is
  // not included: "vorn volume create data" gives "volume create". Aliases come out as the
  // declared name. With no verb the result is empty.
  std::string path;
  for (const CLI::App* app = &root; !app->get_subcommands().empty();) {
    // Each app allows one subcommand at most, so the first entry is the only one.
    app = app->get_subcommands().front();
    if (!path.empty()) path += ' ';
    path += app->get_name();
  }
  return path;
}

// Returns the root itself when no verb was given. The result is compared by address with the
// entries of needs_subcommand, so it must come from the same tree.
const CLI::App* deepest_selected(const CLI::App& root) {
  const CLI::App* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

// The verb a command line names: its first word, after any --host option and its value.
// Nothing when another option comes first (help and version among them).
std::optional<std::string_view> named_verb(const std::vector<std::string>& args) {
  // A light scan made before a tree exists, to decide how much of it to build. It reports no
  // errors: when it returns nothing, the full tree is built and CLI11 judges the line. The
  // returned view points into args and is valid only as long as args is.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--host") {
      ++i;
      continue;
    }
    if (arg.starts_with("--host=")) continue;
    // For "--help" before any verb the full tree is needed, since the help has to list every verb.
    if (arg.starts_with('-')) return std::nullopt;
    return arg;
  }
  return std::nullopt;
}

// A command tree and the records its callbacks fill.
struct Tree {
  // The builder only binds references to the other members here. The body runs after all of them
  // are constructed, which build relies on, as it reads defaults out of records.
  explicit Tree(std::optional<std::string_view> only)
      : root(kAbout, "vorn"), builder(root, records, host, chosen) {
    builder.build(only);
  }
  bool declares(std::string_view verb) const {
    // The empty filter asks CLI11 for all declared subcommands; without an argument it would
    // return only those matched by a parse, and none has run yet. check_name also accepts aliases,
    // so cluster counts as declared.
    const auto verbs = root.get_subcommands({});
    return std::any_of(verbs.begin(), verbs.end(),
                       [&](const CLI::App* app) { return app->check_name(std::string(verb)); });
  }
  // Declared before the builder, which refers to it and to the three members below. Being
  // destroyed in reverse order, the builder goes first and is not left holding dangling
  // references.
  CLI::App root;
  Records records;
  std::optional<std::string> host;
  std::optional<Command> chosen;
  TreeBuilder builder;
};

}  // namespace

// Expects the words without the program name. Gives either the parsed command or a ParseExit: code
// 0 with the text in the second field for help and version, code 2 with the text in the third for
// usage errors. The process is not ended here.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const EnvironmentLookup& environment,
                                                TreeScope scope) {
  std::optional<std::string_view> verb;
  // In any other scope verb stays empty, which selects the whole tree.
  if (scope == TreeScope::NamedVerb) verb = named_verb(args);
  // On the heap so that a second tree can replace the first without moving either: the callbacks
  // hold addresses inside the tree. For a word that is no verb this first tree has only the root's
  // options, so trying it costs little.
  auto tree = std::make_unique<Tree>(verb);
  // A word that names no verb is parsed by the whole tree, so that it fails as it always has.
  if (verb && !tree->declares(*verb)) tree = std::make_unique<Tree>(std::nullopt);
  CLI::App& root = tree->root;
  auto& host = tree->host;
  auto& chosen = tree->chosen;
  auto& builder = tree->builder;

  // CLI11 takes the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The verb's callback also runs inside parse, after the options have been checked, so errors
  // thrown by a callback are caught below too. Help and version are derived from ParseError, so
  // their handlers must come before the general one.
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes the request down to the selected subcommand, so "vorn volume ls --help" prints
    // the help of ls although the root is asked.
    return ParseExit{0, root.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, root.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    // For this exception, what() is the version text itself rather than an error message.
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, fmt::format("{}\nRun with --help for more information.\n", e.what())};
  }
  // Reached by a line that is well formed but names no complete command, such as "vorn" or "vorn
  // volume". As with --help, the text is that of the deepest app selected, here volume, but it is
  // returned as an error with code 2.
  if (!chosen || builder.needs_subcommand.contains(deepest_selected(root))) {
    return ParseExit{2, {}, root.help()};
  }

  Cli cli;
  // An explicit --host wins over DOCKER_HOST, and the built-in default comes last. The environment
  // is read through the function passed in, and only when the option is absent, so a caller can
  // supply its own values.
  if (host) {
    cli.host = std::move(*host);
  } else if (auto from_env = environment("DOCKER_HOST")) {
    cli.host = std::move(*from_env);
  } else {
    cli.host = std::string(kDefaultHost);
  }
  // Empties chosen of its content, after which the tree is no longer needed: cli owns its strings
  // and records and survives the tree's destruction on return.
  cli.command = std::move(*chosen);
  cli.verb_path = selected_path(root);
  return cli;
}

}  // namespace vorn::cli
