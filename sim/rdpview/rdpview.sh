#!/bin/sh
# RDP client entry point of the KIV suite: hands the command line unchanged to rdpview-sim beside
# this script (record mode by default, xfreerdp with RDPVIEW_MODE=real; see rdpview-sim --help).
here=$(dirname "$(readlink -f "$0")")
exec "$here/rdpview-sim" "$@"
