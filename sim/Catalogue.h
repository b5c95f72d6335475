#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// The simulated platform's data: users, applications and injected faults, read from one JSON file.
namespace kivsim {

// Endpoints a fault can be attached to.
inline const QStringList& FaultEndpoints()
{
    static const QStringList names = {QStringLiteral("login"), QStringLiteral("list"), QStringLiteral("appOptions"),
                                      QStringLiteral("icon"), QStringLiteral("callback")};
    return names;
}

// One injected fault. Unset members leave the normal answer alone; later layers (application over user over
// catalogue) override the members they set.
struct Fault
{
    int delayMs = -1;     // wait before answering
    int status = 0;       // HTTP status instead of the normal one
    bool hasBody = false; // raw body instead of the normal one
    QByteArray body;
    int gbk = -1;       // 1: text (or the encrypted plain text) in GBK
    int malformed = -1; // 1: JSON (or the encrypted plain text) cut short
    int truncate = -1;  // answer cut to this many bytes
    QString compress;   // "gzip", "deflate" or "deflate-raw" when the request accepts it; "none"
    bool compressAlways = false;

    void MergeFrom(const Fault& over);
    QJsonObject ToJson() const;
};

struct CallbackProxy
{
    bool enabled = false;
    QString secret;
    QString hostIp;
    QString url; // absolute URL given to clients instead of the built-in proxy
};

struct App
{
    QString id;
    QString clusterId;
    QString clusterName;
    QString name;
    QString alias;
    QString classId;
    QString appPath;
    QString runParams;
    QJsonArray openFiles;
    QString icon;       // path below "/static", starting with "/"
    QByteArray iconPng; // image bytes served at the icon path
    qint64 primaryKey = 0;
    bool in2019 = true;
    bool in2020 = true;
    QJsonObject connection;
    QString selfName;
    QString waterMark; // JSON text
    CallbackProxy callback;
    QMap<QString, Fault> faults;
};

struct User
{
    QString name;
    QString password;
    QString token;    // fixed token (optional)
    QString message;  // 2019 login message on success
    QStringList apps; // application ids; empty: all
    QMap<QString, Fault> faults;

    bool MaySee(const App& app) const { return apps.isEmpty() || apps.contains(app.id); }
};

class Catalogue
{
public:
    // Reads and checks the file; on failure *error names the file, the place and the fault.
    bool Load(const QString& path, QString* error);
    bool LoadJson(const QByteArray& json, const QString& baseDir, QString* error);

    const QList<User>& Users() const { return m_users; }
    const QList<App>& Apps() const { return m_apps; }
    const User* FindUser(const QString& name) const;
    const App* FindApp(const QString& id, const QString& clusterId) const;
    // Icon bytes by path below "/static" ("" when unknown).
    QByteArray Icon(const QString& path) const { return m_icons.value(path); }
    // The fault for an endpoint: catalogue, then user, then application layer.
    Fault FaultFor(const QString& endpoint, const User* user, const App* app) const;

private:
    QList<User> m_users;
    QList<App> m_apps;
    QMap<QString, Fault> m_faults;
    QMap<QString, QByteArray> m_icons;
};

// A generated PNG icon (a coloured tile) for applications without an icon file.
QByteArray GenerateIcon(const QString& seed, const QString& colour);

} // namespace kivsim
