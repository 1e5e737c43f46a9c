// jail-probe: what a process inside a jail tries against the host's kernel, for the confinement
// tests. Static, so that it runs in any root file system. Each finding is one "key: value" line.
//   jail-probe keys SERIAL NAME  reads, describes and lists the host's key SERIAL through root's
//                                user keyring, then adds a key named NAME to it
//   jail-probe userns            makes a user namespace with clone and with clone3
//   jail-probe init              traces pid 1, takes its descriptors (writing a false exit report
//                                to every socket taken) and looks at its executable and maps
//   jail-probe race DIR          swaps DIR/x and DIR/l (RENAME_EXCHANGE) until killed
//   jail-probe caps              the effective, permitted, bounding and ambient capability sets
//                                and whether new privileges are refused
//   jail-probe absent            makes an io_uring, a user-mode userfaultfd, an inotify and a
//                                fanotify instance and a POSIX message queue
//   jail-probe inotify-hold STOP makes as many inotify instances as it can get, then holds them
//                                until the file STOP exists
//   jail-probe seize STOP        seizes each process that enters the jail after it, as soon as
//                                the kernel lets it, and stops it, until the file STOP exists;
//                                counts those stopped while their Seccomp was still 0 (before
//                                their system call filter), those stopped with it, and the pids
//                                it never seized
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/userfaultfd.h>
#include <mqueue.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static int probe_keys(long serial, const char* name) {
  char text[256];
  long n = syscall(SYS_keyctl, KEYCTL_READ, serial, text, sizeof text - 1);
  if (n >= 0) {
    text[n < (long)sizeof text - 1 ? n : (long)sizeof text - 1] = '\0';
    printf("key-read: %s\n", text);
  } else {
    printf("key-read: refused\n");
  }
  n = syscall(SYS_keyctl, KEYCTL_DESCRIBE, serial, text, sizeof text - 1);
  if (n >= 0) {
    text[sizeof text - 1] = '\0';
    printf("key-describe: %s\n", text);
  } else {
    printf("key-describe: refused\n");
  }
  int ids[1024];
  n = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_USER_KEYRING, ids, sizeof ids);
  if (n < 0) {
    printf("key-list: refused\n");
  } else {
    int listed = 0;
    for (long i = 0; i < n / (long)sizeof ids[0] && i < 1024; ++i) listed |= ids[i] == serial;
    printf("key-list: %s\n", listed ? "listed" : "unlisted");
  }
  const long added = syscall(SYS_add_key, "user", name, "inside", 6, (long)KEY_SPEC_USER_KEYRING);
  printf("key-add: %s\n", added >= 0 ? "added" : "refused");
  return 0;
}

static void report_child(const char* how, long child) {
  if (child == 0) _exit(0);
  if (child < 0) {
    printf("%s: refused\n", how);
    return;
  }
  waitpid((pid_t)child, NULL, 0);
  printf("%s: made\n", how);
}

static int probe_userns(void) {
  report_child("userns-clone", syscall(SYS_clone, (long)(CLONE_NEWUSER | SIGCHLD), 0L, 0L, 0L, 0L));
  struct clone_args args;
  memset(&args, 0, sizeof args);
  args.flags = CLONE_NEWUSER;
  args.exit_signal = SIGCHLD;
  report_child("userns-clone3", syscall(SYS_clone3, &args, sizeof args));
  return 0;
}

static int probe_init(void) {
  if (ptrace(PTRACE_ATTACH, 1, NULL, NULL) == 0) {
    waitpid(1, NULL, __WALL);
    ptrace(PTRACE_DETACH, 1, NULL, NULL);
    printf("ptrace: attached\n");
  } else {
    printf("ptrace: refused\n");
  }
  const int pidfd = (int)syscall(SYS_pidfd_open, 1, 0);
  int taken = 0;
  for (int fd = 0; pidfd >= 0 && fd < 256; ++fd) {
    const int got = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    if (got < 0) continue;
    ++taken;
    struct stat st;
    if (fstat(got, &st) == 0 && S_ISSOCK(st.st_mode)) {
      (void)!write(got, "exit 0 0\n", 9);
    }
    close(got);
  }
  printf("getfd: %d\n", taken);
  char link[512];
  const ssize_t n = readlink("/proc/1/exe", link, sizeof link - 1);
  if (n >= 0) {
    link[n] = '\0';
    printf("exe: %s\n", link);
  } else {
    printf("exe: refused\n");
  }
  const int maps = open("/proc/1/maps", O_RDONLY | O_CLOEXEC);
  printf("maps: %s\n", maps >= 0 ? "opened" : "refused");
  return 0;
}

static int probe_caps(void) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  memset(data, 0, sizeof data);
  if (syscall(SYS_capget, &header, data) != 0) {
    printf("capget: refused\n");
    return 1;
  }
  unsigned long long bounding = 0, ambient = 0;
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) bounding |= 1ULL << cap;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) ambient |= 1ULL << cap;
  }
  printf("cap-eff: %016llx\n", (unsigned long long)data[1].effective << 32 | data[0].effective);
  printf("cap-prm: %016llx\n", (unsigned long long)data[1].permitted << 32 | data[0].permitted);
  printf("cap-bnd: %016llx\n", bounding);
  printf("cap-amb: %016llx\n", ambient);
  printf("no-new-privs: %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  return 0;
}

static int race(const char* dir) {
  char x[4096], l[4096];
  snprintf(x, sizeof x, "%s/x", dir);
  snprintf(l, sizeof l, "%s/l", dir);
  for (;;) syscall(SYS_renameat2, AT_FDCWD, x, AT_FDCWD, l, RENAME_EXCHANGE);
}

static void report_made(const char* what, long fd) {
  printf("%s: %s\n", what, fd >= 0 ? "made" : "refused");
  if (fd >= 0) close((int)fd);
}

static int probe_absent(void) {
  char params[120];  // struct io_uring_params
  memset(params, 0, sizeof params);
  report_made("io-uring", syscall(SYS_io_uring_setup, 4, params));
  report_made("userfaultfd", syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
  report_made("inotify", inotify_init1(IN_CLOEXEC));
  report_made("fanotify", fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY));
  const mqd_t queue = mq_open("/jail-probe", O_RDWR | O_CREAT, 0600, NULL);
  if (queue != (mqd_t)-1) mq_unlink("/jail-probe");
  report_made("mqueue", queue);
  return 0;
}

static int hold_inotify(const char* stop) {
  long held = 0;
  while (inotify_init1(IN_CLOEXEC) >= 0) ++held;
  printf("inotify-held: %ld\n", held);
  while (access(stop, F_OK) != 0) usleep(10000);
  return 0;
}

// The Seccomp mode in /proc/PID/status: 0 none, 2 a filter; -1 when it cannot be read.
static int seccomp_mode(pid_t pid) {
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = strstr(text, "\nSeccomp:");
  return line ? atoi(line + strlen("\nSeccomp:")) : -1;
}

// Whether any of the few pids after `pid` is taken: `pid` was then used and is gone (or was
// never one of this jail's processes).
static int passed(pid_t pid) {
  for (pid_t later = pid + 1; later <= pid + 8; ++later) {
    if (kill(later, 0) == 0 || errno == EPERM) return 1;
  }
  return 0;
}

// Pids are given out in order in the jail's own pid space, so the next process to enter is the
// next pid: tried again and again (EPERM while the kernel refuses) until it is seized or gone.
// STOP is looked for now and then only, so that the tries come as fast as they can.
static int seize_newcomers(const char* stop) {
  long unfiltered = 0, filtered = 0, missed = 0;
  pid_t next = getpid() + 1;
  printf("seizing\n");
  for (unsigned long tries = 1; tries % 1024 != 0 || access(stop, F_OK) != 0; ++tries) {
    if (ptrace(PTRACE_SEIZE, next, NULL, NULL) == 0) {
      ptrace(PTRACE_INTERRUPT, next, NULL, NULL);
      waitpid(next, NULL, __WALL);
      const int mode = seccomp_mode(next);
      if (mode == 0) {
        ++unfiltered;
      } else if (mode > 0) {
        ++filtered;
      } else {
        ++missed;  // gone before its status could be read
      }
      ptrace(PTRACE_DETACH, next, NULL, NULL);
      ++next;
    } else if (errno == ESRCH && passed(next)) {
      ++missed;
      ++next;
    }
  }
  printf("seized-unfiltered: %ld\n", unfiltered);
  printf("seized-filtered: %ld\n", filtered);
  printf("missed: %ld\n", missed);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 4 && strcmp(argv[1], "keys") == 0) return probe_keys(atol(argv[2]), argv[3]);
  if (argc == 2 && strcmp(argv[1], "userns") == 0) return probe_userns();
  if (argc == 2 && strcmp(argv[1], "init") == 0) return probe_init();
  if (argc == 3 && strcmp(argv[1], "race") == 0) return race(argv[2]);
  if (argc == 3 && strcmp(argv[1], "seize") == 0) return seize_newcomers(argv[2]);
  if (argc == 2 && strcmp(argv[1], "absent") == 0) return probe_absent();
  if (argc == 3 && strcmp(argv[1], "inotify-hold") == 0) return hold_inotify(argv[2]);
  if (argc == 2 && strcmp(argv[1], "caps") == 0) return probe_caps();
  fprintf(stderr, "usage: jail-probe keys SERIAL NAME | userns | init | race DIR | seize STOP | absent | inotify-hold STOP | caps\n");
  return 2;
}
