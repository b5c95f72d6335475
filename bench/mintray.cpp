// Baseline of the tray start-up benchmark: the least a Qt tray client does (an application, an icon
// with a one-entry menu in the system tray), nothing else.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none"); // as kivdesk does
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkCyan);
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("退出")), &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.setToolTip(QStringLiteral("mintray"));
    tray.show();
    return app.exec();
}
