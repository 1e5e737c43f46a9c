// etcd as the benchmarks run it beside vorn: members of the Debian etcd-server package
// (/usr/bin/etcd) as processes on loopback, peers over TLS with self-made certificates
// (--peer-auto-tls), clients in plain text, data under $TMPDIR (the disk vorn's benchmarks use),
// and writers that put through KV.Put, each put started when the one before it completed.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "etcd_kv.grpc.pb.h"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::bench {

inline constexpr const char* kEtcdProgram = "/usr/bin/etcd";

class EtcdCluster {
 public:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
    std::filesystem::path log;
    std::shared_ptr<grpc::Channel> channel;
  };

  // Starts `members` members and waits until each answers a put (30 s at most). Throws
  // std::runtime_error naming the member's log otherwise.
  explicit EtcdCluster(int members);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // The member that leads now, read from the members' logs.
  std::size_t leader() const;
  const Member& member(std::size_t i) const { return members_.at(i); }
  std::size_t size() const { return members_.size(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void start(Member& m, const std::string& initial);
  void wait_ready();

  vorn::testing::TempDir tmp_{"vorn-bench-etcd"};
  std::filesystem::path dir_ = tmp_.path();
  std::vector<Member> members_;
};

// `writers` writers at once on one channel, `per_writer` puts each of a fresh key and a value of
// `value_size` bytes. Returns the number of failed puts.
std::uint64_t run_puts(etcdserverpb::KV::Stub& stub, std::uint64_t writers,
                       std::uint64_t per_writer, std::size_t value_size);

// The cluster of `members` members shared by a benchmark program's rows, started on first use;
// null with the reason in `why` when etcd is not installed or did not start.
EtcdCluster* shared_etcd(int members, std::string& why);

}  // namespace vorn::bench
