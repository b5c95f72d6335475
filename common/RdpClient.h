#pragma once

#include <QString>
#include <QStringList>

// What the launcher and the developer tools hand to the RDP client layer alike.
namespace RdpClient {

inline constexpr char kProgram[] = "/opt/tarnix/kiv/rdpview.sh";
inline constexpr char kChannelProgram[] = "/opt/tarnix/kiv/chanbridge";

// A port the client can use: 1 to 5 decimal digits, value 1..65535.
bool IsValidPort(const QString& port);

// Password of a masked ("******") or empty account: marker + first 8 hex digits of MD5(user, Latin-1),
// upper case. The RDP client side derives the same password for the same user.
QString DerivedPassword(const QString& userName);

// DES-hex of a value with the connection-string key.
QString Encrypt(const QString& value);

// The fixed options after the connection values, one argument each.
QStringList TailArguments();

} // namespace RdpClient
