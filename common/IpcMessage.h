#pragma once

#include "kiv_ipc.h"

#include <QByteArray>
#include <QJsonObject>

// The envelope of every local packet: {"PacketID": code, "Data": {...}}.
namespace IpcMessage {

// Compact JSON of the envelope, no terminator.
QByteArray Build(IPC_MSG code, const QJsonObject& data);

// Parses the text up to the first zero byte; anything that is not a JSON object gives an empty object.
QJsonObject Parse(const QByteArray& packet);

// True when the object has a "PacketID" member; *code gets its integer value (0 when not a number).
bool PacketId(const QJsonObject& packet, int* code);

// True when the object has a "Data" member; *data gets it as an object (empty when it is not one).
bool PacketData(const QJsonObject& packet, QJsonObject* data);

} // namespace IpcMessage
