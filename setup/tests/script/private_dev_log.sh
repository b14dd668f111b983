#!/bin/bash
# Runs a command with a /dev/log of its own: in a private mount namespace, /dev becomes a small
# tmpfs whose entries point at the real ones, and whose "log" points at the given socket. The
# command's syslog records (PowerShell's on Linux) reach that socket and no other, so runs side
# by side never see each other's records. Needs the right to mount (root or a user namespace).
#   unshare -m --propagation private private_dev_log.sh SOCKET WORKDIR COMMAND [ARGS...]
set -euo pipefail
socket=$1
work=$2
shift 2
mkdir -p "$work/realdev"
mount --rbind /dev "$work/realdev"
mount -t tmpfs -o mode=755,size=64k brindlecove-dev /dev
for entry in "$work"/realdev/*; do
    ln -s "$entry" "/dev/${entry##*/}"
done
rm -f /dev/fd /dev/stdin /dev/stdout /dev/stderr
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
ln -s "$socket" /dev/log
exec "$@"
