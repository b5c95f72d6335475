#include "USBManager.h"

USBManager::USBManager(QObject* parent) : QObject(parent) {}

void USBManager::Start() {}

void USBManager::OnDestory() {}

void USBManager::StartRemoteUSB() {}

void USBManager::OnAppClose(QString appid, QString clusterid)
{
    Q_UNUSED(appid)
    Q_UNUSED(clusterid)
}
