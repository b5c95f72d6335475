#pragma once

#include <QByteArray>

// A USB device descriptor (18 bytes) at the start of `size` bytes, as a fake usbfs device node holds it.
inline QByteArray UsbDescriptor(quint8 deviceClass, quint16 vid, quint16 pid, int size = 36)
{
    QByteArray d(size, '\0');
    if (size >= 18) {
        d[0] = 18;
        d[1] = 1;
        d[4] = char(deviceClass);
        d[8] = char(vid & 0xff);
        d[9] = char(vid >> 8);
        d[10] = char(pid & 0xff);
        d[11] = char(pid >> 8);
    }
    return d;
}
