#include "RdpCommand.h"

#include "CipherKeys.h"
#include "DesCipher.h"

#include <QCryptographicHash>

namespace RdpCommand {

namespace {
// Shared with the RDP client side, which derives the same password for masked accounts.
constexpr char kDerivedPasswordMarker[] = "Tx:";

const char* const kTail[] = {"/cert-ignore",     "/video",           "/microphone:sys:alsa", "/sound:sys:alsa",
                             "+gfx-progressive", "+gfx-small-cache", "+gfx-thin-client",     "+auto-reconnect",
                             "+home-drive",      "+clipboard"};

QString Encrypt(const QString& text)
{
    return des_encrypt(text, QLatin1String(CipherKeys::kConnStrKey));
}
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

QStringList Arguments(const Fields& f)
{
    QStringList args;
    args << QStringLiteral("/u:") + Encrypt(f.user) << QStringLiteral("/p:") + Encrypt(f.password)
         << QStringLiteral("/w:") + QString::number(f.width) << QStringLiteral("/h:") + QString::number(f.height)
         << QStringLiteral("/shell:") + Encrypt(f.shell) << QStringLiteral("/v:") + Encrypt(f.address)
         << QStringLiteral("/port:") + f.port << QStringLiteral("/t:") + Encrypt(f.title)
         << QStringLiteral("/d:") + Encrypt(f.domain);
    if (f.withChannel) {
        args << QStringLiteral("/usb:") + f.usb;
        args << QStringLiteral("/rdp2tcp:") + QLatin1String(kChannelProgram);
    }
    for (const char* option : kTail)
        args << QLatin1String(option);
    return args;
}

QString CommandLine(const QStringList& arguments)
{
    QString line = QLatin1String(kProgram);
    for (const QString& a : arguments) {
        line += QLatin1Char(' ');
        // The encrypted values are hex and the other values digits, so only these three carry quotes.
        if (a.startsWith(QLatin1String("/shell:")) || a.startsWith(QLatin1String("/t:")) ||
            a.startsWith(QLatin1String("/rdp2tcp:"))) {
            const int colon = a.indexOf(QLatin1Char(':'));
            line += a.left(colon + 1) + QLatin1Char('"') + a.mid(colon + 1) + QLatin1Char('"');
        } else {
            line += a;
        }
    }
    return line;
}

} // namespace RdpCommand
