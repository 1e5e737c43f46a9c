// The system call filter of a jail's processes. A FreeBSD jail has no view of the kernel's key
// store and no user namespaces; on Linux both are reached by uid, not by root directory, so a
// jail's processes are kept from them by a seccomp filter: the key calls fail with EPERM, as does
// any unshare or clone that asks for a new user namespace. clone3 passes its flags in memory,
// which a filter cannot read: it fails with ENOSYS, and the C library falls back on clone.
//
// Calls that a FreeBSD jail's Linux programs do not have fail with ENOSYS, as they do there:
// io_uring and userfaultfd (the kernel's own attack surface, of no use to a container that
// lacks them), and inotify, fanotify and POSIX message queues, which on Linux come out of
// per-user kernel quotas: without a user namespace a jail's uid 0 is the host's root there, so
// a jail holding them would leave the host's root (the daemon's own watchers among it) none.
// Calls of an ABI the filter does not know end the process.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "jail.hpp"

namespace hostsim {

namespace {

// The system call numbers of one ABI that the filter acts on.
struct FilteredCalls {
  std::uint32_t arch;            // AUDIT_ARCH_*
  std::array<unsigned, 3> keys;  // keyctl, add_key, request_key
  // clone3, then io_uring_setup, io_uring_enter, io_uring_register, userfaultfd, inotify_init,
  // inotify_init1, fanotify_init and mq_open (an ABI without inotify_init names inotify_init1
  // twice).
  std::array<unsigned, 9> absent;
  unsigned unshare, clone;
};

#if defined(__x86_64__)
constexpr FilteredCalls kNativeCalls{AUDIT_ARCH_X86_64,
                                     {SYS_keyctl, SYS_add_key, SYS_request_key},
                                     {435, 425, 426, 427, SYS_userfaultfd, SYS_inotify_init,
                                      SYS_inotify_init1, SYS_fanotify_init, SYS_mq_open},
                                     SYS_unshare,
                                     SYS_clone};
// The 32-bit x86 ABI, which x86_64 kernels also serve (arch/x86/entry/syscalls/syscall_32.tbl).
constexpr FilteredCalls kCompatCalls{
    AUDIT_ARCH_I386, {288, 286, 287}, {435, 425, 426, 427, 374, 291, 332, 338, 277}, 310, 120};
// Calls of the x32 ABI carry this bit in their number; that ABI is refused whole.
constexpr unsigned kX32Bit = 0x40000000U;
#elif defined(__aarch64__)
constexpr FilteredCalls kNativeCalls{AUDIT_ARCH_AARCH64,
                                     {SYS_keyctl, SYS_add_key, SYS_request_key},
                                     {435, 425, 426, 427, SYS_userfaultfd, SYS_inotify_init1,
                                      SYS_inotify_init1, SYS_fanotify_init, SYS_mq_open},
                                     SYS_unshare,
                                     SYS_clone};
#else
#error "no jail system call filter for this architecture"
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;

// The rules of one ABI, the architecture already checked. In both ABIs the clone flags are the
// first argument; CLONE_NEWUSER lies in its low 32 bits.
void add_rules(std::vector<sock_filter>& prog, const FilteredCalls& calls, bool x32_bit) {
  prog.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  if (x32_bit) {
    prog.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
    prog.push_back(statement(BPF_RET | BPF_K, kEnosys));
  }
#else
  (void)x32_bit;
#endif
  for (const unsigned nr : calls.keys) {
    prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    prog.push_back(statement(BPF_RET | BPF_K, kEperm));
  }
  for (const unsigned nr : calls.absent) {
    prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    prog.push_back(statement(BPF_RET | BPF_K, kEnosys));
  }
  prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, calls.unshare, 2, 0));
  prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, calls.clone, 1, 0));
  prog.push_back(statement(BPF_RET | BPF_K, kAllow));
  // Little-endian ABIs only: the low half of the first argument comes first.
  prog.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  prog.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1));
  prog.push_back(statement(BPF_RET | BPF_K, kEperm));
  prog.push_back(statement(BPF_RET | BPF_K, kAllow));
}

}  // namespace

void install_jail_syscall_filter() {
  std::vector<sock_filter> native;
  add_rules(native, kNativeCalls, true);
  std::vector<sock_filter> prog;
  prog.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
#if defined(__x86_64__)
  std::vector<sock_filter> compat;
  add_rules(compat, kCompatCalls, false);
  // A jump of the filter spans at most 255 instructions.
  if (native.size() + compat.size() > 255) {
    throw std::logic_error("the jail's system call filter has outgrown its jumps");
  }
  // native ABI: on; the 32-bit one: past the native rules; any other: the end.
  prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeCalls.arch, 1, 0));
  prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kCompatCalls.arch,
                      static_cast<std::uint8_t>(native.size()),
                      static_cast<std::uint8_t>(native.size() + compat.size())));
  prog.insert(prog.end(), native.begin(), native.end());
  prog.insert(prog.end(), compat.begin(), compat.end());
#else
  prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeCalls.arch, 0,
                      static_cast<std::uint8_t>(native.size())));
  prog.insert(prog.end(), native.begin(), native.end());
#endif
  prog.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  const sock_fprog program{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    throw std::runtime_error(errno_message("installing the system call filter"));
  }
}

}  // namespace hostsim
