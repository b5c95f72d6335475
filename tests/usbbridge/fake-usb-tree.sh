#!/bin/sh
# Gives the current mount namespace a fake USB device tree:
#   /dev/bus/usb/001 ... 009   bound from $1/usbdev (device nodes are plain files)
#   /sys/bus/usb/devices       bound from $1/sysusb/devices
# /dev is a devtmpfs that must not be written to, so a tmpfs replaces it with every old entry bound
# back. Run only inside a private mount namespace.
set -e
W=$1
[ -n "$W" ] || { echo "usage: fake-usb-tree.sh WORKDIR (in a private mount namespace)" >&2; exit 2; }
# Never on the host's own /dev: only inside the namespaces that kivtest-run --ns sets up.
[ "${KIVTEST_IN_NS:-}" = 1 ] || { echo "fake-usb-tree.sh: not inside a test namespace" >&2; exit 2; }
for b in 001 002 003 004 005 006 007 008 009; do mkdir -p "$W/usbdev/$b"; done
mkdir -p "$W/sysusb/devices"
old=$(mktemp -d /tmp/olddev.XXXXXX)
mount --rbind /dev "$old"
mount -t tmpfs -o mode=755 tmpfs /dev
for e in "$old"/* "$old"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n=${e##*/}
    if [ -L "$e" ]; then
        cp -a "$e" "/dev/$n"
    elif [ -d "$e" ]; then
        mkdir "/dev/$n"
        mount --rbind "$e" "/dev/$n"
    else
        touch "/dev/$n"
        mount --bind "$e" "/dev/$n"
    fi
done
# The old /dev stays reachable only through the entries bound above.
umount -l "$old"
rmdir "$old"
mkdir -p /dev/bus/usb
mount --bind "$W/usbdev" /dev/bus/usb
mount -t tmpfs tmpfs /sys/bus
mkdir /sys/bus/usb
mount --bind "$W/sysusb" /sys/bus/usb
