#!/bin/bash
# Runs a command with host names of the test's own mapped to 127.0.0.1: in a private mount
# namespace, /etc/hosts becomes a copy with one more line, for the command and every process it
# starts (the script's runs, a forward proxy), and for nothing else on the machine. The command
# finds the names in BRINDLECOVE_TEST_HOSTS; where the machine allows no private mount, it runs
# without them and that variable stays empty.
#   private_hosts.sh "NAME [NAME...]" COMMAND [ARGS...]
set -euo pipefail
names=$1
shift
if [[ "${1:-}" == --inside ]]; then
  shift
  hosts="$(mktemp)"
  { cat /etc/hosts; echo "127.0.0.1 $names"; } >"$hosts"
  chmod 644 "$hosts"
  mount --bind "$hosts" /etc/hosts
  rm -f "$hosts"
  export BRINDLECOVE_TEST_HOSTS="$names"
  exec "$@"
fi
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private bash "$(realpath "$0")" "$names" --inside "$@"
fi
echo "private_hosts: no private mount here; running without the names $names" >&2
export BRINDLECOVE_TEST_HOSTS=
exec "$@"
