#!/bin/sh
# Runs bench_chanbridge in a private network namespace with its own loopback: the bench binds
# kivdesk's UDP port 8092 and must never meet a client running on this machine.
#   run_bench_chanbridge.sh [--chanbridge PATH] [--queries N]
here=$(dirname "$(readlink -f "$0")")
bench="${BENCH_CHANBRIDGE_BIN:-$here/bench_chanbridge}"
if [ "$(id -u)" = 0 ]; then
    ns="--net"
else
    ns="-c -n --keep-caps"
fi
# shellcheck disable=SC2086 # $ns holds several options
exec unshare $ns -- sh -c 'ip link set lo up && KIV_BENCH_NS=1 exec "$0" "$@"' "$bench" "$@"
