#pragma once

// Helpers of the USB redirection tests: the stand-ins' folder, their recorded calls, and a driver for
// the modal USB setup dialog.

#include "iKeyUSBSetupDlg.h"

#include "TestEnv.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace UsbTest {

// Where the stand-ins read their answers and record their calls (one folder per test function).
inline QString StandinDir()
{
    return qEnvironmentVariable("KIVTEST_STANDIN");
}

inline void NewStandinDir(const QString& name)
{
    const QString dir = TestEnv::Work() + QStringLiteral("/standin-") + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    qputenv("KIVTEST_STANDIN", QFile::encodeName(dir));
}

using TestEnv::ReadFile;
using TestEnv::WriteFile;

// Answer of a stand-in: standard output, optional standard error and exit code.
inline void SetAnswer(const QString& tool, const QByteArray& out, const QByteArray& err = {}, int rc = 0)
{
    WriteFile(StandinDir() + "/" + tool + ".out", out);
    WriteFile(StandinDir() + "/" + tool + ".err", err);
    WriteFile(StandinDir() + "/" + tool + ".rc", QByteArray::number(rc));
}

// Argument lists of every recorded call of tool, in call order.
inline QList<QStringList> Calls(const QString& tool)
{
    QList<QStringList> calls;
    for (int i = 1;; ++i) {
        const QString path = QStringLiteral("%1/%2-%3.args").arg(StandinDir(), tool).arg(i);
        if (!QFile::exists(path))
            break;
        QList<QByteArray> parts = ReadFile(path).split('\0');
        parts.removeLast(); // after the last NUL
        QStringList args;
        for (const QByteArray& a : parts)
            args << QString::fromUtf8(a);
        calls << args;
    }
    return calls;
}

// Runs action on the setup dialog once it is shown (inside its exec()).
inline void WhenDialogShown(std::function<void(iKeyUSBSetupDlg*)> action)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<iKeyUSBSetupDlg*>(w);
            if (dialog && dialog->isVisible()) {
                timer->stop();
                timer->deleteLater();
                action(dialog);
                return;
            }
        }
    });
    timer->start();
}

} // namespace UsbTest
