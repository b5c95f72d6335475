#include "MessageBox.h"

int ShowMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, title, text, QMessageBox::Yes);
    return box.exec();
}
