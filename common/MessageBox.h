#pragma once

#include <QMessageBox>
#include <QString>

// The suite's user-facing error box: modal, without parent, titled with the OEM title,
// a single "Yes" button. Returns the button pressed.
//
// With the environment variable KIV_MSGBOX_ECHO set, the box is not shown: its title and text go to
// standard error as "KIV_MSGBOX<TAB>title<TAB>text" (line breaks as "\n") and "Yes" is returned, so
// a test can read the boxes of a program it started.
int ShowMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning,
                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
