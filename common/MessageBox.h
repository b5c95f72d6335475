#pragma once

#include <QMessageBox>
#include <QString>

// The suite's user-facing error box: modal, without parent, titled with the OEM title,
// a single "Yes" button. Returns the button pressed.
int ShowMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning);
