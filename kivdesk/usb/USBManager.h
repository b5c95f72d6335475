#pragma once

#include "ConfigManager.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// USB redirection of kivdesk: starts the usbbridge daemon as root through pkexec with the whitelist
// and the remote USB/IP endpoint, turns its output into log lines and warnings, and stops it with the
// UDP command. In the 2020 generation the bridge serves one running cloud application whose callback
// proxy names the host; in the 2019 generation the host is the one stored in the settings.
class USBManager : public QObject
{
    Q_OBJECT
public:
    explicit USBManager(QObject* parent = nullptr);

    void Start();
    void OnDestory();
    void Send2UsbBridge(int id, QString command);
    void StartRemoteUSB();
    void SaveRemoteUSBSet(QStringList lines);
    // Opens the USB setup for the given API generation (the settings dialog and the tray menu).
    void ShowDriverSetup(VERSION version);
    void OnAppClose(QString appid, QString clusterid);

    // The application the bridge is bound to (2020 generation); empty until chosen in the setup.
    QString SpecialAppId() const { return specialAppId; }
    QString SpecialClusterId() const { return specialClusterId; }
    // True from the start of a bridge until it is stopped (also when it has ended by itself meanwhile).
    bool BridgeStarted() const { return process != nullptr; }

    static QString WhitelistPath();
    // The program line of the bridge as it is started: pkexec first, then its arguments.
    static QStringList BridgeCommand(const QString& remoteHost, const QString& whitelistPath);
    // A host the bridge accepts: dotted IPv4, four decimal parts 0..255 without leading zeros.
    static bool IsBridgeHost(const QString& host);

    static const char* const kBridgeProgram;
    static const char* const kLocalEndpoint;
    static const char* const kRemotePort;
    static const char* const kBindCommand;
    static const char* const kWhitelistName;
    static const char* const kStopCommand;
    static constexpr quint16 kControlPort = 9891;
    static constexpr int kHostQueryTimeoutMs = 3000;
    // How long a bridge may take to leave on the stop command, and then to die once killed.
    static constexpr int kStopWaitMs = 1500;
    // Longest part of a proxy answer shown in a message box.
    static constexpr int kMaxShownBody = 1024;

public slots:
    void URBDRCProcessFinished(int code, QProcess::ExitStatus exitStatus);
    void URBDRCProcessError(QProcess::ProcessError error);
    void URBDRCRedFromStdError();
    void URBDRCReadStandardOutput();
    void URBDRCStarted();

private:
    friend class TestUSBManager;
    // The host of the bound 2020 application from its callback proxy; empty after a failure (reported).
    QString QuerySpecialHost();
    void ReleaseProcess();
    static QStringList TakeLines(QByteArray& pending, const QByteArray& chunk, bool flush);

    QProcess* process = nullptr;
    QString specialAppId;
    QString specialClusterId;
    QByteArray pendingOut;
    QByteArray pendingErr;
};
