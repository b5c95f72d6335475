// usbbridge's device detection input: uevent text from sysfs, device descriptors from usbfs and
// the event records read from inotify.
#include "usbbridge.h"

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
void OnEvent(const struct inotify_event*, const char* name, void* ctx)
{
    *static_cast<size_t*>(ctx) += strlen(name);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::string copy(text, size);

    char value[UEVENT_LINE_MAX + 1];
    UeventLineValue(copy.c_str(), "DEVNAME", value, sizeof value);
    UeventLineValue(copy.c_str(), "DEVNAME", value, 4);
    if (size > 0) {
        FILE* f = fmemopen(const_cast<char*>(text), size, "r");
        if (f) {
            UeventHasDevname(f, "bus/usb/001/002");
            fclose(f);
        }
    }
    IsUsbDeviceEntryName(copy.c_str());

    UsbDeviceIds ids{};
    ParseDeviceDescriptor(data, size, &ids);

    // Inotify records in a buffer of exactly the input's size, aligned as read() would give them.
    std::vector<uint64_t> aligned(size / sizeof(uint64_t) + 1);
    std::memcpy(aligned.data(), data, size);
    std::vector<char> exact(reinterpret_cast<const char*>(aligned.data()),
                            reinterpret_cast<const char*>(aligned.data()) + size);
    size_t names = 0;
    ForEachInotifyEvent(exact.data(), exact.size(), OnEvent, &names);

    char devname[64];
    BuildDevName(size > 0 ? data[0] % 10 : 1, copy.c_str(), devname, sizeof devname);
    return 0;
}
