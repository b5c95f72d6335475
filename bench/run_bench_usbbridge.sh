#!/bin/sh
# Runs bench_usbbridge in a private network namespace with its own loopback: the bench binds
# the USB/IP ports 3240 and 3241 and usbbridge binds UDP 9891.
#   run_bench_usbbridge.sh [--usbbridge PATH] [--mib N] [--rounds R]
here=$(dirname "$(readlink -f "$0")")
bench="${BENCH_USBBRIDGE_BIN:-$here/bench_usbbridge}"
if [ "$(id -u)" = 0 ]; then
    ns="--net"
else
    ns="-c -n --keep-caps"
fi
# shellcheck disable=SC2086 # $ns holds several options
exec unshare $ns -- sh -c 'ip link set lo up && KIV_BENCH_NS=1 exec "$0" "$@"' "$bench" "$@"
