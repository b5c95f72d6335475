#include "ToolCommon.h"

#include "CipherKeys.h"
#include "DesCipher.h"

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace ToolCommon {

namespace {
// Same marker as the launcher uses for masked passwords; the account on the server side is made with it.
constexpr char kDerivedPasswordMarker[] = "Tx:";
constexpr char kTail[] = " /usb:0xFFFFFFFF /cert-ignore /video /microphone:sys:alsa /sound:sys:alsa +gfx-progressive "
                         "+gfx-small-cache +gfx-thin-client +auto-reconnect +home-drive +clipboard";
} // namespace

QString Tail()
{
    return QString::fromLatin1(kTail);
}

QStringList TailArguments()
{
    return Tail().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString DerivedPassword(const QString& userName)
{
    const QByteArray digest = QCryptographicHash::hash(userName.toLatin1(), QCryptographicHash::Md5).toHex();
    return QLatin1String(kDerivedPasswordMarker) + QString::fromLatin1(digest.left(8)).toUpper();
}

QString Encrypt(const QString& value)
{
    return des_encrypt(value, QString::fromLatin1(CipherKeys::kConnStrKey));
}

void CentreOnScreen(QWidget* window)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace ToolCommon
