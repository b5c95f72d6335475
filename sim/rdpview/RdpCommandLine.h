#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The RDP client command line as applaunch and the developer tools build it: options "/name:value",
// flags "/name" and "+name"; the values of /u: /p: /shell: /v: /t: /d: are DES-hex ciphertexts.
struct RdpCommandLine
{
    QStringList argv; // as received
    QString user, password, domain, server, shell, title;
    QString port, width, height, usb, rdp2tcp;
    bool hasShell = false, hasTitle = false, hasUsb = false, hasRdp2tcp = false;
    QStringList flags; // every other option, in order

    // Reads the arguments and decrypts the ciphertexts with the connection-string key.
    // False with *error on a value that is not DES-hex or an argument that is not an option.
    bool Parse(const QStringList& args, QString* error);
    QJsonObject ToJson() const;
};

// What the simulated session does, from the connection data (see rdpview-sim --help).
struct SessionScript
{
    bool denied = false;
    int stayMs = -1; // -1: until told to end
    int exitCode = 0;

    static SessionScript From(const RdpCommandLine& cmd, const QProcessEnvironment& env);
};
