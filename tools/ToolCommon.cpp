#include "ToolCommon.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace ToolCommon {

QString Tail()
{
    return QLatin1Char(' ') + TailArguments().join(QLatin1Char(' '));
}

QStringList TailArguments()
{
    return QStringList{QStringLiteral("/usb:0xFFFFFFFF")} + RdpClient::TailArguments();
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
