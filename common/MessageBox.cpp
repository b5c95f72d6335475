#include "MessageBox.h"

#include <cstdio>

int ShowMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                   QMessageBox::StandardButton defaultButton)
{
    if (qEnvironmentVariableIsSet("KIV_MSGBOX_ECHO")) {
        QString line = QStringLiteral("KIV_MSGBOX\t") + title + QLatin1Char('\t') + text;
        line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        std::fflush(stderr);
        return QMessageBox::Yes;
    }
    QMessageBox box(icon, title, text, QMessageBox::Yes);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return box.exec();
}
