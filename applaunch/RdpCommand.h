#pragma once

#include "RdpClient.h"

#include <QString>
#include <QStringList>

// The RDP client's command line. Built as a program plus an argument list, one argument per
// option, so that no value (port, title, file path, USB value) can ever add options of its own.
namespace RdpCommand {

using RdpClient::kChannelProgram;
using RdpClient::kProgram;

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

// The port check and the password of a masked ("******") account are the tools' rules too.
using RdpClient::DerivedPassword;
using RdpClient::IsValidPort;

// The arguments, in the client's order, followed by the fixed tail.
QStringList Arguments(const Fields& fields);

// The same command as one line, quoted the way the client documents it (for the log only).
QString CommandLine(const QStringList& arguments);

} // namespace RdpCommand
