// Test peers of the DNS responder: a blocking UDP client bound to a chosen source address, a
// scripted upstream resolver on its own thread, query datagrams and `dig`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/testing/shell.hpp"

namespace vorn::overlay::testing {

using Datagram = std::vector<std::uint8_t>;

// A query for `labels` (dot-separated) with this type, class IN and RD set.
inline Datagram query_datagram(std::uint16_t id, const std::string& name, std::uint16_t qtype,
                               std::uint16_t qdcount = 1) {
  Datagram out = {static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id),
                  0x01,
                  0x00,
                  static_cast<std::uint8_t>(qdcount >> 8),
                  static_cast<std::uint8_t>(qdcount),
                  0,
                  0,
                  0,
                  0,
                  0,
                  0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  for (const std::uint16_t v : {qtype, std::uint16_t{1}}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

inline std::uint16_t datagram_id(const Datagram& d) {
  return static_cast<std::uint16_t>((d.at(0) << 8) | d.at(1));
}
inline std::uint8_t datagram_rcode(const Datagram& d) { return d.at(3) & 0x0f; }

inline sockaddr_in socket_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad ip");
  return addr;
}

// A UDP socket bound to `ip` (port chosen by the system); replies wait at most `wait`, a bound
// that only ends a broken test.
class UdpClient {
 public:
  explicit UdpClient(const std::string& ip, int wait_ms = 10000) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto addr = socket_address(ip, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the test client");
    }
    set_wait(wait_ms);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void set_wait(int wait_ms) {
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Datagram& datagram, const std::string& ip, std::uint16_t port) {
    send(datagram, socket_address(ip, port));
  }
  void send(const Datagram& datagram, const sockaddr_in& to) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  std::optional<Datagram> receive() {
    Datagram buffer(4096);
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  std::optional<Datagram> ask(const Datagram& datagram, const std::string& ip, std::uint16_t port) {
    send(datagram, ip, port);
    return receive();
  }

 private:
  int fd_ = -1;
};

// An upstream resolver on `ip`:`port` run by a thread: each query is handed to `reply`, whose
// datagrams are sent back in order (none: the upstream stays silent). `reply` may block (a held
// upstream); stop() ends the thread.
class FakeUpstream {
 public:
  using Reply = std::function<std::vector<Datagram>(const Datagram& query)>;

  FakeUpstream(const std::string& ip, std::uint16_t port, Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto addr = socket_address(ip, port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the fake upstream " + ip);
    }
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeUpstream() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& thread : answering_) thread.join();
    answering_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::size_t queries() const { return queries_.load(); }
  std::vector<Datagram> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The source address of each received query, in the same order.
  std::vector<sockaddr_in> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }

  // A reply that echoes the query as a response with RCODE 0 and one extra byte, so a relayed
  // answer can be told from anything the responder builds.
  static Datagram answer_for(const Datagram& query, std::uint16_t id) {
    Datagram out = query;
    out[0] = static_cast<std::uint8_t>(id >> 8);
    out[1] = static_cast<std::uint8_t>(id);
    out[2] |= 0x80;
    out.push_back(0xee);
    return out;
  }

 private:
  void run() {
    while (!stopping_) {
      Datagram buffer(4096);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      buffer.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        received_.push_back(buffer);
        senders_.push_back(from);
      }
      ++queries_;
      // Each query is answered on a thread of its own, so a held one does not hold the rest.
      std::lock_guard lock(mutex_);
      answering_.emplace_back([this, buffer, from] {
        for (const auto& out : reply_(buffer)) {
          ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                   sizeof from);
        }
      });
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> queries_{0};
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
  std::vector<sockaddr_in> senders_;
  std::vector<std::thread> answering_;
  std::thread thread_;
};

// A gate the held upstream waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The standard output of a command.
inline std::string run_command(const std::string& command) {
  return vorn::testing::run_shell(command).out;
}

}  // namespace vorn::overlay::testing
