#pragma once

#include <QString>
#include <QtGlobal>

// The Qt message handler of kivdesk and applaunch: every message goes, whole, into
// HOME + "/kivlog/" + prefix + "yyyyMMdd" + ".log".
void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Sets the program's file name prefix ("KIVClient-" or "applaunch-") and installs outputMessage.
void InstallLogHandler(const char* prefix);

// The file the next message would go to (for tests and diagnostics).
QString LogFilePath();
