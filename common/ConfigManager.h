#pragma once

#include <QObject>
#include <QString>

// API generation of the management platform, stored as "/VERSION/VER".
enum VERSION
{
    VERSION_2020 = 0,
    VERSION_2019 = 1
};

// The settings record; callers read and change the live values through ConfigManager::Config().
struct KIVConfig
{
    QString host;
    QString userName;
    QString password; // stored form: AES hex (2020) or MD5 hex (2019)
    bool putIco2Desktop = false;
    bool autoLogin = false;
    QString oemIcon;
    QString oemTitle;
    QString oemLoading;
    bool https = false;
    int version = 0;
    QString authorization;
    bool showLogo = false;
    unsigned int sleep = 0;
    QString remoteUSBHost;
    QString baseURL;    // derived: scheme + host
    QString configPath; // HOME + "/.config/kiv2020.config"
    QString homePath;   // HOME
};

// One INI settings file per desktop user, shared by kivdesk (reads and writes) and applaunch (reads).
class ConfigManager : public QObject
{
    Q_OBJECT
public:
    explicit ConfigManager(QObject* parent = nullptr);

    void Start();
    void ReadConfig();
    void SaveConfig();
    void OnDestroy();

    KIVConfig* Config() { return &m_config; }

    QString LoginURL2019() const;
    QString GetAppURL2019() const;
    QString LoginURL() const;
    QString GetAppURL() const;
    QString GetAppOptURL() const;
    QString GetIcoURL() const;

    QString GetIcon() const;
    QString GetLoading() const;

    void SetAuthorization(const QString& token);
    void SetRemoteUSBHost(const QString& host);
    void AutoLoginSet(int checkState);

    // Desktop autostart entry: copies "/usr/share/applications/TXKIV.desktop" into
    // HOME + "/.config/autostart/" (never overwriting) or removes it.
    void SetAutoStart(bool on);
    bool IsAutoStart() const;

    static const char* const kConfigFileName;

private:
    void DeriveBaseURL();

    KIVConfig m_config;
};
