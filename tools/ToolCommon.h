#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// What the two developer tools hand to the RDP client script.
namespace ToolCommon {

inline constexpr char kRdpviewScript[] = "/opt/tarnix/kiv/rdpview.sh";
inline constexpr char kChannelProgram[] = "/opt/tarnix/kiv/chanbridge";

// The option tail after the connection values, as text (with its leading blank) and as arguments.
QString Tail();
QStringList TailArguments();

// Password of an account without one: the launcher's rule (marker + first 8 hex digits of
// MD5(user, Latin-1), upper case), so both produce the same password for the same user.
QString DerivedPassword(const QString& userName);

// DES-hex of a value with the connection-string key.
QString Encrypt(const QString& value);

// Moves a top-level window to the centre of the primary screen.
void CentreOnScreen(QWidget* window);

} // namespace ToolCommon
