// The byte layouts of FreeBSD amd64's routing-socket messages and link-layer table records, as
// the link-layer code writes and reads them. One table for both sides: the code that speaks to
// the kernel and the Linux stand-in that answers in its place read the same offsets, so a byte
// fixture pins both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vorn::platform::route {

// struct rt_msghdr: 152 bytes; the fields the link-layer code touches.
inline constexpr std::size_t kHeaderSize = 152;
inline constexpr std::size_t kOffMsglen = 0;   // u16
inline constexpr std::size_t kOffVersion = 2;  // u8
inline constexpr std::size_t kOffType = 3;     // u8
inline constexpr std::size_t kOffIndex = 4;    // u16 rtm_index
inline constexpr std::size_t kOffFlags = 8;    // i32
inline constexpr std::size_t kOffAddrs = 12;   // i32
inline constexpr std::size_t kOffPid = 16;     // i32
inline constexpr std::size_t kOffSeq = 20;     // i32
inline constexpr std::size_t kOffErrno = 24;   // i32
inline constexpr std::size_t kOffInits = 32;   // u64
inline constexpr std::size_t kOffExpire = 64;  // u64 rmx_expire

// One message: the header and room for the socket addresses.
inline constexpr std::size_t kMessageBuffer = 664;

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAdd = 1;
inline constexpr std::uint8_t kDelete = 2;
inline constexpr std::uint8_t kGet = 4;

inline constexpr std::int32_t kRtaDst = 0x1;
inline constexpr std::int32_t kRtaGateway = 0x2;

inline constexpr std::int32_t kRtfGateway = 0x2;
inline constexpr std::int32_t kRtfHost = 0x4;
inline constexpr std::int32_t kRtfStatic = 0x800;
inline constexpr std::int32_t kRtfLlinfo = 0x400;
inline constexpr std::int32_t kRtfPinned = 0x100000;
inline constexpr std::uint64_t kRtvExpire = 0x4;

// struct sockaddr_in: 16 bytes.
inline constexpr std::size_t kSockaddrInSize = 16;
inline constexpr std::uint8_t kAfInet = 2;
// struct sockaddr_dl: 54 bytes; sdl_data begins at 8 and holds 46 bytes.
inline constexpr std::size_t kSockaddrDlSize = 54;
inline constexpr std::uint8_t kAfLink = 18;
inline constexpr std::size_t kDlOffIndex = 2;  // u16
inline constexpr std::size_t kDlOffType = 4;   // u8
inline constexpr std::size_t kDlOffNlen = 5;   // u8
inline constexpr std::size_t kDlOffAlen = 6;   // u8
inline constexpr std::size_t kDlOffSlen = 7;   // u8
inline constexpr std::size_t kDlOffData = 8;

inline constexpr std::uint8_t kIftEther = 6;
inline constexpr std::uint8_t kIftLoop = 24;
inline constexpr std::uint8_t kIftL2vlan = 135;
inline constexpr std::uint8_t kIftBridge = 209;

// Lengths of the two messages with addresses: a destination alone, or a destination and a
// link-layer gateway (each address padded to 8 bytes).
inline constexpr std::size_t kGetLength = kHeaderSize + kSockaddrInSize;         // 168
inline constexpr std::size_t kWithGatewayLength = kGetLength + kSockaddrDlSize;  // 222

// The sysctl that dumps the IPv4 link-layer table: net.route.0.inet.flags.llinfo.
inline constexpr std::array<int, 6> kLlinfoMib{4, 17, 0, 2, 2, 0x400};

// A socket address's length rounded up to 8 bytes; a length of 0 counts as 8.
constexpr std::size_t padded(std::size_t len) { return len == 0 ? 8 : (len + 7) & ~std::size_t{7}; }

// Little-endian field access (amd64) within a byte span; the caller checks the bounds.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}
template <typename T>
void store(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

}  // namespace vorn::platform::route
