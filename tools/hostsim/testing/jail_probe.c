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
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 4 && strcmp(argv[1], "keys") == 0) return probe_keys(atol(argv[2]), argv[3]);
  if (argc == 2 && strcmp(argv[1], "userns") == 0) return probe_userns();
  if (argc == 2 && strcmp(argv[1], "init") == 0) return probe_init();
  if (argc == 3 && strcmp(argv[1], "race") == 0) return race(argv[2]);
  if (argc == 2 && strcmp(argv[1], "caps") == 0) return probe_caps();
  fprintf(stderr, "usage: jail-probe keys SERIAL NAME | userns | init | race DIR | caps\n");
  return 2;
}
