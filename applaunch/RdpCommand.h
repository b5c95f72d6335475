#pragma once

#include <QString>
#include <QStringList>

// The RDP client's command line. Built as a program plus an argument list, one argument per
// option, so that no value (port, title, file path, USB value) can ever add options of its own.
namespace RdpCommand {

inline constexpr char kProgram[] = "/opt/tarnix/kiv/rdpview.sh";
inline constexpr char kChannelProgram[] = "/opt/tarnix/kiv/chanbridge";

// Plain values; Arguments() encrypts user, password, shell, address, title and domain.
struct Fields
{
    QString user;
    QString password;
    int width = 0;
    int height = 0;
    QString shell;
    QString address;
    QString port; // passed in clear, must satisfy IsValidPort()
    QString title;
    QString domain;
    bool withChannel = false; // 2020 generation: "/usb:" and "/rdp2tcp:"
    QString usb;
};

// A port the client can use: 1 to 5 decimal digits, value 1..65535.
bool IsValidPort(const QString& port);

// Password of a masked ("******") account: marker + first 8 hex digits of MD5(user, Latin-1), upper case.
QString DerivedPassword(const QString& userName);

// The arguments, in the client's order, followed by the fixed tail.
QStringList Arguments(const Fields& fields);

// The same command as one line, quoted the way the client documents it (for the log only).
QString CommandLine(const QStringList& arguments);

} // namespace RdpCommand
