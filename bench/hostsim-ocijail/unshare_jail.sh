#!/bin/sh
# The jail that ocijail makes, by hand: pid, UTS, IPC and mount namespaces, proc and tmpfs /dev
# and /tmp in the root file system $1, chroot, then busybox printing one line and sleeping. The
# mounts stay in the private mount namespace. As in a jail the sleeper is not pid 1: the shell
# that is (unshare's child) waits for it and hands it a SIGTERM, so `kill -TERM` of that shell
# ends the jail the way `ocijail kill ID 15` does. (unshare itself blocks SIGTERM.)
set -eu
[ $# -eq 1 ] || { echo "usage: unshare_jail.sh ROOTFS" >&2; exit 2; }
exec unshare --pid --uts --ipc --mount --fork --kill-child sh -c '
  mount -t proc proc "$0/proc" && mount -t tmpfs tmpfs "$0/dev" && mount -t tmpfs tmpfs "$0/tmp"
  trap "kill -TERM \$child" TERM
  chroot "$0" /bin/busybox sh -c "echo x; exec sleep 1000" &
  child=$!
  wait $child || wait $child' "$1"
