#include "MainWindow.h"
#include "ToolCommon.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    ToolCommon::CentreOnScreen(&window);
    return app.exec();
}
