// The envelope of every local packet, as kivdesk and applaunch take it from their sockets.
#include "IpcMessage.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QJsonObject object = IpcMessage::Parse(packet);
    int code = -1;
    QJsonObject body;
    if (IpcMessage::PacketId(object, &code) && IpcMessage::PacketData(object, &body) && code >= IPC_TOAST &&
        code <= IPC_OFFLINE) {
        // A packet of a known code can be sent again and reads back the same.
        const QByteArray again = IpcMessage::Build(static_cast<IPC_MSG>(code), body);
        QJsonObject back;
        int backCode = -1;
        const QJsonObject reparsed = IpcMessage::Parse(again);
        if (!IpcMessage::PacketId(reparsed, &backCode) || !IpcMessage::PacketData(reparsed, &back) ||
            backCode != code || back != body)
            __builtin_trap();
    }
    return 0;
}
