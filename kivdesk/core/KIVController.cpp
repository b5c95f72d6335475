#include "KIVController.h"

#include "NetManager.h"
#include "USBManager.h"
#include "UserManager.h"

ConfigManager KIVController::Conf;
UserManager* KIVController::User = nullptr;
NetManager* KIVController::Net = nullptr;
USBManager* KIVController::USB = nullptr;
QString KIVController::HOMEPATH;

void KIVController::InitControler()
{
    HOMEPATH = qEnvironmentVariable("HOME");
    User = new UserManager;
    Net = new NetManager;
    USB = new USBManager;
    Conf.Start();
    Net->Start();
    User->Start();
    USB->Start();
}

void KIVController::OnDestroy()
{
    if (USB)
        USB->OnDestory();
    if (User)
        User->OnDestory();
    if (Net)
        Net->OnDestory();
    Conf.OnDestroy();
}
