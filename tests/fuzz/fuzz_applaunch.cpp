// applaunch's outside input: kivdesk's answer on the TCP connection (both generations) and the
// connection data of an app-options answer, decrypted and turned into the RDP client's arguments.
// Input: the TCP answer, a 0xff byte, the connection data as JSON text (encrypted here first).
#include "CipherKeys.h"
#include "ConfigManager.h"
#include "FuzzSupport.h"
#include "MainWindow.h"
#include "NetManager.h"
#include "QAESEncryption.h"
#include "RdpCommand.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::InitQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray answer, connection;
    FuzzSupport::Split(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)), &answer, &connection);

    for (int version : {int(VERSION_2020), int(VERSION_2019), 7}) {
        const NetManager::TcpAnswer a = NetManager::ParseTcpAnswer(answer, version);
        if (version == 7 && a.kind != NetManager::TcpAnswer::Ignored)
            __builtin_trap();
        if (a.option.contains(QStringLiteral("txappc://")))
            __builtin_trap();
    }

    const QString hex = QAESEncryption::AESEncode(QString::fromUtf8(connection), QByteArray(CipherKeys::kOptionsKey),
                                                  QByteArray(CipherKeys::kOptionsKey), QAESEncryption::ISO);
    for (bool openFile : {true, false}) {
        QString plain;
        const QJsonObject obj = MainWindow::DecodeConnectionData(hex, VERSION_2020, openFile, &plain);
        MainWindow::DecodeConnectionData(QString::fromLatin1(connection), VERSION_2019, openFile, &plain);
        if (obj.isEmpty())
            continue;
        // The fields as the launcher takes them; each value must stay one argument.
        RdpCommand::Fields f;
        f.address = obj.value(QStringLiteral("ip")).toString();
        f.port = obj.value(QStringLiteral("port")).toString();
        f.user = obj.value(QStringLiteral("userName")).toString();
        f.domain = obj.value(QStringLiteral("domain")).toString();
        f.password = RdpCommand::DerivedPassword(f.user);
        f.shell = QStringLiteral("C:\\ZIvevizar.exe \"") + obj.value(QStringLiteral("exePath")).toString() + '"';
        f.title = obj.value(QStringLiteral("appName")).toString();
        f.withChannel = openFile;
        f.usb = plain.mid(10, 16);
        if (!RdpCommand::IsValidPort(f.port))
            continue;
        const QStringList args = RdpCommand::Arguments(f);
        RdpCommand::Fields empty;
        empty.withChannel = f.withChannel;
        if (args.size() != RdpCommand::Arguments(empty).size())
            __builtin_trap();
        RdpCommand::CommandLine(args);
    }
    FuzzSupport::Drain();
    return 0;
}
