#!/bin/sh
# Runs bench_desktop in a private network namespace (kivdesk binds its fixed ports) with its own
# Xvfb and a trayer system tray for the tray measurement.
#   run_bench_desktop.sh --tray|--signin [--rounds N] [--apps N]
here=$(dirname "$(readlink -f "$0")")
bench="${BENCH_DESKTOP_BIN:-$here/bench_desktop}"
if [ "$(id -u)" = 0 ]; then
    ns="--net"
else
    ns="-c -n --keep-caps"
fi
# shellcheck disable=SC2016 # expanded by the inner shell
inner='
ip link set lo up || exit 1
work=$(mktemp -d)
trap "kill \$tray \$xvfb 2>/dev/null; wait; rm -rf \"\$work\"" EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
trayer --edge top --align right --widthtype pixel --width 120 --height 32 >"$work/trayer.log" 2>&1 &
tray=$!
sleep 0.5
KIV_BENCH_NS=1 "$0" "$@"
'
# shellcheck disable=SC2086 # $ns holds several options
exec unshare $ns -- sh -c "$inner" "$bench" "$@"
