#include "FuzzSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

namespace {
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
} // namespace

namespace FuzzSupport {

void InitQt()
{
    if (QCoreApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit Qt's thread storage is gone before a static would be torn down.
    static QApplication* app = new QApplication(argc, argv);
    Q_UNUSED(app)
    qInstallMessageHandler(Quiet);
}

void Drain()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void Split(const QByteArray& input, QByteArray* first, QByteArray* second)
{
    const int cut = input.indexOf('\xff');
    *first = cut < 0 ? input : input.left(cut);
    *second = cut < 0 ? QByteArray() : input.mid(cut + 1);
}

} // namespace FuzzSupport
