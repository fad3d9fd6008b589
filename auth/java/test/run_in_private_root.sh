#!/usr/bin/env bash
# Runs a command as root in a private mount namespace whose root directory is a file system of
# its own: /usr (and the merged-/usr links), /dev, /proc and the given directories are the
# machine's, /etc is an overlay over the machine's (its files stay visible, what is written
# stays inside), and everything else, "/" included, is empty. So the fixed paths
# "/etc/.hostuuid" and "/.hostuuid" are the run's own and nothing reaches the machine's files.
#   run_in_private_root.sh <directory to keep visible>... -- <command> [args...]
set -euo pipefail
if [[ ${QLNS_PRIVATE_ROOT_INSIDE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "run_in_private_root: needs root (private mount namespace)" >&2
    exit 1
  fi
  # The directory is made and removed out here; inside, a file system of the namespace's own
  # covers it, so nothing is ever written into it.
  QLNS_PRIVATE_ROOT_DIR=$(mktemp -d /tmp/qlns_root_XXXXXX)
  export QLNS_PRIVATE_ROOT_DIR QLNS_PRIVATE_ROOT_INSIDE=1
  rc=0
  unshare -m --propagation private "$0" "$@" || rc=$?
  rmdir "$QLNS_PRIVATE_ROOT_DIR"
  exit $rc
fi
keep=()
while [[ $# -gt 0 && $1 != -- ]]; do keep+=("$1"); shift; done
shift
tmp=$QLNS_PRIVATE_ROOT_DIR
mount -t tmpfs -o mode=0755 tmpfs "$tmp"
root=$tmp/root
mkdir -p "$root" "$tmp/etc-up" "$tmp/etc-work" "$root/etc" "$root/usr" "$root/dev" \
  "$root/proc" "$root/tmp"
chmod 1777 "$root/tmp"
for l in bin lib lib32 lib64 sbin; do
  [[ -L /$l ]] && ln -s "$(readlink /$l)" "$root/$l"
done
mount --rbind /usr "$root/usr"
mount --rbind /dev "$root/dev"
mount --rbind /proc "$root/proc"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/etc-up,workdir=$tmp/etc-work" "$root/etc"
for d in "${keep[@]}"; do
  mkdir -p "$root$d"
  mount --rbind "$d" "$root$d"
done
rc=0
chroot "$root" /usr/bin/env -C / "$@" || rc=$?
exit $rc
