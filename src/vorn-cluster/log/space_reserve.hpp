// Room kept on the consensus log's file system for the writes that free space. Containers,
// images and volumes may live on the same file system as the log, and when one of them fills it
// the writes that would free it (removing a container, stopping one) must still commit. So a
// file of kBytes lies beside the log database while the file system has room for it and more.
// Once less than kLowWater is free beside it, the store takes only the writes that free space
// (shortage()); when a write of the log meets a full disk the file is given up and the write is
// tried again at once. The file is made again once there is room for it and kHeadroom more. A
// file system too small for all that (a test's, a tiny disk) runs without a reserve.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::cluster {

class SpaceReserve {
 public:
  // The reserve file's name inside the consensus directory.
  static constexpr std::string_view kFileName = "reserve";
  static constexpr std::uint64_t kBytes = std::uint64_t{2} << 20;
  // The reserve is made only while the file system keeps this much free beside it: a small
  // file system (a test's, a tiny disk) runs without one.
  static constexpr std::uint64_t kHeadroom = std::uint64_t{8} << 20;
  // Below this much free beside the reserve, only the writes that free space are taken.
  static constexpr std::uint64_t kLowWater = std::uint64_t{1} << 20;
  // How long a reading of the free space serves shortage().
  static constexpr std::chrono::milliseconds kFreshness{100};
  // How often an absent reserve is looked at again after writes.
  static constexpr std::chrono::seconds kRecheck{1};

  // The reserve of the consensus directory `dir`: kept at once when there is room. (Paths are
  // plain text here: this header reaches the store's dependants, and <filesystem> brings
  // std::quoted along for their unqualified calls.)
  explicit SpaceReserve(std::string dir);

  // After a write succeeded: makes the file when it is absent and the file system has room
  // again (at most every kRecheck). Never throws; a failure leaves it absent.
  void keep();
  // A write met a full disk: removes the file. True when there was one to give up, so that a
  // retry may fit now (logged WARN).
  bool give_up();
  // Why the writes that free no space are refused: the file system is down to kLowWater beside
  // the reserve, or the reserve was given up and there is no room for a new one yet. None
  // otherwise, and always without a reserve.
  std::optional<std::string> shortage() const;

 private:
  // Free bytes of the file system, none when it cannot be read.
  std::optional<std::uint64_t> free_bytes() const;
  // Writes the file in full; false when that failed (nothing is left then).
  bool make_file();

  std::string dir_;
  std::string file_;
  mutable std::mutex mutex_;
  bool present_ = false;
  bool given_up_ = false;
  std::chrono::steady_clock::time_point next_check_{};
  // The last reading of the free space, for shortage().
  mutable std::optional<std::uint64_t> free_seen_;
  mutable std::chrono::steady_clock::time_point free_seen_at_{};
};

}  // namespace vorn::cluster
