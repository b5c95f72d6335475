#pragma once

#include "ConfigManager.h"

#include <QString>

class NetManager;
class UserManager;
class USBManager;

// Owns the four core objects of kivdesk for the life of the process; static members only.
class KIVController
{
public:
    KIVController() = delete;

    static ConfigManager Conf;
    static UserManager* User;
    static NetManager* Net;
    static USBManager* USB;
    static QString HOMEPATH;

    // Brings the core up: settings, IPC ports (a second instance ends here), session, USB.
    static void InitControler();
    // Takes it down in reverse order and writes the settings back.
    static void OnDestroy();

    static KIVConfig* Config() { return Conf.Config(); }
    static ConfigManager& ConfigMgr() { return Conf; }
};
