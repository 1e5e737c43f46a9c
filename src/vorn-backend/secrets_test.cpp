/*
 * Checks the secret and config operations at two levels: through a single manager's backend, where
 * `run_on` drives each coroutine to its result, and by direct calls to the functions of the
 * `secrets` namespace. Tests that need fixed ids, stale names or particular task states put the
 * objects into the store with `propose` and then call the code under test. Refusals are caught by
 * `error_of` and compared by their message text, so a change of wording fails here. A test that
 * needs a manager builds its own, so no state passes from one test to another.
 */
#include "vorn-backend/secrets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// The payload goes into `data` byte for byte, so its length is the number the creation log is
// expected to report.
core::SecretSpec secret_spec(std::string name, std::string payload) {
  core::SecretSpec spec;
  spec.annotations.name = std::move(name);
  spec.data.assign(payload.begin(), payload.end());
  return spec;
}

TEST(Secrets, CreateListInspectAndTheDuplicateName) {
  SingleManager m;
  const std::string id = run_on(m.rt(), m.backend().create_secret(secret_spec("s1", "one")));
  EXPECT_TRUE(core::is_valid_id(id));
  // The second payload differs from the first, so the refusal rests on the name alone and not on
  // equal content.
  const BackendError again =
      error_of([&] { run_on(m.rt(), m.backend().create_secret(secret_spec("s1", "two"))); });
  EXPECT_EQ(again.kind(), Kind::Conflict);
  EXPECT_EQ(again.message(), "a secret named s1 already exists");
  // A config may bear a secret's name.
  core::ConfigSpec config;
  config.annotations.name = "s1";
  EXPECT_NO_THROW(run_on(m.rt(), m.backend().create_config(config)));
  // Created after "s1" but expected first in the list: the order follows the name, not the
  // creation.
  run_on(m.rt(), m.backend().create_secret(secret_spec("a0", "zero")));
  const auto listed = run_on(m.rt(), m.backend().list_secrets());
  // Fatal on a wrong size, because the next lines index into the list.
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].spec.annotations.name, "a0");
  EXPECT_EQ(listed[1].spec.annotations.name, "s1");
  // Four ways to the same secret: the full id, its first 12 characters, the exact name, and the
  // name with blanks around it, which must be trimmed before the lookup.
  for (const std::string& reference :
       std::vector<std::string>{id, id.substr(0, 12), std::string("s1"), std::string(" s1 ")}) {
    EXPECT_EQ(run_on(m.rt(), m.backend().inspect_secret(reference)).id.str(), id) << reference;
  }
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_configs()).size() == 1);
}

// Ids are set by hand so that "q" is a prefix of two secrets and two configs at once, which
// generated ids could not guarantee.
TEST(Secrets, ReferenceResolutionTable) {
  SingleManager m;
  core::Secret a = secret_named("alpha");
  core::Secret b = secret_named("beta");
  a.id = core::Id::checked("q" + std::string(24, '1'));
  b.id = core::Id::checked("q" + std::string(24, '2'));
  // Held back until the table has run: once a secret named "q" is stored, the reference "q"
  // resolves by name and the first row would no longer be ambiguous.
  core::Secret named_like_prefix = secret_named("q");
  core::Config c = config_named("gamma");
  c.id = core::Id::checked("q" + std::string(24, '3'));
  core::Config d = config_named("delta");
  d.id = core::Id::checked("q" + std::string(24, '4'));
  m.propose({core::StoreAction::create(core::StoreObject{a}),
             core::StoreAction::create(core::StoreObject{b}),
             core::StoreAction::create(core::StoreObject{c}),
             core::StoreAction::create(core::StoreObject{d})});
  struct Case {
    bool secret;
    std::string reference;
    Kind kind;
    std::string message;
  };
  // Four stored ids begin with "q", yet each ambiguity message counts 2, since secrets and configs
  // are searched apart. A reference that is empty or only blanks gets its own message instead of
  // "no such".
  const Case cases[] = {
      {true, "q", Kind::Conflict, "secret q is ambiguous: it matches 2 secrets"},
      {false, "q", Kind::Conflict, "config q is ambiguous: it matches 2 configs"},
      {true, " \t ", Kind::NotFound, "no secret id or name given"},
      {false, "", Kind::NotFound, "no config id or name given"},
      {true, "zeta", Kind::NotFound, "no such secret: zeta"},
      {false, "zeta", Kind::NotFound, "no such config: zeta"},
  };
  // The loop's `c` hides the config `c` declared above.
  for (const auto& c : cases) {
    const cluster::StoreView view = m.store().view();
    const BackendError e = error_of([&] {
      if (c.secret) {
        secrets::resolve_secret(view, c.reference);
      } else {
        secrets::resolve_config(view, c.reference);
      }
    });
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // A name is tried before the prefixes.
  m.propose({core::StoreAction::create(core::StoreObject{named_like_prefix})});
  // The view is taken after the proposal so that it includes the new secret. The two prefix
  // matches still exist, but the exact name ends the search before they can make "q" ambiguous.
  const cluster::StoreView view = m.store().view();
  EXPECT_EQ(secrets::resolve_secret(view, "q").id, named_like_prefix.id);
}

// Covers both sides of the cut at four names: four users are listed in full, while six give a, b,
// c, d and 6 - 4 = 2 more. No users means no reason, which lets a removal go ahead.
TEST(Secrets, InUseReasonTable) {
  struct Case {
    std::vector<std::string> users;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"api"},
       "secret s1 is in use by the following service(s): api. Update or remove them first"},
      {{"a", "b", "c", "d"},
       "secret s1 is in use by the following service(s): a, b, c, d. Update or remove them first"},
      {{"a", "b", "c", "d", "e", "f"},
       "secret s1 is in use by the following service(s): a, b, c, d and 2 more. Update or remove "
       "them first"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::in_use_reason("secret", "s1", c.users), c.reason);
}

// Uses two managers: `m` has services that hold the secret without any tasks, `n` has tasks that
// hold it after their service has let it go.
TEST(Secrets, RemovalIsRefusedWhileServicesOrLiveTasksUseIt) {
  SingleManager m;
  const core::Secret s1 = secret_named("s1");
  m.propose({core::StoreAction::create(core::StoreObject{s1})});
  std::vector<core::StoreAction> actions;
  // Six services in an order that is not sorted; one task of each of three... of "api".
  for (const std::string name : {"f", "b", "e", "a", "d", "c"}) {
    core::Service s = service_named(name);
    s.spec.task.container.secrets.push_back({s1.id, "s1", {}});
    actions.push_back(core::StoreAction::create(core::StoreObject{s}));
  }
  m.propose(std::move(actions));
  BackendError e = error_of([&] { run_on(m.rt(), m.backend().remove_secret("s1")); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(),
            "secret s1 is in use by the following service(s): a, b, c, d and 2 more. Update or "
            "remove them first");

  // The service no longer asks for it, but three of its live tasks still do: they name it once;
  // failed ones do not.
  SingleManager n;
  const core::Secret s2 = secret_named("s2");
  core::Service api = service_named("api");
  api.spec.task.container.secrets.push_back({s2.id, "s2", {}});
  std::vector<core::StoreAction> tasks{core::StoreAction::create(core::StoreObject{s2})};
  // The tasks are built from `api`, which still lists the secret, while the service that gets
  // stored is the copy with its list cleared. The reference therefore survives in the task specs
  // alone.
  for (std::uint64_t slot = 1; slot <= 3; ++slot) {
    tasks.push_back(core::StoreAction::create(core::StoreObject{task_of(api, slot)}));
  }
  core::Service updated = api;
  updated.spec.task.container.secrets.clear();
  tasks.push_back(core::StoreAction::create(core::StoreObject{updated}));
  n.propose(std::move(tasks));
  // Removal by full id still reports the name "s2", as the message is built from the resolved
  // object and not from the reference given.
  e = error_of([&] { run_on(n.rt(), n.backend().remove_secret(s2.id.str())); });
  EXPECT_EQ(e.message(),
            "secret s2 is in use by the following service(s): api. Update or remove them first");
  // The tasks fail: the secret can go.
  std::vector<core::StoreAction> failed;
  {
    const cluster::StoreView view = n.store().view();
    for (const auto& t : view.tasks()) {
      // Stored tasks are shared, so each is copied, changed and proposed as an update instead of
      // being edited in place.
      core::Task copy = *t;
      copy.status.state = core::TaskState::Failed;
      failed.push_back(core::StoreAction::update(core::StoreObject{std::move(copy)}));
    }
  }
  n.propose(std::move(failed));
  // The failed tasks are still stored and their specs still name the secret; their terminal state
  // is what frees it.
  run_on(n.rt(), n.backend().remove_secret("s2"));
  EXPECT_TRUE(run_on(n.rt(), n.backend().list_secrets()).empty());
}

// Right after its service is removed, a secret or config goes at once: the service's tasks are
// still live (their shutdown follows the removal), but a removed service holds nothing.
TEST(Secrets, ARemovedServiceHoldsNoSecretOrConfig) {
  SingleManager m;
  const core::Secret secret = secret_named("s1");
  const core::Config config = config_named("c1");
  core::Service api = service_named("api");
  api.spec.task.container.secrets.push_back({secret.id, "s1", {}});
  api.spec.task.container.configs.push_back({config.id, "c1", {}});
  std::vector<core::StoreAction> actions{core::StoreAction::create(core::StoreObject{secret}),
                                         core::StoreAction::create(core::StoreObject{config}),
                                         core::StoreAction::create(core::StoreObject{api})};
  for (std::uint64_t slot = 1; slot <= 3; ++slot) {
    actions.push_back(core::StoreAction::create(core::StoreObject{task_of(api, slot)}));
  }
  m.propose(std::move(actions));
  // Proves that the hold exists while the service does; without this, the later removals would
  // succeed even if references were never looked at.
  EXPECT_EQ(error_of([&] { run_on(m.rt(), m.backend().remove_config("c1")); }).message(),
            "config c1 is in use by the following service(s): api. Update or remove them first");
  run_on(m.rt(), m.backend().remove_service("api"));
  {
    const cluster::StoreView view = m.store().view();
    // Guards the premise: if the tasks had vanished with the service, the removals below would say
    // nothing about live tasks.
    ASSERT_EQ(view.tasks().size(), 3u);  // live, not yet shut down
  }
  run_on(m.rt(), m.backend().remove_secret("s1"));
  run_on(m.rt(), m.backend().remove_config("c1"));
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_secrets()).empty());
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_configs()).empty());
}

TEST(Secrets, ThePayloadReachesNoLogLine) {
  SingleManager m;
  // A run of one letter, so that even a shortened or partly printed payload would show up in the
  // search for "PPPP".
  const std::string payload(100000, 'P');
  // Must exist before the create, or the events of the creation would be missed.
  logging::ScopedCapture capture;
  const std::string id = run_on(m.rt(), m.backend().create_secret(secret_spec("big", payload)));
  const auto created = capture.matching({.level = logging::Level::info,
                                         .target = std::string(secrets::kTarget),
                                         .message = "secret created"});
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].field_text("bytes"), "100000");
  EXPECT_EQ(created[0].field_text("secret_id"), id);
  // Looks at every captured event, not just those of the secrets target, and at field values as
  // well as messages. A field without text counts as empty.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find("PPPP"), std::string::npos);
    for (const auto& f : event.fields) {
      EXPECT_EQ(event.field_text(f.name).value_or("").find("PPPP"), std::string::npos) << f.name;
    }
  }
  run_on(m.rt(), m.backend().remove_secret("big"));
  EXPECT_EQ(capture.count({.message = "secret removed", .fields = {{"name", "big"}}}), 1U);
}

TEST(Secrets, TwentyConcurrentCreatesOfOneNameOnOneManagerMakeOneSecret) {
  SingleManager m;
  std::vector<std::future<std::string>> creates;
  for (int i = 0; i < 20; ++i) {
    // Spawning does not wait, so all twenty creates are started before the first result is asked
    // for.
    creates.push_back(asio::co_spawn(
        m.rt().executor(), m.backend().create_secret(secret_spec("same", "x")), asio::use_future));
  }
  int ok = 0;
  int refused = 0;
  for (auto& f : creates) {
    try {
      // `get` rethrows what the coroutine threw. An exception that is not a BackendError escapes
      // the loop and fails the test.
      f.get();
      ++ok;
    } catch (const BackendError& e) {
      EXPECT_EQ(e.message(), "a secret named same already exists");
      ++refused;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 19);
  // The store is checked too, so a create that was reported as refused but stored anyway would be
  // noticed.
  EXPECT_EQ(run_on(m.rt(), m.backend().list_secrets()).size(), 1U);
}

TEST(Secrets, SpecReferencesAreResolvedByIdAndRefreshed) {
  SingleManager m;
  const core::Secret s = secret_named("real-name");
  const core::Config c = config_named("conf");
  m.propose({core::StoreAction::create(core::StoreObject{s}),
             core::StoreAction::create(core::StoreObject{c})});
  core::ServiceSpec spec;
  // The id is right and the name is not: one name is outdated, the other empty. Both must be
  // replaced from the stored objects, since the id decides.
  spec.task.container.secrets.push_back({s.id, "stale", {}});
  spec.task.container.configs.push_back({c.id, "", {}});
  {
    const cluster::StoreView view = m.store().view();
    secrets::resolve_spec_references(view, spec);
  }
  EXPECT_EQ(spec.task.container.secrets[0].secret_name, "real-name");
  EXPECT_EQ(spec.task.container.configs[0].config_name, "conf");
  const core::Id missing = core::Id::generate();
  // Added behind references that resolve, so this one is the first to fail. The error names the
  // id, not the "x" given as its name.
  spec.task.container.configs.push_back({missing, "x", {}});
  const cluster::StoreView view = m.store().view();
  const BackendError e = error_of([&] { secrets::resolve_spec_references(view, spec); });
  EXPECT_EQ(e.kind(), Kind::Invalid);
  EXPECT_EQ(e.message(), fmt::format("config not found: {}", missing));
}

}  // namespace
}  // namespace vorn::backend
