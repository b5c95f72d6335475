#include "RdpClient.h"

#include "CipherKeys.h"
#include "DesCipher.h"

#include <QCryptographicHash>

namespace RdpClient {

namespace {
// Shared with the RDP client side; the accounts on the server side are made with it.
constexpr char kDerivedPasswordMarker[] = "Tx:";

const char* const kTail[] = {"/cert-ignore",     "/video",           "/microphone:sys:alsa", "/sound:sys:alsa",
                             "+gfx-progressive", "+gfx-small-cache", "+gfx-thin-client",     "+auto-reconnect",
                             "+home-drive",      "+clipboard"};
} // namespace

bool IsValidPort(const QString& port)
{
    if (port.isEmpty() || port.size() > 5)
        return false;
    for (const QChar c : port) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

QString DerivedPassword(const QString& userName)
{
    const QByteArray digest = QCryptographicHash::hash(userName.toLatin1(), QCryptographicHash::Md5).toHex();
    return QLatin1String(kDerivedPasswordMarker) + QString::fromLatin1(digest.left(8)).toUpper();
}

QString Encrypt(const QString& value)
{
    return des_encrypt(value, QLatin1String(CipherKeys::kConnStrKey));
}

QStringList TailArguments()
{
    QStringList args;
    for (const char* option : kTail)
        args << QLatin1String(option);
    return args;
}

} // namespace RdpClient
