// A corpus with one fixture per record kind (every record of the object model, every variant of
// the variant types, every enumeration value, the store actions and log entries), each read back
// from every form a reader must accept: written, read and written again, the bytes are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/testing/cbor_styles.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using testing::id_of;
using testing::sample_cluster;
using testing::sample_config;
using testing::sample_network;
using testing::sample_node;
using testing::sample_secret;
using testing::Style;

// ------------------------------------------------------------------------------------------
// Fixtures

Node bare_node() {
  // The counterpart to sample_node(): description and manager_status stay absent and the status
  // texts are empty, so the forms for missing and empty values are covered as well.
  Node n;
  n.id = id_of('m');
  n.meta = Meta::at(Timestamp{});
  n.status = NodeStatus{NodeState::Unknown, "", ""};
  return n;
}

Network bare_network() {
  // Only the id, the times, the name and the driver are set; the IPAM settings stay absent and the
  // list of keys empty.
  Network n;
  n.id = id_of('l');
  n.meta = Meta::at(Timestamp{1, 0});
  n.spec.annotations.name = "bridge";
  n.spec.driver = NetworkDriver::Bridge;
  return n;
}

Service job_service() {
  // Starts from the full sample and then clears optional parts, so that one record mixes present
  // and absent fields and has a job mode.
  Service s = testing::sample_service();
  s.id = id_of('j');
  s.spec.mode = ServiceMode::replicated_job(2, std::nullopt);
  s.spec.update.reset();
  s.spec.rollback = UpdateConfig{0, {}, FailureAction::Pause, {}, 0.0f, UpdateOrder::StopFirst};
  s.spec.endpoint.reset();
  s.endpoint.reset();
  // Taken from a new sample because s.spec has been changed by now. The two specs in the record
  // therefore differ, and a reader that confused them would fail the comparison.
  s.previous_spec = testing::sample_service().spec;
  s.update_status.reset();
  return s;
}

template <rec::NamedEnum E>
std::vector<E> all_values() {
  // The values come from the enumeration's own table, so one added there is covered without a
  // change to this test.
  std::vector<E> out;
  for (const auto& e : rec::enum_table_of<E>().entries) out.push_back(e.value);
  return out;
}

// Hides the record's type behind two functions, so that fixtures of many types fit in one vector
// and each test can loop over them all.
struct Fixture {
  std::string name;
  // What cbor::encode writes for the value. Whatever form is read, writing it again must give
  // exactly these bytes.
  std::vector<std::uint8_t> canonical;
  std::function<std::vector<std::uint8_t>(Style)> styled;
  // Reads the bytes as the fixture's type: whether it equals the fixture, and its written form.
  std::function<std::pair<bool, std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> read;
};

// The only place where the concrete type is known. Both lambdas hold their own copy of the value,
// so a fixture stays usable after the locals of corpus() are gone.
template <class T>
Fixture fixture(std::string name, T value) {
  Fixture f;
  f.name = std::move(name);
  f.canonical = cbor::encode(value);
  f.styled = [value](Style s) { return testing::encode_styled(value, s); };
  f.read = [value](std::span<const std::uint8_t> bytes) {
    // Both results are needed. A field left out of the record's table would be missing from both
    // writings, so the bytes would still agree; comparing the values shows the loss, provided that
    // the fixture gives the field something other than its default. Bytes that cannot be read make
    // decode throw cbor::DecodeError.
    const T back = cbor::decode<T>(bytes);
    return std::pair{back == value, cbor::encode(back)};
  };
  return f;
}

std::vector<Fixture> corpus() {
  const Task task = testing::sample_task();
  const Service service = testing::sample_service();
  const Node node = sample_node();
  const Cluster cluster = sample_cluster();
  const Network network = sample_network();
  const ContainerSpec& container = task.spec.container;
  Task bare_task;
  bare_task.id = id_of('u');
  bare_task.meta = Meta::at(Timestamp{});
  // A changed copy of the sample's container: pull options present, platform absent, and a health
  // check that is present with nothing in it. The last must not come back as an absent health
  // check, since the comparison tells the two apart.
  ContainerSpec pulled = container;
  pulled.pull_options = PullOptions{"eyJ1c2VybmFtZSI6InUifQ=="};
  pulled.platform.reset();
  pulled.healthcheck = HealthConfig{{}, std::nullopt, std::nullopt, 0, std::nullopt};

  // The full Task has to stay the first entry, because EachFormChangesTheBytesItClaimsTo takes it
  // with front().
  std::vector<Fixture> c;
  // Records, largest first; every nested record also on its own.
  c.push_back(fixture("Task", task));
  // Variants carry a note in brackets. The coverage test looks for exact names, so "Task (bare)"
  // does not count as "Task" and each record also needs an entry under its plain name.
  c.push_back(fixture("Task (bare)", bare_task));
  c.push_back(fixture("TaskSpec", task.spec));
  c.push_back(fixture("ContainerSpec", container));
  c.push_back(fixture("ContainerSpec (pull options)", pulled));
  c.push_back(fixture("ContainerSpec (empty)", ContainerSpec{}));
  // From here on, parts are taken straight out of the samples, so the sample task must have its
  // optional fields set and its lists filled, with at least two mounts. A sample that drops one of
  // them breaks this function, not just one fixture.
  c.push_back(fixture("HealthConfig", *container.healthcheck));
  c.push_back(fixture("DnsConfig", *container.dns_config));
  c.push_back(fixture("Mount", container.mounts[0]));
  c.push_back(fixture("Mount (no source)", container.mounts[1]));
  c.push_back(fixture("SecretReference", container.secrets[0]));
  c.push_back(fixture("ConfigReference", container.configs[0]));
  c.push_back(fixture("FileTarget", container.configs[0].file));
  c.push_back(fixture("PullOptions", *pulled.pull_options));
  c.push_back(fixture("ResourceRequirements", task.spec.resources));
  c.push_back(fixture("ResourceRequirements (empty)", ResourceRequirements{}));
  // The two ends of the negative range. CBOR stores a negative number v as -1 - v: -1 becomes 0,
  // and the smallest 64-bit value becomes 2^63 - 1, the largest that a signed 64-bit integer can
  // still hold. Negating that value directly would overflow.
  c.push_back(
      fixture("Resources (negative)", Resources{-1, std::numeric_limits<std::int64_t>::min()}));
  c.push_back(fixture("RestartPolicy", task.spec.restart));
  c.push_back(fixture("Placement", task.spec.placement));
  c.push_back(fixture("PlacementPreference", task.spec.placement.preferences[0]));
  c.push_back(fixture("PlacementPreference (no spread)", PlacementPreference{}));
  c.push_back(fixture("SpreadPreference", *task.spec.placement.preferences[0].spread));
  c.push_back(fixture("Platform", task.spec.placement.platforms[0]));
  c.push_back(fixture("NetworkAttachmentConfig", task.spec.networks[0]));
  c.push_back(fixture("NetworkAttachment", task.networks[0]));
  c.push_back(fixture("TaskStatus", task.status));
  c.push_back(fixture("ContainerStatus", *task.status.container));
  c.push_back(fixture("PortConfig", task.status.port_status[0]));
  // The two ports need CBOR integers of different length: 53 takes one byte after the head, while
  // 65535, the highest port, takes two.
  c.push_back(fixture("PortConfig (udp, host)",
                      PortConfig{"dns", PortProtocol::Udp, 53, 65535, PublishMode::Host}));
  c.push_back(fixture("Endpoint", *task.endpoint));
  c.push_back(fixture("EndpointSpec", task.endpoint->spec));
  c.push_back(fixture("Annotations", task.service_annotations));
  c.push_back(fixture("Meta", task.meta));
  c.push_back(fixture("Service", service));
  c.push_back(fixture("Service (job, previous spec)", job_service()));
  c.push_back(fixture("ServiceSpec", service.spec));
  c.push_back(fixture("UpdateConfig", *service.spec.update));
  c.push_back(fixture("UpdateStatus", *service.update_status));
  // Both times are absent while the state and message are set, unlike an update status that is
  // missing altogether, as in job_service().
  c.push_back(
      fixture("UpdateStatus (no times)",
              UpdateStatus{UpdateStateKind::RollbackPaused, std::nullopt, std::nullopt, "paused"}));
  // Each mode has its own fixture, and the replicated job has two, since both of its numbers are
  // optional.
  c.push_back(fixture("ServiceMode replicated", ServiceMode::replicated(3)));
  c.push_back(fixture("ServiceMode global", ServiceMode::global()));
  c.push_back(fixture("ServiceMode replicated_job", ServiceMode::replicated_job(2, 10)));
  c.push_back(fixture("ServiceMode replicated_job (no limits)",
                      ServiceMode::replicated_job(std::nullopt, std::nullopt)));
  c.push_back(fixture("ServiceMode global_job", ServiceMode::global_job()));
  c.push_back(fixture("Node", node));
  c.push_back(fixture("Node (bare)", bare_node()));
  c.push_back(fixture("NodeSpec", node.spec));
  c.push_back(fixture("NodeDescription", *node.description));
  c.push_back(fixture("EngineDescription", node.description->engine));
  c.push_back(fixture("NodeStatus", node.status));
  c.push_back(fixture("ManagerStatus", *node.manager_status));
  c.push_back(fixture("Cluster", cluster));
  // The id and the time are fixed here. The overload without arguments would generate new ones,
  // and the bytes would differ from run to run.
  c.push_back(fixture("Cluster (default)", default_cluster(id_of('d'), Timestamp{})));
  c.push_back(fixture("ClusterSpec", cluster.spec));
  c.push_back(fixture("RaftConfig", cluster.spec.raft));
  c.push_back(fixture("DispatcherConfig", cluster.spec.dispatcher));
  c.push_back(fixture("CaConfig", cluster.spec.ca));
  c.push_back(fixture("TaskDefaults", TaskDefaults{}));
  c.push_back(fixture("JoinTokens", cluster.join_tokens));
  c.push_back(fixture("RootRotation", *cluster.root_rotation));
  c.push_back(fixture("Network", network));
  c.push_back(fixture("Network (bare)", bare_network()));
  c.push_back(fixture("NetworkSpec", network.spec));
  c.push_back(fixture("IpamConfig", *network.spec.ipam));
  c.push_back(fixture("IpamConfig (empty)", IpamConfig{}));
  c.push_back(fixture("NetworkKey", network.keys[0]));
  c.push_back(fixture("Secret", sample_secret()));
  c.push_back(fixture("SecretSpec", sample_secret().spec));
  c.push_back(fixture("Config", sample_config()));
  c.push_back(fixture("ConfigSpec", sample_config().spec));
  // Store objects of every kind, the three actions, a proposal, the three log entry payloads.
  const std::vector<StoreObject> objects{StoreObject{cluster},        StoreObject{node},
                                         StoreObject{service},        StoreObject{task},
                                         StoreObject{network},        StoreObject{sample_secret()},
                                         StoreObject{sample_config()}};
  // The name ends in the kind as it is formatted, which must match the kind's name in the
  // enumeration table: the coverage test builds the same string from there.
  for (const auto& o : objects) {
    c.push_back(fixture(fmt::format("StoreObject {}", o.kind()), o));
  }
  Proposal proposal;
  // Depends on the order of objects above: index 3 is the task and index 2 the service. Create and
  // update carry a whole object, remove only a kind and an id.
  proposal.actions = {StoreAction::create(objects[3]), StoreAction::update(objects[2]),
                      StoreAction::remove(ObjectKind::Secret, id_of('s'))};
  // The variant's index goes into the name so that a failure tells the three actions apart.
  for (const auto& a : proposal.actions) {
    c.push_back(fixture(fmt::format("StoreAction {}", a.value.index()), a));
  }
  c.push_back(fixture("Proposal", proposal));
  c.push_back(fixture("Proposal (empty)", Proposal{}));
  // Every enumeration value, by name.
  c.push_back(fixture("NodeRole", all_values<NodeRole>()));
  // Each enumeration is one fixture, a list of its values, so a single value that does not survive
  // the round trip makes the whole list unequal.
  c.push_back(fixture("Availability", all_values<Availability>()));
  c.push_back(fixture("NodeState", all_values<NodeState>()));
  c.push_back(fixture("Reachability", all_values<Reachability>()));
  c.push_back(fixture("CertificateStatus", all_values<CertificateStatus>()));
  c.push_back(fixture("UpdateOrder", all_values<UpdateOrder>()));
  c.push_back(fixture("FailureAction", all_values<FailureAction>()));
  c.push_back(fixture("UpdateStateKind", all_values<UpdateStateKind>()));
  c.push_back(fixture("RestartCondition", all_values<RestartCondition>()));
  c.push_back(fixture("EndpointMode", all_values<EndpointMode>()));
  c.push_back(fixture("PublishMode", all_values<PublishMode>()));
  c.push_back(fixture("PortProtocol", all_values<PortProtocol>()));
  c.push_back(fixture("MountType", all_values<MountType>()));
  c.push_back(fixture("NetworkDriver", all_values<NetworkDriver>()));
  c.push_back(fixture("ObjectKind", all_values<ObjectKind>()));
  c.push_back(fixture("TaskState", all_values<TaskState>()));
  c.push_back(fixture("DesiredState", all_values<DesiredState>()));
  return c;
}

const std::vector<Fixture>& the_corpus() {
  // Built on first use and then shared by the tests. It is never changed afterwards, so references
  // to its entries, such as those taken from front(), stay valid.
  static const std::vector<Fixture> c = corpus();
  return c;
}

// ------------------------------------------------------------------------------------------

TEST(CodecCorpusTest, TheStyledWriterWithoutAStyleWritesTheRecordWritersBytes) {
  // Otherwise the styled forms below would test a writer of their own rather than the reader.
  for (const auto& f : the_corpus()) {
    EXPECT_EQ(f.styled(Style{}), f.canonical) << f.name;
  }
}

// The baseline for the styled forms: if a record fails here, its failures in CodecStyleTest say
// nothing about the form.
TEST(CodecCorpusTest, WriteReadWriteGivesTheSameBytes) {
  for (const auto& f : the_corpus()) {
    const auto [equal, again] = f.read(f.canonical);
    EXPECT_TRUE(equal) << f.name;
    EXPECT_EQ(again, f.canonical) << f.name;
  }
}

// Holds no state of its own; it exists so that each form runs as a separate test with a name of
// its own.
class CodecStyleTest : public ::testing::TestWithParam<Style> {};

// A styled form must read as the same value, but it is not kept: writing the value again gives the
// canonical bytes, whatever form was read.
TEST_P(CodecStyleTest, EveryFormReadsAsTheWrittenRecord) {
  const Style style = GetParam();
  for (const auto& f : the_corpus()) {
    // Encoded outside the try block so that the handler can still print the bytes.
    const auto bytes = f.styled(style);
    try {
      const auto [equal, again] = f.read(bytes);
      EXPECT_TRUE(equal) << f.name << " in form " << style.name() << ": "
                         << cbor::testing::to_hex(bytes);
      EXPECT_EQ(again, f.canonical) << f.name << " in form " << style.name();
    } catch (const cbor::DecodeError& e) {
      // Caught for each fixture, so that a refused form is reported with its name and bytes and
      // the loop goes on. Left uncaught, the first refusal would end the test for this form.
      ADD_FAILURE() << f.name << " in form " << style.name() << ": " << e.message() << "\n"
                    << cbor::testing::to_hex(bytes);
    }
  }
}

// Takes a pointer to a member, so only(&Style::tagged) is a style with that one flag set and the
// others at their defaults.
Style only(bool Style::*flag) {
  Style s;
  s.*flag = true;
  return s;
}

// One value for each flag, by position. A flag added to Style needs another true here, or the
// combined form will leave it at its default without any error.
Style everything() { return Style{true, true, true, true, true, true, true, true}; }

INSTANTIATE_TEST_SUITE_P(Forms, CodecStyleTest,
                         ::testing::Values(only(&Style::reorder), only(&Style::indefinite),
                                           only(&Style::byte_keys), only(&Style::tagged),
                                           only(&Style::undefined), only(&Style::unknown),
                                           only(&Style::omit_absent), only(&Style::byte_strings),
                                           everything()),
                         [](const ::testing::TestParamInfo<Style>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and they must be unique. A style with several flags has a "+"
                           // in its name, so it is called "all"; that works as long as the suite
                           // has just one combined form.
                           std::string name = info.param.name();
                           if (name.find('+') != std::string::npos) name = "all";
                           return name;
                         });

// Guards the tests above against passing for nothing: a style that left the bytes alone would read
// back without trouble and prove nothing about the reader.
TEST(CodecCorpusTest, EachFormChangesTheBytesItClaimsTo) {
  // The forms really differ from the written one where the fixture has something to change.
  const Fixture& task = the_corpus().front();
  // byte_strings is left out of this list because it is checked on the Secret fixture below.
  for (bool Style::*flag : {&Style::reorder, &Style::indefinite, &Style::byte_keys, &Style::tagged,
                            &Style::undefined, &Style::unknown, &Style::omit_absent}) {
    EXPECT_NE(task.styled(only(flag)), task.canonical) << only(flag).name();
  }
  // The search result is dereferenced directly, so the corpus must keep an entry named exactly
  // "Secret".
  const Fixture& secret = *std::find_if(the_corpus().begin(), the_corpus().end(),
                                        [](const Fixture& f) { return f.name == "Secret"; });
  EXPECT_NE(secret.styled(only(&Style::byte_strings)), secret.canonical);
}

// Checks the corpus itself, not the codec: a record without a fixture would otherwise go untested
// with no test failing.
TEST(CodecCorpusTest, CoversEveryStoreObjectKindAndEveryRecordOfTheModel) {
  std::set<std::string> names;
  for (const auto& f : the_corpus()) names.insert(f.name);
  // Store kinds are read from the enumeration table, so a new kind fails here until corpus() has
  // an object of it. The record names below are listed by hand, and a new record has to be added
  // both there and to the corpus.
  for (const auto& kind : rec::enum_table_of<ObjectKind>().entries) {
    EXPECT_TRUE(names.contains(fmt::format("StoreObject {}", kind.name))) << kind.name;
  }
  // The record tables of the model, by the name each table gives itself.
  for (std::string_view record : {"Task",
                                  "TaskSpec",
                                  "ContainerSpec",
                                  "HealthConfig",
                                  "DnsConfig",
                                  "Mount",
                                  "SecretReference",
                                  "ConfigReference",
                                  "FileTarget",
                                  "PullOptions",
                                  "ResourceRequirements",
                                  "RestartPolicy",
                                  "Placement",
                                  "PlacementPreference",
                                  "SpreadPreference",
                                  "Platform",
                                  "NetworkAttachmentConfig",
                                  "NetworkAttachment",
                                  "TaskStatus",
                                  "ContainerStatus",
                                  "PortConfig",
                                  "Endpoint",
                                  "EndpointSpec",
                                  "Annotations",
                                  "Meta",
                                  "Service",
                                  "ServiceSpec",
                                  "UpdateConfig",
                                  "UpdateStatus",
                                  "Node",
                                  "NodeSpec",
                                  "NodeDescription",
                                  "EngineDescription",
                                  "NodeStatus",
                                  "ManagerStatus",
                                  "Cluster",
                                  "ClusterSpec",
                                  "RaftConfig",
                                  "DispatcherConfig",
                                  "CaConfig",
                                  "TaskDefaults",
                                  "JoinTokens",
                                  "RootRotation",
                                  "Network",
                                  "NetworkSpec",
                                  "IpamConfig",
                                  "NetworkKey",
                                  "Secret",
                                  "SecretSpec",
                                  "Config",
                                  "ConfigSpec",
                                  "Proposal"}) {
    // On failure the record's name is printed, and the loop goes on to report every missing one in
    // a single run.
    EXPECT_TRUE(names.contains(std::string(record))) << record;
  }
}

}  // namespace
}  // namespace vorn::core
