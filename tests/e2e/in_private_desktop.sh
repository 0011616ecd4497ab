#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program (and what it starts: sway, XWayland, the programs under test) in mount and
# network namespaces of its own, with a /tmp of its own, as an unprivileged user: sway refuses
# to run as root, and XWayland then takes display :0 and sockets nobody else sees, so parallel
# test runs and the developer's own desktop never meet.
#   in_private_desktop.sh PROGRAM [ARGUMENTS...]
set -eu
if [ "$(id -u)" -eq 0 ]; then
  # As root (CI): the namespaces directly, then the user nobody.
  exec unshare --mount --net --propagation private -- sh -c '
    mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix || exit 1
    exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp XDG_CONFIG_HOME=/tmp/config "$@"
  ' sh "$@"
fi
# As a user: a user namespace in which we are root for the mounts, then one more in which we are
# ourselves again.
uid=$(id -u)
gid=$(id -g)
exec unshare --user --map-root-user --mount --net --propagation private -- sh -c '
  uid=$1 gid=$2
  shift 2
  mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix || exit 1
  exec unshare --user --map-user="$uid" --map-group="$gid" env HOME=/tmp XDG_CONFIG_HOME=/tmp/config "$@"
' sh "$uid" "$gid" "$@"
