#include "LogHandler.h"
#include "MainWindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // One launcher runs per open application and draws no OpenGL: keep Qt's X11 back end from
    // loading the software GL stack, unless the user chose otherwise.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    InstallLogHandler("applaunch-");
    // Before the window: message boxes shown while it is built must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    MainWindow window(QCoreApplication::arguments().mid(1));
    QObject::connect(
        &window, &MainWindow::quitRequested, &app, [](int code) { QCoreApplication::exit(code); },
        Qt::QueuedConnection);
    // The decision may already have been made while the window was built (no argument, failed request).
    if (window.IsQuitting()) {
        return window.ExitCode();
    }
    return app.exec();
}
