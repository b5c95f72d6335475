#pragma once

#include <QObject>
#include <QString>

// USB redirection of kivdesk. The core calls these at start, shut-down, after a 2019 login and when
// a cloud application ends; the redirection itself (bridge daemon, whitelist, device binding) is
// the USB manager's own work and lives behind them.
class USBManager : public QObject
{
    Q_OBJECT
public:
    explicit USBManager(QObject* parent = nullptr);

    void Start();
    void OnDestory();
    void StartRemoteUSB();
    void OnAppClose(QString appid, QString clusterid);
};
