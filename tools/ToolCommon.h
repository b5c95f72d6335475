#pragma once

#include "RdpClient.h"

#include <QString>
#include <QStringList>

class QObject;
class QProcess;
class QWidget;

// What the two developer tools hand to the RDP client script beyond the launcher's options.
namespace ToolCommon {

// The option tail after the connection values ("/usb:0xFFFFFFFF", then the launcher's tail), as text
// (with its leading blank) and as arguments.
QString Tail();
QStringList TailArguments();

// Starts the RDP client script with these arguments; its output and start errors go to the log.
QProcess* StartClient(QObject* parent, const QStringList& arguments);

// Moves a top-level window to the centre of the primary screen.
void CentreOnScreen(QWidget* window);

} // namespace ToolCommon
