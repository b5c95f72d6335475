#include "ToolCommon.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QtDebug>

namespace ToolCommon {

QString Tail()
{
    return QLatin1Char(' ') + TailArguments().join(QLatin1Char(' '));
}

QStringList TailArguments()
{
    return QStringList{QStringLiteral("/usb:0xFFFFFFFF")} + RdpClient::TailArguments();
}

QProcess* StartClient(QObject* parent, const QStringList& arguments)
{
    auto* process = new QProcess(parent);
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process] {
        const QList<QByteArray> lines = process->readAllStandardOutput().split('\n');
        for (const QByteArray& line : lines) {
            if (!line.isEmpty())
                qDebug("Output: %s", line.constData());
        }
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        qWarning() << "rdpview error" << error << process->errorString();
    });
    process->start(QLatin1String(RdpClient::kProgram), arguments);
    return process;
}

void CentreOnScreen(QWidget* window)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace ToolCommon
