#include "LoginWindow.h"

#include "KIVController.h"
#include "MessageBox.h"
#include "UserManager.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

LoginWindow* LoginWindow::_Ins = nullptr;

LoginWindow::LoginWindow(QWidget* parent) : QWidget(parent)
{
    _Ins = this;
    KIVController::InitControler();

    setFixedSize(420, 260);
    setWindowTitle(KIVController::Config()->oemTitle);
    setWindowIcon(QIcon(KIVController::ConfigMgr().GetIcon()));

    userEdit = new QLineEdit(KIVController::Config()->userName, this);
    passwordEdit = new QLineEdit(this);
    passwordEdit->setEchoMode(QLineEdit::Password);
    rememberBox = new QCheckBox(this);
    rememberBox->setChecked(KIVController::Config()->autoLogin);
    auto* loginButton = new QPushButton(QStringLiteral("登录"), this);
    auto* layout = new QFormLayout(this);
    layout->addRow(QStringLiteral("用户名"), userEdit);
    layout->addRow(QStringLiteral("密码"), passwordEdit);
    layout->addRow(QStringLiteral("自动登录"), rememberBox);
    layout->addRow(loginButton);
    connect(loginButton, &QPushButton::clicked, this, &LoginWindow::LoginClicked);
    connect(passwordEdit, &QLineEdit::returnPressed, this, &LoginWindow::LoginClicked);

    UserManager* user = KIVController::User;
    connect(user, &UserManager::loginWindowShowRequested, this, &LoginWindow::ShowWindow);
    connect(user, &UserManager::loginWindowHideRequested, this, &QWidget::hide);
}

LoginWindow::~LoginWindow()
{
    KIVController::OnDestroy();
    _Ins = nullptr;
}

bool LoginWindow::ClientLogin()
{
    const bool ok = KIVController::User->ClientLogin();
    if (ok)
        hide();
    else
        ShowWindow();
    return ok;
}

void LoginWindow::LoginClicked()
{
    UserManager* user = KIVController::User;
    if (user->GetState() == USER_LOGGING_IN) {
        ShowMessageBox(KIVController::Config()->oemTitle, QStringLiteral("请不要重复登录"), QMessageBox::Information);
        return;
    }
    if (user->ClientLogin(userEdit->text(), passwordEdit->text(), rememberBox->isChecked()))
        hide();
}

void LoginWindow::ShowWindow()
{
    if (KIVController::User->GetState() == USER_LOGIN)
        return;
    showNormal();
    raise();
    activateWindow();
}

void LoginWindow::ShowTray()
{
    if (tray)
        return;
    tray = new QSystemTrayIcon(QIcon(KIVController::ConfigMgr().GetIcon()), this);
    tray->setToolTip(KIVController::Config()->oemTitle);
    auto* menu = new QMenu(this);
    QAction* show = menu->addAction(QStringLiteral("显示登录窗口"));
    connect(show, &QAction::triggered, this, &LoginWindow::ShowWindow);
    QAction* quit = menu->addAction(QStringLiteral("退出系统"));
    connect(quit, &QAction::triggered, this, [] {
        KIVController::User->CloseAppMenu();
        QApplication::quit();
    });
    tray->setContextMenu(menu);
    tray->show();
}

void LoginWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides: the client lives on in the tray until "退出系统".
    event->ignore();
    hide();
}
