// `vorn compose` and `vorn stack` in-process against the scripted daemon: location and naming in
// a temporary tree, the requests byte for byte, what is printed and the exit status.
#include "vorn-cli/cmd/compose.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/stack.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli::cmd::compose {
namespace {

namespace asio = boost::asio;
using testing::FakeDaemon;
using testing::reply;

// Returns what was written to the descriptor and closes it, so a descriptor can be drained just
// once. The writes leave the file offset at the end, hence the seek back to 0: without it the
// first read would return nothing.
std::string drain(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  // Both end of file (0) and a failed read (-1) end the loop. A text longer than 4096 bytes is put
  // together from several reads.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// What one run leaves behind. A verb either returns an exit status or throws: after a throw
// `error` holds the message on one line and `status` keeps its -1, while `out` and `err` still
// hold what was printed before it.
struct Ran {
  std::string out;
  std::string err;
  int status = -1;  // -1 when the verb ended with an error
  std::string error;
};

// Runs a verb to its end, moving the manual clock 2 s whenever the verb sleeps on it.
template <class F>
Ran run_verb(F verb, ManualClock& clock) {
  // In-memory files stand in for stdout and stderr. Nobody has to read them while the verb runs,
  // so a long output cannot block it as a full pipe would.
  const int out_fd = ::memfd_create("out", 0);
  const int err_fd = ::memfd_create("err", 0);
  Ran ran;
  {
    // The streams and the io_context live in an inner scope, so both are gone before `drain` reads
    // and closes the descriptors they work on.
    Streams streams(out_fd, err_fd, false);
    asio::io_context ctx;
    bool done = false;
    // The coroutine uses `verb`, `streams`, `ran` and `done` by reference. They stay alive because
    // this function does not leave the loop below until `done` is true. A verb that never finishes
    // would therefore hang the test instead of failing it.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          try {
            ran.status = co_await verb(streams);
          } catch (...) {
            // An exception must not leave the coroutine: with `detached` as the completion token
            // it would not be handed back to this function. Turned into text here, it becomes
            // something a test can compare.
            ran.error = one_line(std::current_exception());
          }
          // Set after the catch, so a verb that throws ends the loop as well as one that returns.
          done = true;
        },
        asio::detached);
    // Real I/O with the fake daemon and manual time take turns: up to 5 ms of socket work, then
    // one clock step if the verb is asleep. Ninety seconds of waiting thus cost 45 steps and
    // little real time.
    while (!done) {
      ctx.run_for(std::chrono::milliseconds(5));
      // The 2 s step matches the pause between two tries in `down`, so each step leads to one more
      // request. Another step size would change the number of requests that
      // DownWaitsOutBusyNetworks counts. With no sleeper the clock stands still, so time spent on
      // I/O does not use up a deadline.
      if (clock.pending_sleeps() > 0) clock.advance(std::chrono::seconds(2));
    }
  }
  ran.out = drain(out_fd);
  ran.err = drain(err_fd);
  return ran;
}

// A temporary directory for one test, plus the surroundings a verb sees when started somewhere
// inside it. The working directory is passed as a value and the process's own is not changed.
class Tree {
 public:
  const std::filesystem::path& root() const { return root_; }
  // Creates missing parent directories and replaces a file that is already there. The stream is a
  // temporary, so the text is flushed and the file closed by the end of the statement, before a
  // verb reads it.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Builds surroundings whose environment holds just the given names, so a COMPOSE_PROJECT_NAME
  // set where the tests run cannot leak in through this lookup. The directory itself is not
  // created here; a test writes a file into it first.
  Surroundings at(const std::string& rel, std::map<std::string, std::string> env = {}) const {
    Surroundings s;
    s.cwd = root_ / rel;
    // The lambda owns its copy of the map because it outlives this call. An absent name gives
    // nullopt and a name set to "" gives an empty string; the tests rely on that difference.
    s.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

 private:
  // Has to stay above `root_`: members are initialised in the order of declaration, and `root_`
  // takes its value from `dir_`.
  vorn::testing::TempDir dir_{"vorn-compose"};
  const std::filesystem::path root_ = dir_.path();
};

// The tests pass `UpArgs{}`, `DownArgs{}` and the like, which convert to `ComposeCommand`. Fields
// of `ComposeArgs` that are not set here keep their defaults.
ComposeArgs args_of(ComposeCommand command, std::vector<std::string> file = {},
                    std::optional<std::string> project = std::nullopt) {
  ComposeArgs a;
  a.file = std::move(file);
  a.project_name = std::move(project);
  a.command = command;
  return a;
}

// Each run gets a fresh clock, while the daemon belongs to the caller, so replies not yet used and
// the requests recorded so far carry over to the next run against the same daemon.
Ran run_compose(const FakeDaemon& daemon, const ComposeArgs& args, const Surroundings& around) {
  ManualClock clock;
  const Host host = Host::parse(daemon.url());
  // `execute` and `run_verb` must be given the same clock: the verb sleeps on it and the loop
  // moves it. With two clocks a sleeping verb would never wake.
  return run_verb([&](Streams& s) { return execute(host, s, args, around, clock); }, clock);
}

// These three helpers build the full text of an expected request, which is why the tests can
// compare recorded requests as whole strings.
std::string get(std::string_view path) { return testing::request("GET", path); }
std::string post(std::string_view path, std::string_view body) {
  return testing::request("POST", path, body);
}
std::string del(std::string_view path) { return testing::request("DELETE", path); }

TEST(ComposeLocate, ProjectNames) {
  // Lower-casing comes before the filter: U+212A, the Kelvin sign, has ASCII `k` as its lower case
  // and gives `kube`, while filtering first would leave `ube`. The lower-case forms of U+00DC and
  // U+00EF are still not ASCII and are dropped, which leaves `ncode`. Underscores go only at the
  // front: `__web-1` loses them, `My.Project_2` keeps its own and loses the dot, and `___` ends up
  // empty.
  const std::pair<const char*, const char*> names[] = {
      {"My.Project_2", "myproject_2"},
      {"___", ""},
      {"My App", "myapp"},
      {"__web-1", "web-1"},
      {"\u212Aube", "kube"},
      {"\u00DCn\u00EFcode", "ncode"},
  };
  for (const auto& [name, normal] : names) EXPECT_EQ(normalize_project_name(name), normal) << name;
  EXPECT_NO_THROW(validate_project_name("web_1-a"));
  // Validation refuses where normalisation would repair: `Web` has a capital, `-x` and `_a` start
  // with characters allowed only further on, and the empty name has no first character at all.
  for (const char* bad : {"Web", "-x", "", "_a"}) {
    try {
      validate_project_name(bad);
      // Reached only if nothing was thrown. It records a failure without ending the test, so the
      // remaining names are still tried.
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), fmt::format("invalid project name {}: must consist only of lowercase "
                                         "alphanumeric characters, hyphens, and underscores as "
                                         "well as start with a letter or number",
                                         vorn::quoted(bad)));
    }
  }
}

// "{file}|{project directory}|{project}" of what `locate` settles, then "|" and the warnings,
// or "error: " and its refusal.
std::string located_text(const Surroundings& around, const std::optional<std::string>& file,
                         const std::optional<std::string>& project,
                         const std::optional<std::string>& dir) {
  // `locate` is an ordinary function that needs streams. Wrapping it in a coroutine lets
  // `run_verb` capture its warnings and its exception in the same way as for a real verb.
  ManualClock clock;
  Ran ran = run_verb(
      [&](Streams& s) -> asio::awaitable<std::uint8_t> {
        const Located l = locate(file, project, dir, s, around);
        // A dash stands for no file, which keeps three fields in the text even when only a
        // directory was settled.
        s.out(fmt::format("{}|{}|{}", l.file ? l.file->string() : "-", l.project_dir.string(),
                          l.project));
        co_return 0;
      },
      clock);
  // The last bar is added only when there are warnings, so an expected text without one also
  // checks that stderr stayed empty. In the case of a refusal, output and warnings are left out.
  return ran.error.empty() ? ran.out + (ran.err.empty() ? "" : "|" + ran.err)
                           : "error: " + ran.error;
}

// The search for a file climbs from the working directory through its parents and so leaves the
// temporary tree. The cases that expect no file, `___` and `work`, depend on there being no
// compose file above that tree.
TEST(ComposeLocate, FilesAndDirectories) {
  Tree t;
  t.write("My.Project_2/compose.yml", "services:\n  a:\n    image: x\n");
  t.write("My.Project_2/docker-compose.yaml", "services:\n  a:\n    image: x\n");
  t.write("My.Project_2/sub/deeper/keep", "");
  t.write("My.Project_2/sub/child/compose.yaml", "services: {}\n");
  // Makes a directory with the name of a compose file. The project name must then come from the
  // directory `___`, which normalises to nothing.
  std::filesystem::create_directories(t.root() / "___/compose.yaml");
  t.write("named/compose.yaml", "name: My Stack\nservices:\n  a:\n    image: x\n");
  t.write("sib/c.yaml", "services:\n  a:\n    image: x\n");
  t.write("work/x", "");
  // The open bracket makes this invalid YAML. It shows which lookups manage without parsing the
  // file.
  t.write("bad/compose.yaml", "services: [\n");

  const auto located = [&](const std::string& cwd, std::optional<std::string> file,
                           std::optional<std::string> p, std::optional<std::string> dir,
                           std::map<std::string, std::string> env = {}) {
    return located_text(t.at(cwd, std::move(env)), file, p, dir);
  };
  // Where a result is cut to `root.size() + 26`, the 26 are 13 characters for `/My.Project_2`, 12
  // for `/compose.yml` and 1 for the bar. The comparison thus covers the file that was found and
  // nothing after it.
  const std::string root = t.root().string();
  EXPECT_EQ(located("My.Project_2", {}, {}, {}),
            fmt::format("{0}/My.Project_2/compose.yml|{0}/My.Project_2|myproject_2|WARNING: found "
                        "multiple config files with supported names: {0}/My.Project_2/"
                        "compose.yml, {0}/My.Project_2/docker-compose.yaml; using "
                        "{0}/My.Project_2/compose.yml\n",
                        root));
  // A parent's file is found, a child's is not.
  EXPECT_EQ(located("My.Project_2/sub/deeper", {}, {"x"}, {}).substr(0, root.size() + 26),
            fmt::format("{}/My.Project_2/compose.yml|", root));
  // A directory named compose.yaml is no candidate; the directory name ___ gives no name.
  EXPECT_EQ(located("___", {}, {}, {}),
            fmt::format("error: cannot derive a project name from {}/___: name it with -p", root));
  // A relative --project-directory stops at the working directory.
  EXPECT_EQ(located("work", {}, {}, {"a/b"}), "-|a/b|b");
  // A path given with -f is reported as it was typed, relative to the working directory. The
  // project directory is the file's parent, and its last part gives the name `sib`.
  EXPECT_EQ(located("work", {"../sib/c.yaml"}, {}, {}), "../sib/c.yaml|../sib|sib");
  EXPECT_EQ(located("work", {"c.yaml"}, {}, {}), "error: no such compose file: c.yaml");
  // A `name:` in the file is normalised like a directory name: `My Stack` becomes `mystack`. Names
  // from -p are held to a stricter rule, as the last case of this test shows.
  EXPECT_EQ(located("named", {}, {}, {}),
            fmt::format("{}/named/compose.yaml|{}/named|mystack", root, root));
  // Three characters are enough to tell a path from `error: `. The case checks that an empty
  // variable is not refused as an invalid name, not which name results.
  EXPECT_EQ(located("named", {}, {}, {}, {{"COMPOSE_PROJECT_NAME", ""}}).substr(0, 3),
            root.substr(0, 3));
  EXPECT_EQ(located("named", {}, {}, {}, {{"COMPOSE_PROJECT_NAME", "envname"}}),
            fmt::format("{0}/named/compose.yaml|{0}/named|envname", root));
  // -p wins without reading the file, which would not parse.
  EXPECT_EQ(located("bad", {}, {"shop"}, {}),
            fmt::format("{0}/bad/compose.yaml|{0}/bad|shop", root));
  // A name given with -p is validated and not normalised, so `Web` is refused instead of turning
  // into `web`. The 34 characters compared end with the colon after the quoted name.
  EXPECT_EQ(located("bad", {}, {"Web"}, {}).substr(0, 34), "error: invalid project name \"Web\":");
}

// As compose takes it, the project directory's `.env` names the project unless -p or the
// environment does; it wins over the file's `name:`.
TEST(ComposeLocate, DotEnvNamesTheProject) {
  struct Row {
    const char* name;
    const char* dot_env;
    std::optional<std::string> project;      // -p
    std::map<std::string, std::string> env;  // the process's environment
    std::string expected;                    // the project, or "error: " and the refusal
  };
  // Together the rows fix the order of precedence: -p, then a non-empty environment value, then a
  // non-empty `.env` value, then the file's `name:`. The last assignment in `.env` wins and its
  // quotes are removed. A `${...}` is refused only in the value of COMPOSE_PROJECT_NAME; in
  // `B=${C}` it does no harm.
  const std::vector<Row> rows = {
      {"set", "A=1\nCOMPOSE_PROJECT_NAME=fromdotenv\n", {}, {}, "fromdotenv"},
      {"exported, quoted, the last one",
       "export COMPOSE_PROJECT_NAME='one'\nCOMPOSE_PROJECT_NAME=\"two\"\n",
       {},
       {},
       "two"},
      {"the environment wins",
       "COMPOSE_PROJECT_NAME=fromdotenv\n",
       {},
       {{"COMPOSE_PROJECT_NAME", "envname"}},
       "envname"},
      {"an empty environment value passes",
       "COMPOSE_PROJECT_NAME=fromdotenv\n",
       {},
       {{"COMPOSE_PROJECT_NAME", ""}},
       "fromdotenv"},
      {"-p wins", "COMPOSE_PROJECT_NAME=fromdotenv\n", "shop", {}, "shop"},
      {"empty: the file's name", "COMPOSE_PROJECT_NAME=\n", {}, {}, "declared"},
      {"other names only: the file's name", "OTHER=x\nB=${C}\n", {}, {}, "declared"},
      {"invalid",
       "COMPOSE_PROJECT_NAME=Bad\n",
       {},
       {},
       "error: invalid project name \"Bad\": must consist only of lowercase alphanumeric "
       "characters, hyphens, and underscores as well as start with a letter or number"},
      {"a reference",
       "A=1\n  export COMPOSE_PROJECT_NAME=${X}\n",
       {},
       {},
       "error: {dir}/.env line 2: a variable reference is not expanded here: write the value, or "
       "put it in single quotes for a literal `$`"},
  };
  Tree t;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Each row has its own directory, so no row sees the `.env` of another. The directories are
    // siblings, which keeps the climb through the parents from finding a neighbour's file.
    const std::string dir = fmt::format("case{}", i);
    // Every file declares the same name, so `declared` in a result means that neither -p, the
    // environment nor `.env` supplied one.
    t.write(dir + "/compose.yaml", "name: declared\nservices:\n  a:\n    image: x\n");
    t.write(dir + "/.env", row.dot_env);
    const std::string got = located_text(t.at(dir, row.env), {}, row.project, {});
    std::string expected = row.expected;
    // A plain name is expanded to the three fields of `located_text`: for row 0, case0's
    // compose.yaml, case0 itself and `fromdotenv`. A refusal is already the whole text.
    if (!expected.starts_with("error: ")) {
      expected = fmt::format("{0}/compose.yaml|{0}|{1}", (t.root() / dir).string(), expected);
    }
    // Each pass replaces one placeholder, 5 being the length of `{dir}`. The loop ends because the
    // inserted path does not contain the placeholder itself.
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, (t.root() / dir).string());
    }
    EXPECT_EQ(got, expected) << row.name;
  }
}

TEST(ComposeProgram, RefusalsBeforeAnyRequest) {
  // No reply is scripted, since none of these runs may get as far as a request. The check at the
  // end of the test covers all four.
  FakeDaemon daemon;
  Tree t;
  t.write("work/x", "");
  // Neither file exists, yet the message is about their number: the count is checked before any
  // file is looked for.
  const Ran two = run_compose(daemon, args_of(UpArgs{}, {"a.yaml", "b.yaml"}), t.at("work"));
  EXPECT_EQ(two.error,
            "only one -f/--file is accepted: vorn compose does not merge compose files, and a "
            "silent half-merge is worse than no merge at all");
  // With -p the project is known, but `up` still needs a file to know what to create.
  const Ran none = run_compose(daemon, args_of(UpArgs{}, {}, "shop"), t.at("work"));
  EXPECT_EQ(none.error, fmt::format("no compose file found in {}/work or its parents: name one "
                                    "with -f",
                                    t.root().string()));
  // A name read from a file whose `$` is unsettled could be any project's: down refuses it.
  t.write("named/compose.yaml", "name: shop-${ENV}\nservices:\n  s:\n    image: a\n");
  // The column counts from 1: `name: ` takes columns 1 to 6 and `shop-` 7 to 11, so the `$` stands
  // at 12.
  const Ran unsettled = run_compose(daemon, args_of(DownArgs{false, false}), t.at("named"));
  EXPECT_EQ(unsettled.error,
            fmt::format("{}/named/compose.yaml: line 1 column 12: variable interpolation is not "
                        "implemented: substitute the value before deploying, or write `$$` for a "
                        "literal dollar",
                        t.root().string()));
  // The first field of `DownArgs` asks for volumes. With -p and no file `down` could otherwise go
  // ahead, so the refusal comes from the flag alone.
  const Ran volumes = run_compose(daemon, args_of(DownArgs{true, false}, {}, "shop"), t.at("work"));
  EXPECT_EQ(volumes.error.substr(0, 30), "-v/--volumes is refused: a vol");
  EXPECT_TRUE(daemon.requests().empty());
}

// The file lists `web` before `db`, while the expected output has `db` first: services are not
// handled in the order of the file. The scripted replies depend on this, `s1` being the answer for
// `db` and `s2` the one for `web`.
constexpr const char* kFile =
    "secrets:\n  tls:\n    external: true\nservices:\n  web:\n    image: nginx\n    secrets: "
    "[tls]\n  db:\n    image: pg\n";

TEST(ComposeProgram, UpCreatesThenUpdates) {
  Tree t;
  t.write("shop/compose.yaml", kFile);
  FakeDaemon daemon;
  // Replies are used up in the order they are pushed, so this list mirrors the requests: three
  // reads, one network, two services. Adding, dropping or moving a request in `up` means changing
  // the list with it.
  daemon.push(reply(200, "[]"));
  daemon.push(reply(200, R"([{"ID":"sec1","Spec":{"Name":"tls"}}])"));
  daemon.push(reply(200, "[]"));
  daemon.push(reply(201, R"({"Id":"n1","Warning":""})"));
  daemon.push(reply(201, R"({"ID":"s1"})"));
  daemon.push(reply(201, R"({"ID":"s2","Warnings":["unpinned"]})"));
  const Ran first = run_compose(daemon, args_of(UpArgs{}), t.at("shop"));
  EXPECT_EQ(first.status, 0) << first.error;
  EXPECT_EQ(first.out,
            "network shop_default created\nservice shop_db created\nservice shop_web "
            "created\n");
  EXPECT_EQ(first.err, "WARNING: unpinned\n");
  const auto reqs = daemon.requests();
  // A fatal check, because the lines below index into the vector and a shorter one would be read
  // past its end.
  ASSERT_EQ(reqs.size(), 6u);
  // Everything is read before anything is made.
  EXPECT_EQ(reqs[0], get("/networks"));
  EXPECT_EQ(reqs[1], get("/secrets"));
  EXPECT_EQ(reqs[2], get("/services"));
  EXPECT_EQ(reqs[3],
            post("/networks/create", R"({"Name":"shop_default","Driver":"overlay","Labels":{)"
                                     R"("com.docker.compose.network":"default",)"
                                     R"("com.docker.compose.project":"shop"}})"));
  // The file knows the secret only as `tls`. The ID `sec1` comes from the listing read earlier, so
  // `up` has to read the secrets before it can build this service.
  EXPECT_NE(reqs[5].find(R"("SecretID":"sec1","SecretName":"tls")"), std::string::npos) << reqs[5];

  FakeDaemon again;
  const char* labels = R"("Labels":{"com.docker.compose.project":"shop"})";
  // Doubled braces are literal ones for `fmt`; the single `{}` takes the label. That label is what
  // marks an object as the project's own, and without it the run would be refused.
  again.push(reply(200, fmt::format(R"([{{"Id":"n1","Name":"shop_default",{}}}])", labels)));
  again.push(reply(200, R"([{"ID":"sec1","Spec":{"Name":"tls"}}])"));
  // `shop_db` and `shop_web` exist with versions 7 and 9, and `shop_old` carries the project's
  // label but is not in the file, which makes it an orphan.
  again.push(reply(
      200, fmt::format(R"([{{"ID":"s1","Version":{{"Index":7}},"Spec":{{"Name":"shop_db",{0}}}}},)"
                       R"({{"ID":"s2","Version":{{"Index":9}},"Spec":{{"Name":"shop_web",{0}}}}},)"
                       R"({{"ID":"s3","Version":{{"Index":2}},"Spec":{{"Name":"shop_old",{0}}}}}])",
                       labels)));
  again.push(reply(200, "{}"));
  again.push(reply(200, "{}"));
  // The second field of `UpArgs` is the one that removes orphans. It is false here, so `shop_old`
  // causes a warning and no request, and the status stays 0.
  const Ran second = run_compose(again, args_of(UpArgs{true, false}), t.at("shop"));
  EXPECT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(second.out,
            "network shop_default exists\nservice shop_db updated\nservice shop_web "
            "updated\n");
  EXPECT_EQ(second.err, fmt::format("WARNING: service shop_old belongs to project shop but is not "
                                    "in {}/shop/compose.yaml: run with --remove-orphans to remove "
                                    "it\n",
                                    t.root().string()));
  const auto upd = again.requests();
  // Three reads and two updates. The network already exists with the right label and is not
  // created again.
  ASSERT_EQ(upd.size(), 5u);
  // The version sent is the index just read for `shop_db`. The 36 characters run past the 7 to the
  // space and the `H` that follow, so a longer number or a further parameter would not match.
  EXPECT_EQ(upd[3].substr(0, 36), "POST /services/s1/update?version=7 H");
}

// The missing external network, the missing secret and the two name clashes must each stop `up`
// while it is still reading, so that no half-made project is left behind.
TEST(ComposeProgram, UpChecksEverythingBeforeItMakesAnything) {
  Tree t;
  t.write("shop/compose.yaml", kFile);
  t.write("ext/compose.yaml",
          "networks:\n  outer:\n    external: true\nservices:\n  web:\n    image: "
          "127.0.0.1:5000/t/nginx:1\n    networks: [default, outer]\n");
  const std::string secrets = R"([{"ID":"sec1","Spec":{"Name":"tls"}}])";
  struct Case {
    const char* what;
    const char* dir;
    std::vector<std::string> replies;  // the bodies of the GETs, in order
    std::string error;
  };
  // Each case scripts only the reads up to the one that reveals the problem. The last clash
  // concerns `shop_web`, which comes after `shop_db`: were each service checked just before its
  // creation, `shop_db` would already exist when the refusal came.
  const std::vector<Case> cases = {
      {"a foreign network",
       "shop",
       {R"([{"Id":"n1","Name":"shop_default"}])"},
       "network shop_default already exists and does not belong to project shop: vorn compose "
       "only touches what it created (label com.docker.compose.project). Give the network "
       "another name in the file, or mark it `external: true` to use it as it is"},
      {"a missing external network",
       "ext",
       {"[]"},
       "network outer is declared external but does not exist: create it with `vorn network "
       "create -d overlay outer`"},
      {"a missing secret",
       "shop",
       {"[]", "[]"},
       "secret not found: tls. Create it with `vorn secret create tls <file>`; vorn compose "
       "never creates one from a file (a secret is immutable)"},
      {"a foreign service after one of the project's own",
       "shop",
       {"[]", secrets, R"([{"ID":"x","Spec":{"Name":"shop_web"}}])"},
       "service shop_web already exists and does not belong to project shop: vorn compose only "
       "touches what it created (label com.docker.compose.project)"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon;
    for (const std::string& body : c.replies) daemon.push(reply(200, body));
    const Ran ran = run_compose(daemon, args_of(UpArgs{}), t.at(c.dir));
    EXPECT_EQ(ran.error, c.error) << c.what;
    EXPECT_EQ(ran.out, "") << c.what;
    const auto reqs = daemon.requests();
    // As many requests as replies means the run stopped right after the offending listing: one
    // read for a foreign network, two for a missing secret, three for a foreign service.
    EXPECT_EQ(reqs.size(), c.replies.size()) << c.what;
    for (const std::string& r : reqs) EXPECT_TRUE(r.starts_with("GET ")) << c.what << ": " << r;
  }
}

TEST(ComposeProgram, UpRemovesTheNetworksItMadeWhenNoServiceUsesThem) {
  Tree t;
  // `back:` has no value and is still a declared network. `web` names no network and goes on
  // `default`, so each network is used by exactly one service.
  t.write("shop/compose.yaml",
          "networks:\n  back:\nservices:\n  db:\n    image: 127.0.0.1:5000/t/pg:1\n    networks: "
          "[back]\n  web:\n    image: 127.0.0.1:5000/t/nginx:1\n");
  // No secrets or configs are named, so only the networks and services are read.
  const auto up_with = [&](FakeDaemon& daemon, bool db_made) {
    daemon.push(reply(200, "[]"));
    daemon.push(reply(200, "[]"));
    daemon.push(reply(201, R"({"Id":"n-back"})"));
    daemon.push(reply(201, R"({"Id":"n-default"})"));
    // Without this reply the 400 answers the creation of `db`, the first service, and `web` is not
    // tried. With it, `db` is made and the 400 goes to `web`.
    if (db_made) daemon.push(reply(201, R"({"ID":"s1"})"));
    daemon.push(reply(400, R"({"message":"bad spec"})"));
    // Two answers for removals. When `db` was made only one network is removed, and the second
    // answer stays unused.
    daemon.push(reply(204, ""));
    daemon.push(reply(204, ""));
    return run_compose(daemon, args_of(UpArgs{}), t.at("shop"));
  };
  // Both services refused: both networks go again.
  FakeDaemon refused;
  const Ran none = up_with(refused, false);
  // The error reported is the daemon's refusal of the service; the clean-up that follows does not
  // replace it.
  EXPECT_EQ(none.error, "Error response from daemon: bad spec");
  EXPECT_EQ(none.out,
            "network shop_back created\nnetwork shop_default created\nnetwork shop_back "
            "removed\nnetwork shop_default removed\n");
  const auto reqs = refused.requests();
  // Two reads, two networks, one refused service and two removals make 7. The run below also comes
  // to 7, with one service more and one removal less.
  ASSERT_EQ(reqs.size(), 7u);
  // Networks are removed by the ID that their creation returned, in the order they were made.
  EXPECT_EQ(reqs[5], del("/networks/n-back"));
  EXPECT_EQ(reqs[6], del("/networks/n-default"));
  // `db` is made on `back`, `web` is refused: `back` stays, `default` goes.
  FakeDaemon half;
  const Ran one = up_with(half, true);
  EXPECT_EQ(one.error, "Error response from daemon: bad spec");
  EXPECT_EQ(one.out,
            "network shop_back created\nnetwork shop_default created\nservice shop_db "
            "created\nnetwork shop_default removed\n");
  ASSERT_EQ(half.requests().size(), 7u);
  EXPECT_EQ(half.requests().back(), del("/networks/n-default"));
}

TEST(ComposeProgram, OrphansRemovedOneFailing) {
  Tree t;
  t.write("shop/compose.yaml", "services:\n  db:\n    image: pg\n");
  FakeDaemon daemon;
  const char* labels = R"("Labels":{"com.docker.compose.project":"shop"})";
  daemon.push(reply(200, fmt::format(R"([{{"Id":"n1","Name":"shop_default",{}}}])", labels)));
  // Both services carry the label and neither is in the file. The file names no secrets, so this
  // listing is the second read and not the third.
  daemon.push(reply(200, fmt::format(R"([{{"ID":"a","Spec":{{"Name":"shop_a",{0}}}}},)"
                                     R"({{"ID":"b","Spec":{{"Name":"shop_b",{0}}}}}])",
                                     labels)));
  daemon.push(reply(201, R"({"ID":"s1"})"));
  // The removal of `shop_a` fails and that of `shop_b` must still be tried. The daemon's message
  // goes to stderr and the run ends with status 1, not with an error.
  daemon.push(reply(500, R"({"message":"boom"})"));
  daemon.push(reply(200, ""));
  const Ran ran = run_compose(daemon, args_of(UpArgs{false, true}), t.at("shop"));
  EXPECT_EQ(ran.status, 1) << ran.error;
  EXPECT_EQ(ran.out,
            "network shop_default exists\nservice shop_db created\nservice shop_b "
            "removed (orphan)\n");
  EXPECT_EQ(ran.err, "Error response from daemon: boom\n");
}

TEST(ComposeProgram, DownWaitsOutBusyNetworks) {
  Tree t;
  t.write("work/x", "");
  FakeDaemon daemon;
  // `Shop` and `shop` are different projects: labels are compared with regard to case, so `s2`
  // must not be removed. No compose file is needed, since -p names the project.
  daemon.push(reply(
      200,
      R"([{"ID":"s1","Spec":{"Name":"shop_web","Labels":{"com.docker.compose.project":"shop"}}},)"
      R"({"ID":"s2","Spec":{"Name":"Shop_x","Labels":{"com.docker.compose.project":"Shop"}}}])"));
  daemon.push(reply(200, ""));
  daemon.push(
      reply(200, R"([{"Id":"n1","Name":"shop_a","Labels":{"com.docker.compose.project":"shop"}},)"
                 R"({"Id":"n2","Name":"shop_b","Labels":{"com.docker.compose.project":"shop"}}])"));
  // 90 s of conflicts: the first answer and one every 2 s until the deadline.
  for (int i = 0; i <= 45; ++i)
    daemon.push(reply(409, R"({"message":"network has active endpoints"})"));
  daemon.push(reply(204, ""));
  const Ran ran = run_compose(daemon, args_of(DownArgs{}, {}, "shop"), t.at("work"));
  // One network that could not be removed makes the status 1, but `shop_b` is still removed after
  // the wait for `shop_a` has run out.
  EXPECT_EQ(ran.status, 1) << ran.error;
  EXPECT_EQ(ran.out, "service shop_web removed\nnetwork shop_b removed\n");
  // The warning appears once for all 46 conflicts, and the daemon's own message only after the
  // deadline.
  EXPECT_EQ(ran.err,
            "WARNING: network shop_a still has tasks attached; waiting for them to stop\n"
            "Error response from daemon: network has active endpoints\n");
  const auto reqs = daemon.requests();
  // The 3 are the list of services, the removal of `s1` and the list of networks. Then come 46
  // tries for `n1`, at 0, 2, up to 90 s, and one for `n2`.
  EXPECT_EQ(reqs.size(), 3u + 46u + 1u);
  EXPECT_EQ(reqs[1], del("/services/s1"));
  EXPECT_EQ(reqs.back(), del("/networks/n2"));

  FakeDaemon empty;
  empty.push(reply(200, "[]"));
  empty.push(reply(200, "[]"));
  const Ran nothing = run_compose(empty, args_of(DownArgs{}, {}, "shop"), t.at("work"));
  // Finding nothing to remove counts as success: a warning and status 0, so `down` can be
  // repeated.
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.err, "WARNING: no resource found to remove for project shop\n");
}

TEST(ComposeProgram, PsAndConfig) {
  Tree t;
  t.write("shop/compose.yaml", "version: '3'\nservices:\n  db:\n    image: pg\n");
  FakeDaemon daemon;
  daemon.push(reply(
      200,
      R"([{"ID":"s1","Spec":{"Name":"shop_db","Labels":{"com.docker.compose.project":"shop"}}}])"));
  // The tasks cannot be read, so `ps` ends with status 1 and this message on stderr.
  daemon.push(reply(500, R"({"message":"no tasks"})"));
  daemon.push(reply(500, "down"));
  const Ran ps = run_compose(daemon, args_of(PsArgs{false, true}), t.at("shop"));
  EXPECT_EQ(ps.status, 1);
  EXPECT_EQ(ps.err, "Error response from daemon: no tasks\n");
  // The filter is percent-encoded JSON, `{"service":{"shop_db":true}}`: it asks for the tasks of
  // the project's one service by its full name.
  EXPECT_EQ(daemon.requests().at(1),
            get("/tasks?filters=%7B%22service%22%3A%7B%22shop_db%22%3Atrue%7D%7D"));
  // With the flag set `config` prints no configuration, but the file is still read and its
  // warnings still reach stderr. Here the obsolete `version:` key causes one.
  const Ran quiet = run_compose(daemon, args_of(ConfigArgs{true}), t.at("shop"));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err.substr(0, 31), "WARNING: the `version:` top-lev");
  const Ran config = run_compose(daemon, args_of(ConfigArgs{false}), t.at("shop"));
  // Only the start and the end of the JSON are compared, which fixes the two-space indent, the
  // first and the last key, and the final newline.
  EXPECT_EQ(config.out.substr(0, 16), "{\n  \"Networks\": ");
  EXPECT_TRUE(config.out.ends_with("\"Volumes\": []\n}\n")) << config.out;
}

TEST(StackProgram, LsServicesRmDeploy) {
  Tree t;
  t.write("work/x", "");
  // Clock and daemon are shared by all runs of this test, so the recorded requests add up; hence
  // the check on `back()` and not on an index.
  ManualClock clock;
  FakeDaemon daemon;
  const Host host = Host::parse(daemon.url());
  const Surroundings around = t.at("work");
  const auto stack_run = [&](stack::StackCommand command) {
    // `command` is captured by reference. That holds because `run_verb` returns only after the
    // verb has ended, while the parameter is still alive.
    return run_verb([&](Streams& s) { return stack::execute(host, s, command, around, clock); },
                    clock);
  };
  // The five services give three rows: `b` counts two, `a` one, and the empty label one under an
  // empty name. Service `z` has no label and is not counted. The rows come out sorted by name, not
  // in the order of the listing.
  daemon.push(
      reply(200, R"([{"ID":"1","Spec":{"Name":"b_x","Labels":{"com.docker.compose.project":"b"}}},)"
                 R"({"ID":"2","Spec":{"Name":"a_x","Labels":{"com.docker.compose.project":"a"}}},)"
                 R"({"ID":"3","Spec":{"Name":"y","Labels":{"com.docker.compose.project":""}}},)"
                 R"({"ID":"4","Spec":{"Name":"b_y","Labels":{"com.docker.compose.project":"b"}}},)"
                 R"({"ID":"5","Spec":{"Name":"z"}}])"));
  const Ran ls = stack_run(stack::LsArgs{});
  EXPECT_EQ(ls.out, "NAME   SERVICES\n       1\na      1\nb      2\n");
  daemon.push(reply(200, "[]"));
  // `S` could not be a valid project name, yet it is looked up and reported as not found. A stack
  // is thus searched for under the name given, whereas `rm` and `deploy` validate it.
  EXPECT_EQ(stack_run(stack::ServicesArgs{"S"}).error, "nothing found in stack S");
  EXPECT_EQ(daemon.requests().back(), get("/services?status=true"));
  // rm: the first stack fails a removal and still the second is removed; a bad name stops.
  daemon.push(reply(
      200, R"([{"ID":"1","Spec":{"Name":"a_x","Labels":{"com.docker.compose.project":"a"}}}])"));
  // The removal of `a_x` fails, and the empty list of networks after it shows that `rm` still goes
  // on to the networks of the same stack.
  daemon.push(reply(500, "busy"));
  daemon.push(reply(200, "[]"));
  daemon.push(reply(
      200, R"([{"ID":"2","Spec":{"Name":"b_x","Labels":{"com.docker.compose.project":"b"}}}])"));
  daemon.push(reply(200, ""));
  daemon.push(reply(200, "[]"));
  // The names are checked one at a time: `a` and `b` are dealt with before `Bad` throws, and `c`
  // is not reached. No replies are scripted for those two.
  const Ran rm = stack_run(stack::RmArgs{{"a", "b", "Bad", "c"}});
  EXPECT_EQ(rm.out, "service b_x removed\n");
  EXPECT_EQ(rm.err, "Error response from daemon: busy\n");
  EXPECT_EQ(rm.error.substr(0, 34), "invalid project name \"Bad\": must c");
  // `deploy` shares the rule of one file with `compose up`. The next check gives no file at all,
  // and there the stack's name is what gets refused.
  EXPECT_EQ(stack_run(stack::DeployArgs{{"a", "b"}, true, "s"}).error.substr(0, 36),
            "only one -f/--file is accepted: vorn");
  EXPECT_EQ(stack_run(stack::DeployArgs{{}, true, "Upper"}).error.substr(0, 36),
            "invalid project name \"Upper\": must c");
}

// What reading a project's files gives, through `compose config`: the warnings, then the first
// service's container specification, or the refusal. Each case is something a file beside the
// compose file, or a text in it, once changed without a word.
TEST(ComposeRead, FilesMeanWhatTheySay) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> file;  // -f
    std::string expected;           // "{dir}" stands for the case's directory
  };
  // The shortest file that is accepted, one service with an image. Rows append further keys to it,
  // indented by four spaces so that they belong to `s`.
  const std::string svc = "services:\n  s:\n    image: a\n";
  // Columns count from 1: in `    image: a:${TAG}` four spaces, `image: ` and `a:` fill 13, so the
  // `$` is at 14. Refusals about variables come first, the others after them; `container_name` is
  // listed before `privileged` though the file has them the other way round. In the accepted rows
  // `$$HOME` becomes `$HOME`, the quotes around an env_file value are removed, and a missing file
  // marked `required: false` is passed over.
  const std::vector<Row> rows = {
      {"a variable in a comment",
       {{"compose.yaml",
         "services:\n  s:\n    image: a  # or a:${TAG}\n    # image: ${OTHER}\n"
         "    command: [echo, \"$$HOME\"]\n"}},
       {},
       R"({"Args":["echo","$HOME"],"Image":"a"})"},
      {"every variable named in one run",
       {{"compose.yaml", "services:\n  s:\n    image: a:${TAG}\n    command: $CMD\n"}},
       {"compose.yaml"},
       "error: compose.yaml: line 3 column 14: variable interpolation is not implemented: "
       "substitute the value before deploying, or write `$$` for a literal dollar\n"
       "compose.yaml: line 4 column 14: variable interpolation is not implemented: substitute "
       "the value before deploying, or write `$$` for a literal dollar"},
      {"a variable and two other refusals, named in one run",
       {{"compose.yaml",
         "services:\n  s:\n    image: a:${TAG}\n    privileged: true\n    container_name: x\n"}},
       {},
       "error: {dir}/compose.yaml: line 3 column 14: variable interpolation is not implemented: "
       "substitute the value before deploying, or write `$$` for a literal dollar\n"
       "{dir}/compose.yaml: services.s.container_name: a container is a task of a service and "
       "its name is derived from the service\n"
       "{dir}/compose.yaml: services.s.privileged: a task never runs privileged: securelevel and "
       "the devfs ruleset are the jail's isolation and Vorn will not weaken them"},
      {"a variable in the name and two other refusals",
       {{"compose.yaml",
         "name: ${STACK}\nservices:\n  s:\n    image: a\n    tty: true\n  t:\n    hostname: h\n"}},
       {"compose.yaml"},
       "error: compose.yaml: line 1 column 7: variable interpolation is not implemented: "
       "substitute the value before deploying, or write `$$` for a literal dollar\n"
       "compose.yaml: services.s.tty: Vorn never allocates a TTY\n"
       "compose.yaml: services.t: no `image:` given: compose's `build:` is not read here. Build "
       "the image with `vorn build`, push it where the nodes can pull it, and name it with "
       "`image:`"},
      {"compose.override.yaml beside",
       {{"compose.yaml", svc}, {"compose.override.yaml", "services:\n  s:\n    ports: [80:80]\n"}},
       {},
       "error: {dir}/compose.override.yaml: vorn compose reads one file and does not merge an "
       "override into it: move its keys into {dir}/compose.yaml, or name that file with -f to "
       "read it alone"},
      {"docker-compose.override.yml beside",
       {{"docker-compose.yml", svc}, {"docker-compose.override.yml", "services: {}\n"}},
       {},
       "error: {dir}/docker-compose.override.yml: vorn compose reads one file and does not merge "
       "an override into it: move its keys into {dir}/docker-compose.yml, or name that file "
       "with -f to read it alone"},
      {"a .env beside and a bare name unset",
       {{"compose.yaml", svc + "    environment: [A, B=1]\n"}, {".env", "A=from-dotenv\n"}},
       {},
       "WARNING: services.s.environment: A is not set in this environment and is left out: "
       "{dir}/.env is read only for COMPOSE_PROJECT_NAME, so set it before running vorn or write "
       "its value in the file\n"
       R"({"Env":["B=1"],"Image":"a"})"},
      {"the long env_file form",
       {{"compose.yaml", svc + "    env_file:\n      - path: a.env\n      - path: none.env\n"
                               "        required: false\n"},
        {"a.env", "X=\"1\"\n"}},
       {},
       R"({"Env":["X=1"],"Image":"a"})"},
      {"a long env_file key that is not read",
       {{"compose.yaml", svc + "    env_file:\n      - path: a.env\n        format: raw\n"},
        {"a.env", "X=1\n"}},
       {"compose.yaml"},
       "error: compose.yaml: services.s.env_file[0].format: not supported by vorn compose; "
       "supported keys are path, required"},
  };
  Tree t;
  FakeDaemon daemon;
  // Warnings are put in front of the JSON, so a row without any also checks that nothing was
  // printed to stderr. `dump()` writes compact JSON with sorted keys, which is why `Args` and
  // `Env` come before `Image` in the expected texts.
  const auto read = [&](const std::string& dir, const std::vector<std::string>& file) {
    const Ran ran = run_compose(daemon, args_of(ConfigArgs{false}, file), t.at(dir));
    if (!ran.error.empty()) return "error: " + ran.error;
    const auto config = nlohmann::json::parse(ran.out);
    return ran.err + config["Services"][0]["Spec"]["TaskTemplate"]["ContainerSpec"].dump();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Directories are numbered by the row's position, and a check below uses `case4` again for its
    // override file. The row with compose.override.yaml therefore has to stay the fifth.
    const std::string dir = fmt::format("case{}", i);
    for (const auto& [name, text] : rows[i].files) t.write(dir + "/" + name, text);
    std::string expected = rows[i].expected;
    // Replaced by hand and not with `fmt::format`, which would take the braces of the expected
    // JSON and of `${...}` for fields of its own.
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, (t.root() / dir).string());
    }
    EXPECT_EQ(read(dir, rows[i].file), expected) << rows[i].name;
  }
  // A file the reader cannot read names its variables before the reader's error.
  t.write("broken/compose.yaml", "services:\n  s:\n    image: $IMAGE\n    ports: [\n");
  // Four spaces and `image: ` fill columns 1 to 11, so `$IMAGE` starts at 12. Both sides are cut
  // to the same length, which keeps the YAML reader's own wording out of the comparison.
  EXPECT_EQ(read("broken", {}).substr(0, 180),
            fmt::format("error: {}/broken/compose.yaml: line 3 column 12: variable interpolation "
                        "is not implemented: substitute the value before deploying, or write "
                        "`$$` for a literal dollar\n{}/broken/compose.yaml:",
                        t.root().string(), t.root().string())
                .substr(0, 180));
  // Named with -f, the file is read alone, as compose reads it; a name the environment sets
  // needs no warning.
  EXPECT_EQ(read("case4", {"compose.yaml"}), R"({"Image":"a"})");
  t.write("set/compose.yaml", svc + "    environment: [A]\n");
  t.write("set/.env", "A=1\n");
  // `A` is set in the environment, so the bare name is resolved and the `.env` beside the file
  // gives no reason for a warning.
  EXPECT_EQ(run_compose(daemon, args_of(ConfigArgs{true}), t.at("set", {{"A", "2"}})).err, "");
  // One daemon served every run above, so this shows that `config` works from the files alone,
  // whether it prints or refuses.
  EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace
}  // namespace vorn::cli::cmd::compose
