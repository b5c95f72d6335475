#include "ConfigManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtDebug>

#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const ConfigManager::kConfigFileName = "/.config/kiv2020.config";

namespace {
const QString kAutostartSource = QStringLiteral("/usr/share/applications/TXKIV.desktop");
const QString kAutostartName = QStringLiteral("kivstart.desktop");

QString AutostartDir(const QString& home)
{
    return home + QStringLiteral("/.config/autostart/");
}
} // namespace

ConfigManager::ConfigManager(QObject* parent) : QObject(parent) {}

void ConfigManager::Start()
{
    m_config.homePath = qEnvironmentVariable("HOME");
    m_config.configPath = m_config.homePath + QLatin1String(kConfigFileName);
    ReadConfig();
}

void ConfigManager::DeriveBaseURL()
{
    m_config.baseURL = (m_config.https ? QStringLiteral("https://") : QStringLiteral("http://")) + m_config.host;
}

void ConfigManager::ReadConfig()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    QSettings s(m_config.configPath, QSettings::IniFormat);
    s.setIniCodec("UTF8");
    KIVConfig& c = m_config;
    c.host = s.value(QStringLiteral("/URL/KIVHOST")).toString();
    c.userName = s.value(QStringLiteral("/URL/USERNAME")).toString();
    c.password = s.value(QStringLiteral("/URL/PASSWORD")).toString();
    c.putIco2Desktop = s.value(QStringLiteral("/URL/PUTICO2DESKTOP"), true).toBool();
    c.autoLogin = s.value(QStringLiteral("/URL/AUTOLOGIN"), false).toBool();
    c.remoteUSBHost = s.value(QStringLiteral("/REMOTEUSB/HOST")).toString();
    c.https = s.value(QStringLiteral("/URL/HTTPS"), false).toBool();
    c.version = s.value(QStringLiteral("/VERSION/VER"), 0).toInt();
    c.oemIcon = s.value(QStringLiteral("/OEM/ICON"), appDir + QStringLiteral("/oem.png")).toString();
    c.oemTitle = s.value(QStringLiteral("/OEM/TITLE"), QStringLiteral("Ruvex云应用")).toString();
    c.oemLoading = s.value(QStringLiteral("/OEM/LOADING"), appDir + QStringLiteral("/loading.gif")).toString();
    c.authorization = s.value(QStringLiteral("/URL/AUTHORIZATION")).toString();
    c.showLogo = s.value(QStringLiteral("/OEM/SHOWLOGO"), true).toBool();
    c.sleep = s.value(QStringLiteral("/OEM/SLEEP"), 5).toUInt();
    DeriveBaseURL();
}

void ConfigManager::SaveConfig()
{
    DeriveBaseURL();
    const QByteArray path = QFile::encodeName(m_config.configPath);
    if (!QFile::exists(m_config.configPath)) {
        // Create it owner-only before the first write, so the secrets are never readable by others.
        QDir().mkpath(QFileInfo(m_config.configPath).absolutePath());
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0)
            ::close(fd);
    }
    {
        QSettings s(m_config.configPath, QSettings::IniFormat);
        s.setIniCodec("UTF8");
        const KIVConfig& c = m_config;
        s.setValue(QStringLiteral("/URL/KIVHOST"), c.host);
        s.setValue(QStringLiteral("/URL/USERNAME"), c.userName);
        s.setValue(QStringLiteral("/URL/PASSWORD"), c.password);
        s.setValue(QStringLiteral("/URL/AUTHORIZATION"), c.authorization);
        s.setValue(QStringLiteral("/URL/PUTICO2DESKTOP"), c.putIco2Desktop);
        s.setValue(QStringLiteral("/URL/AUTOLOGIN"), c.autoLogin);
        s.setValue(QStringLiteral("/REMOTEUSB/HOST"), c.remoteUSBHost);
        s.setValue(QStringLiteral("/OEM/TITLE"), c.oemTitle);
        s.setValue(QStringLiteral("/OEM/ICON"), c.oemIcon);
        s.setValue(QStringLiteral("/OEM/LOADING"), c.oemLoading);
        s.setValue(QStringLiteral("/OEM/SLEEP"), c.sleep);
        s.setValue(QStringLiteral("/URL/HTTPS"), c.https);
        s.setValue(QStringLiteral("/VERSION/VER"), c.version);
        s.setValue(QStringLiteral("/OEM/SHOWLOGO"), c.showLogo);
    }
    // The file holds the access token and the reversible password form: owner only.
    ::chmod(path.constData(), S_IRUSR | S_IWUSR);
}

void ConfigManager::OnDestroy()
{
    SaveConfig();
}

QString ConfigManager::LoginURL2019() const
{
    return m_config.baseURL + QStringLiteral("/Share/userLogin");
}
QString ConfigManager::GetAppURL2019() const
{
    return m_config.baseURL + QStringLiteral("/Share/getAppList");
}
QString ConfigManager::LoginURL() const
{
    return m_config.baseURL + QStringLiteral("/c-api/user-login-pwd");
}
QString ConfigManager::GetAppURL() const
{
    return m_config.baseURL + QStringLiteral("/c-api/app");
}
QString ConfigManager::GetAppOptURL() const
{
    return m_config.baseURL + QStringLiteral("/c-api/app-options/");
}
QString ConfigManager::GetIcoURL() const
{
    return m_config.baseURL + QStringLiteral("/static");
}

QString ConfigManager::GetIcon() const
{
    if (QFile::exists(m_config.oemIcon))
        return m_config.oemIcon;
    return QStringLiteral(":Resources/images/logo_2.png");
}

QString ConfigManager::GetLoading() const
{
    const QString oem = QStringLiteral("/opt/tarnix/kiv/oem.gif");
    if (QFile::exists(oem))
        return oem;
    return QStringLiteral(":Resources/images/loading-1.gif");
}

void ConfigManager::SetAuthorization(const QString& token)
{
    m_config.authorization = token;
    SaveConfig();
}

void ConfigManager::SetRemoteUSBHost(const QString& host)
{
    m_config.remoteUSBHost = host;
    SaveConfig();
}

void ConfigManager::AutoLoginSet(int checkState)
{
    m_config.autoLogin = (checkState == Qt::Checked);
    SaveConfig();
}

void ConfigManager::SetAutoStart(bool on)
{
    const QString dir = AutostartDir(m_config.homePath);
    QDir().mkdir(dir);
    const QString target = dir + kAutostartName;
    if (on) {
        QFile::copy(kAutostartSource, target); // never overwrites an existing entry
        qDebug("生成自动启动：%s", qUtf8Printable(target));
    } else {
        QFile::remove(target);
        qDebug("移除自动启动：%s", qUtf8Printable(target));
    }
}

bool ConfigManager::IsAutoStart() const
{
    return QFile::exists(AutostartDir(m_config.homePath) + kAutostartName);
}
