#include "LogHandler.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTextStream>

#include <atomic>

namespace {
std::atomic<const char*> g_prefix{"KIVClient-"};

QString LogDir()
{
    return qEnvironmentVariable("HOME") + QStringLiteral("/kivlog/");
}
} // namespace

QString LogFilePath()
{
    return LogDir() + QLatin1String(g_prefix.load()) + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
           QStringLiteral(".log");
}

void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(context)
    static QMutex mutex;

    const QString dir = LogDir();
    QDir d(dir);
    if (!d.exists())
        d.mkdir(dir);
    const QString path = LogFilePath();

    QMutexLocker lock(&mutex);
    const QString line = QStringLiteral("[") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) +
                         QStringLiteral("] ") + message;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream out(&file);
    out << line << "\r\n";
    out.flush();
    file.close();
}

void InstallLogHandler(const char* prefix)
{
    g_prefix = prefix;
    qInstallMessageHandler(outputMessage);
}
