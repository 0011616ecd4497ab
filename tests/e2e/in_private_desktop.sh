#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program (and what it starts: sway, XWayland, the programs under test) in mount and
# network namespaces of its own, as an ordinary user: sway refuses to run as root, and XWayland
# then puts its sockets in a /tmp/.X11-unix of its own that nobody else sees, so parallel test
# runs and the developer's own desktop never meet. The rest of /tmp stays the machine's, since
# the program under test (a build tree) may lie there.
#   in_private_desktop.sh PROGRAM [ARGUMENTS...]
# A user namespace in which we are root for the mounts, then one more in which we are an
# ordinary user: ourselves, or for root (CI) user 1000, who outside is still root, so the files
# of a build tree that only root may read stay readable.
set -eu
uid=$(id -u)
gid=$(id -g)
if [ "$uid" -eq 0 ]; then
  uid=1000
  gid=1000
fi
exec unshare --user --map-root-user --mount --net --propagation private -- sh -c '
  uid=$1 gid=$2
  shift 2
  mkdir -p /tmp/.X11-unix 2>/dev/null || true
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 1
  home=$(mktemp -d "${TMPDIR:-/tmp}/qex-desktop-home.XXXXXX") || exit 1
  status=0
  unshare --user --map-user="$uid" --map-group="$gid" env HOME="$home" XDG_CONFIG_HOME="$home/config" "$@" || status=$?
  rm -rf "$home"
  exit $status
' sh "$uid" "$gid" "$@"
