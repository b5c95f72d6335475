#include "IpcMessage.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace IpcMessage {

QByteArray Build(IPC_MSG code, const QJsonObject& data)
{
    QJsonObject packet;
    packet.insert(QStringLiteral("PacketID"), static_cast<int>(code));
    packet.insert(QStringLiteral("Data"), data);
    return QJsonDocument(packet).toJson(QJsonDocument::Compact);
}

QJsonObject Parse(const QByteArray& packet)
{
    const int end = packet.indexOf('\0');
    const QByteArray text = end < 0 ? packet : packet.left(end);
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    return doc.isObject() ? doc.object() : QJsonObject();
}

bool PacketId(const QJsonObject& packet, int* code)
{
    const auto it = packet.constFind(QStringLiteral("PacketID"));
    if (it == packet.constEnd())
        return false;
    // QJsonValue::toInt() gives 0 for non-numbers; doubles beyond int range also give 0.
    *code = it->isDouble() ? it->toInt() : 0;
    return true;
}

bool PacketData(const QJsonObject& packet, QJsonObject* data)
{
    const auto it = packet.constFind(QStringLiteral("Data"));
    if (it == packet.constEnd())
        return false;
    *data = it->toObject();
    return true;
}

} // namespace IpcMessage
