#!/bin/sh
# The floor of a container run: the root file system $1 entered through pid, mount, UTS and IPC
# namespaces and chroot, running the rest of the arguments (e.g. /bin/true) to their end.
set -eu
[ $# -ge 2 ] || { echo "usage: bare_run.sh ROOTFS COMMAND..." >&2; exit 2; }
root=$1
shift
exec unshare --pid --mount --uts --ipc --fork chroot "$root" "$@"
