#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QSystemTrayIcon;

// The login window: brings the core up on construction and down on destruction. The full window
// with its settings and tray menu replaces this one; the core's interface stays the same.
class LoginWindow : public QWidget
{
    Q_OBJECT
public:
    explicit LoginWindow(QWidget* parent = nullptr);
    ~LoginWindow() override;

    static LoginWindow* _Ins;

    // Logs in with the stored credentials; hides the window on success, shows it on failure.
    bool ClientLogin();
    void ShowTray();
    void ShowWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void LoginClicked();

    QLineEdit* userEdit;
    QLineEdit* passwordEdit;
    QCheckBox* rememberBox;
    QSystemTrayIcon* tray = nullptr;
};
