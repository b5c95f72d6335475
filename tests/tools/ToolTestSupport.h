#pragma once

#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

#include <sys/mount.h>

// A recording RDP client script at "/opt/tarnix/kiv/rdpview.sh": a private folder is mounted over the
// install folder (inside the test's own mount namespace), holding a script that writes each call's
// arguments, NUL-terminated, to $KIVTEST_WORK/rdpview/args-<n>.
class RdpviewRecorder
{
public:
    bool Install()
    {
        const QString dir = TestEnv::Work() + QStringLiteral("/opt-kiv");
        QDir().mkpath(dir);
        const QString script = TestEnv::WriteScript(dir + QStringLiteral("/rdpview.sh"), QStringLiteral(R"(
d="$KIVTEST_WORK/rdpview"; mkdir -p "$d"
n=1; while ! mkdir "$d/.$n" 2>/dev/null; do n=$((n+1)); done
printf '%s\0' "$@" >"$d/args-$n.tmp" && mv "$d/args-$n.tmp" "$d/args-$n"
echo "recorded call $n"
)"));
        if (script.isEmpty())
            return false;
        return ::mount(QFile::encodeName(dir).constData(), "/opt/tarnix/kiv", nullptr, MS_BIND, nullptr) == 0;
    }

    static QString RecordPath(int n) { return TestEnv::Work() + QStringLiteral("/rdpview/args-%1").arg(n); }
    static bool Exists(int n) { return QFile::exists(RecordPath(n)); }
    static int Count() { return QDir(TestEnv::Work() + QStringLiteral("/rdpview")).entryList({"args-*"}).size(); }

    static QStringList Args(int n)
    {
        QFile f(RecordPath(n));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> parts = f.readAll().split('\0');
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast(); // after the last terminator
        QStringList args;
        for (const QByteArray& p : parts)
            args << QString::fromUtf8(p);
        return args;
    }
};

// The value of the option "name" (e.g. "/u:") in an argument list, or a null string.
inline QString OptionValue(const QStringList& args, const QString& name)
{
    for (const QString& a : args) {
        if (a.startsWith(name))
            return a.mid(name.size());
    }
    return QString();
}

inline const QStringList& ExpectedTail()
{
    static const QStringList tail{"/usb:0xFFFFFFFF", "/cert-ignore",     "/video",           "/microphone:sys:alsa",
                                  "/sound:sys:alsa", "+gfx-progressive", "+gfx-small-cache", "+gfx-thin-client",
                                  "+auto-reconnect", "+home-drive",      "+clipboard"};
    return tail;
}
