/*
 * Runs five fixed events through filters parsed from JSON text and checks which of them pass, then
 * checks how unsupported keys and malformed values are refused. The events are file-wide
 * constants, and the table refers to them by address, so a row states its result as a list of
 * pointers. Parsing and matching are tested together, through event_filters and matches.
 */
#include "vorn-api/filters/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-api/backend/error.hpp"

namespace vorn::api {
namespace {

EventMessage event(std::string type, std::string action, std::string id, Labels attributes,
                   std::string scope = "local") {
  EventMessage e;
  e.type = std::move(type);
  e.action = std::move(action);
  e.actor.id = std::move(id);
  e.actor.attributes = std::move(attributes);
  e.scope = std::move(scope);
  return e;
}

const EventMessage kWebStart = event("container", "start", "4f2a9c01aa",
                                     {{"name", "web"}, {"image", "reg/app:v1"}, {"tier", "front"}});
const EventMessage kDbDie = event("container", "die", "77bb0012cc",
                                  {{"name", "db"}, {"image", "reg/db:2"}, {"exitCode", "0"}});
// The id of this image event is the whole reference, tag included, which is why the value reg/app
// does not let it through in the table.
const EventMessage kPull = event("image", "pull", "reg/app:v1", {{"name", "reg/app:v1"}});
// Shares its id and name with kWebStart but carries no image or tier, so container filters pass
// both while image and label filters tell them apart.
const EventMessage kExec =
    event("container", "exec_start: sh -c true", "4f2a9c01aa", {{"name", "web"}});
const EventMessage kNetwork = event("network", "create", "n0tw0rk", {{"name", "front"}}, "swarm");

// The volume, service, node and daemon rows ask for web, a name that only container events carry
// here, and so show that the type has to match as well as the name.
TEST(EventFilters, EachKeyLetsThroughOnlyWhatItNames) {
  struct Case {
    std::string filters;
    std::vector<const EventMessage*> passing;
  };
  // The results are collected in this order, so each expected list in the table has to keep it for
  // the vectors to compare equal.
  const std::vector<const EventMessage*> all = {&kWebStart, &kDbDie, &kPull, &kExec, &kNetwork};
  const Case cases[] = {
      {"", all},
      {"{}", all},
      {R"({"container":["web"]})", {&kWebStart, &kExec}},
      {R"({"container":["4f2a"]})", {&kWebStart, &kExec}},
      {R"({"container":["we"]})", {}},  // a name is matched whole
      {R"({"container":{"db":true,"web":false}})", {&kDbDie}},
      {R"({"container":["web","db"]})", {&kWebStart, &kDbDie, &kExec}},
      {R"({"type":["network"]})", {&kNetwork}},
      {R"({"type":["image","network"]})", {&kPull, &kNetwork}},
      {R"({"event":["start"]})", {&kWebStart}},
      {R"({"event":["exec_start"]})", {&kExec}},
      {R"({"event":["die"],"type":["container"]})", {&kDbDie}},
      {R"({"event":["die"],"container":["web"]})", {}},  // every key must match
      {R"({"image":["reg/app:v1"]})", {&kWebStart, &kPull}},
      {R"({"image":["reg/app"]})", {&kWebStart}},
      {R"({"label":["tier"]})", {&kWebStart}},
      {R"({"label":["tier=front","name=web"]})", {&kWebStart}},
      {R"({"label":["tier=back"]})", {}},
      {R"({"network":["front"]})", {&kNetwork}},
      {R"({"scope":["swarm"]})", {&kNetwork}},
      {R"({"scope":["local"]})", {&kWebStart, &kDbDie, &kPull, &kExec}},
      {R"({"volume":["web"]})", {}},
      {R"({"service":["web"]})", {}},
      {R"({"node":["web"]})", {}},
      {R"({"daemon":["web"]})", {}},
  };
  for (const auto& c : cases) {
    // An empty text in the table stands for a query without filters; the {} row covers filters
    // that are given but name no key.
    const EventFilters filters =
        event_filters(c.filters.empty() ? std::nullopt : std::optional<std::string>(c.filters));
    std::vector<const EventMessage*> passing;
    for (const EventMessage* e : all) {
      if (filters.matches(*e)) passing.push_back(e);
    }
    EXPECT_EQ(passing, c.passing) << c.filters;
  }
}

// The refusal message is compared in full, so adding, removing or reordering a key in kEventKeys
// also changes the text expected here.
TEST(EventFilters, AnotherKeyIsRefusedByNameAndBadValuesAsInvalid) {
  try {
    event_filters(R"({"plugin":["x"]})");
    // Reached only when nothing was thrown. It records a failure without leaving the test, so the
    // malformed values are still tried.
    ADD_FAILURE() << "a plugin filter was accepted";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), BackendError::Kind::NotImplemented);
    EXPECT_EQ(e.message(),
              "filtering events by \"plugin\" is not supported (supported: container, daemon, "
              "event, image, label, network, node, scope, service, type, volume)");
  }
  // In turn: a bare text where a list is needed, a number inside a list, an array at the top
  // level, and text that is not JSON.
  for (const std::string bad : {R"({"type":"container"})", R"({"type":[1]})", "[1]", "{x"}) {
    try {
      event_filters(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const BackendError& e) {
      EXPECT_EQ(e.kind(), BackendError::Kind::Invalid) << bad;
    }
  }
}

}  // namespace
}  // namespace vorn::api
