// `vorn service` against the scripted daemon: the requests byte for byte, then what the program
// printed and its exit status.
#include "vorn-cli/cmd/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::reply;
using testing::run_vorn;

std::string svc_get(std::string_view path) { return testing::request("GET", path); }

std::string svc_post(std::string_view path, std::string_view body) {
  return testing::request("POST", path, body);
}

constexpr const char* kWeb =
    R"({"ID":"s1","Version":{"Index":9},"Spec":{"Name":"web","Labels":{"z":"1"},)"
    R"("TaskTemplate":{"ContainerSpec":{"Image":"alpine"}},"Mode":{"Replicated":{"Replicas":1}}}})";
constexpr const char* kGlobal =
    R"({"ID":"s2","Version":{"Index":3},"Spec":{"Name":"g","Mode":{"Global":{}}}})";

TEST(ServiceProgram, CreateMinimalWithWarnings) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(201, R"({"ID":"new1","Warnings":["image is not pinned","second"]})"));
  const auto result = run_vorn({"service", "create", host, "alpine"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new1\n");
  EXPECT_EQ(result.err, "WARNING: image is not pinned\nWARNING: second\n");
  EXPECT_EQ(
      daemon.requests(),
      (std::vector<std::string>{svc_post(
          "/services/create", R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":"alpine"}},)"
                              R"("Mode":{"Replicated":{"Replicas":1}}})")}));
}

TEST(ServiceProgram, CreateFullCommandLineResolvesReferencesFirst) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, R"([{"ID":"x","Spec":{"Name":"TLS_CERT"}},{"ID":"sec1","Spec":)"
                         R"({"Name":"tls_cert"}},{"ID":"sec2","Spec":{"Name":"tls_cert"}}])"));
  daemon.push(reply(200, R"([{"ID":"cfg1","Spec":{"Name":"app"}}])"));
  daemon.push(reply(201, R"({"ID":"new2","Warnings":null})"));
  const auto result = run_vorn({"service",
                                "create",
                                "--name",
                                "web",
                                "-p",
                                "53/UDP",
                                "-p",
                                "0.0.0.0:8080:80",
                                "-e",
                                "NAME",
                                "-l",
                                "b",
                                "-l",
                                "a=x",
                                "--limit-memory",
                                "512m",
                                "--reserve-cpu",
                                "0.5",
                                "--reserve-memory",
                                "0",
                                "--placement-pref",
                                "spread=",
                                "--restart-condition",
                                "on-failure",
                                "--network",
                                "front",
                                "--secret",
                                "source=tls_cert,mode=0400",
                                "--config",
                                "app",
                                "--update-delay",
                                "10s",
                                host,
                                "alpine",
                                "ls",
                                "-l"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new2\n");
  EXPECT_EQ(result.err, "");
  const std::string body =
      R"({"Name":"web","Labels":{"a":"x","b":""},"TaskTemplate":{"ContainerSpec":{)"
      R"("Image":"alpine","Args":["ls","-l"],"Env":["NAME"],"Secrets":[{"File":{)"
      R"("Name":"tls_cert","UID":"0","GID":"0","Mode":256},"SecretID":"sec1",)"
      R"("SecretName":"tls_cert"}],"Configs":[{"File":{"Name":"app","UID":"0","GID":"0",)"
      R"("Mode":292},"ConfigID":"cfg1","ConfigName":"app"}]},"Resources":{"Limits":{)"
      R"("MemoryBytes":536870912},"Reservations":{"NanoCPUs":500000000}},"RestartPolicy":{)"
      R"("Condition":"on-failure","MaxAttempts":0},"Placement":{"Preferences":[{"Spread":{)"
      R"("SpreadDescriptor":""}}]},"Networks":[{"Target":"front"}]},"Mode":{"Replicated":{)"
      R"("Replicas":1}},"UpdateConfig":{"Parallelism":1,"Delay":10000000000,)"
      R"("FailureAction":"pause","Order":"stop-first"},"EndpointSpec":{"Ports":[{)"
      R"("Protocol":"udp","TargetPort":53,"PublishMode":"ingress"},{"Protocol":"tcp",)"
      R"("TargetPort":80,"PublishedPort":8080,"PublishMode":"ingress"}]}})";
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{svc_get("/secrets"), svc_get("/configs"),
                                                         svc_post("/services/create", body)}));
}

TEST(ServiceProgram, CreateRefusalsSendNoPost) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, R"([{"ID":"sec1","Spec":{"Name":"other"}}])"));
  const auto missing = run_vorn({"service", "create", "--secret", "tls_cert", host, "alpine"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "secret not found: tls_cert\n");
  EXPECT_EQ(missing.out, "");
  const auto bad =
      run_vorn({"service", "create", "--replicas", "2", "--mode", "global", host, "a"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "--replicas can only be used with the replicated or replicated-job service "
            "mode\n");
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{svc_get("/secrets")}));
}

TEST(ServiceProgram, RmGoesOnAfterAFailure) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(404, R"({"message":"service a not found"})"));
  daemon.push(reply(200, ""));
  const auto result = run_vorn({"service", "rm", "a", "b/x", host});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "b/x\n");
  EXPECT_EQ(result.err, "Error response from daemon: service a not found\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{testing::request("DELETE", "/services/a"),
                                      testing::request("DELETE", "/services/b%2Fx")}));
}

TEST(ServiceProgram, ScaleParsesEachPairAndPostsToTheFetchedId) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, kWeb));
  daemon.push(reply(200, R"({"Warnings":["w"]})"));
  daemon.push(reply(200, kWeb));
  daemon.push(reply(200, "{}"));
  const auto result = run_vorn({"service", "scale", "web=+3", "web=007", "noeq", "=1", "web=1=2",
                                "web=18446744073709551616", host});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "web scaled to 3\nweb scaled to 7\n");
  EXPECT_EQ(result.err,
            "WARNING: w\n"
            "invalid scale specifier \"noeq\": expected SERVICE=REPLICAS\n"
            "invalid scale specifier \"=1\": empty service name\n"
            "invalid scale specifier \"web=1=2\": \"1=2\" is not a replica count\n"
            "invalid scale specifier \"web=18446744073709551616\": \"18446744073709551616\" is not "
            "a replica count\n");
  const auto spec = [](int n) {
    return fmt::format(R"({{"Name":"web","Labels":{{"z":"1"}},"TaskTemplate":{{"ContainerSpec":{{)"
                       R"("Image":"alpine"}}}},"Mode":{{"Replicated":{{"Replicas":{}}}}}}})",
                       n);
  };
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                svc_get("/services/web"), svc_post("/services/s1/update?version=9", spec(3)),
                svc_get("/services/web"), svc_post("/services/s1/update?version=9", spec(7))}));

  daemon.push(reply(200, kGlobal));
  const auto global = run_vorn({"service", "scale", "g=2", host});
  EXPECT_EQ(global.status, 1);
  EXPECT_EQ(global.err, "g: scale can only be used with replicated mode\n");
  EXPECT_EQ(daemon.requests().size(), 5u);
}

TEST(ServiceProgram, UpdateMergesAndEchoesTheName) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, kWeb));
  daemon.push(reply(200, R"({"Warnings":["careful"]})"));
  const auto result = run_vorn({"service", "update", "--label-add", "a=1", "web", host});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "web\n");
  EXPECT_EQ(result.err, "WARNING: careful\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                svc_get("/services/web"),
                svc_post("/services/s1/update?version=9",
                         R"({"Name":"web","Labels":{"a":"1","z":"1"},"TaskTemplate":{)"
                         R"("ContainerSpec":{"Image":"alpine"}},"Mode":{"Replicated":{)"
                         R"("Replicas":1}}})")}));

  daemon.push(reply(200, kGlobal));
  const auto refused = run_vorn({"service", "update", "--replicas", "3", "g", host});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "--replicas can only be used with the replicated service mode\n");
  const auto usage =
      run_vorn({"service", "update", "--rollback-failure-action", "rollback", "g", host});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(daemon.requests().size(), 3u);
}

TEST(ServiceProgram, PsOneTableForAllServices) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, R"([{"ID":"t1","Name":"web.1.abc","NodeID":"n1","DesiredState":)"
                         R"("running","Spec":{"ContainerSpec":{"Image":"alpine"}},)"
                         R"("Status":{"State":"running"}}])"));
  daemon.push(reply(404, R"({"message":"service bad not found"})"));
  daemon.push(reply(500, R"({"message":"no nodes"})"));
  const auto result = run_vorn({"service", "ps", "web", "bad", host});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error response from daemon: service bad not found\n");
  EXPECT_EQ(result.out,
            "ID   NAME    IMAGE    NODE   DESIRED STATE   CURRENT STATE   ERROR   PORTS\n"
            "t1   web.1   alpine   n1     Running         Running                 \n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                svc_get("/tasks?filters=%7B%22service%22%3A%7B%22web%22%3Atrue%7D%7D"),
                svc_get("/tasks?filters=%7B%22service%22%3A%7B%22bad%22%3Atrue%7D%7D"),
                svc_get("/nodes")}));

  daemon.push(reply(200, R"([{"ID":"t1","Name":"web.1.abc","NodeID":"n1"}])"));
  daemon.push(reply(200, R"([{"ID":"n1","Description":{"Hostname":"box"}}])"));
  const auto named = run_vorn({"service", "ps", "web", host});
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(named.out.find("   box   "), std::string::npos) << named.out;

  // The tasks are tabled as they are read: an answer that breaks after its first task shows
  // none of that service's tasks, and the next service's still show.
  daemon.push(reply(200, R"([{"ID":"t2","Name":"bad.1.x"},{"ID":5}])"));
  daemon.push(reply(200, R"([{"ID":"t3","Name":"web.2.y"}])"));
  daemon.push(reply(200, "[]"));
  const auto broken = run_vorn({"service", "ps", "bad", "web", host});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(
      broken.err.starts_with("failed to decode the daemon's response to /tasks?filters="
                             "%7B%22service%22%3A%7B%22bad%22%3Atrue%7D%7D: "))
      << broken.err;
  EXPECT_EQ(broken.out,
            "ID   NAME    IMAGE   NODE   DESIRED STATE   CURRENT STATE   ERROR   PORTS\n"
            "t3   web.2                                                          \n");
}

// The quiet table is the task IDs alone: no node list is asked for.
TEST(ServiceProgram, PsQuietAsksForTasksOnly) {
  FakeDaemon daemon;
  daemon.push(reply(200, R"([{"ID":"0123456789abcdef","Name":"web.1.x","NodeID":"n1"},)"
                         R"({"ID":"t2","Name":"web.2.y","NodeID":"n2"}])"));
  const auto result = run_vorn({"service", "ps", "-q", "web", "--host=" + daemon.url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "0123456789ab\nt2\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                svc_get("/tasks?filters=%7B%22service%22%3A%7B%22web%22%3Atrue%7D%7D")}));
}

TEST(ServiceProgram, LsAndInspect) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, std::string("[") + kWeb + "," + kGlobal + "]"));
  const auto ls = run_vorn({"service", "ls", host});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out,
            "ID   NAME   MODE         REPLICAS   IMAGE    PORTS\n"
            "s1   web    replicated   0/1        alpine   \n"
            "s2   g      global       0/0                 \n");

  daemon.push(reply(404, R"({"message":"no x"})"));
  daemon.push(reply(404, R"({"message":"no y"})"));
  const auto none = run_vorn({"service", "inspect", "x", "y", host});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "Error response from daemon: no x\nError response from daemon: no y\n");

  daemon.push(reply(200, kWeb));
  daemon.push(reply(200, kGlobal));
  const auto pretty = run_vorn({"service", "inspect", "--pretty", "web", "g", host});
  EXPECT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_EQ(pretty.out,
            "ID:\t\ts1\nName:\t\tweb\nLabels:\n z=1\nService Mode:\treplicated\n Replicas:\t1\n"
            "ContainerSpec:\n Image:\t\talpine\n"
            "ID:\t\ts2\nName:\t\tg\nService Mode:\tglobal\nContainerSpec:\n Image:\t\t\n");

  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{svc_get("/services?status=true"), svc_get("/services/x"),
                                      svc_get("/services/y"), svc_get("/services/web"),
                                      svc_get("/services/g")}));
}

}  // namespace
}  // namespace vorn::cli
