// Placeholder until the AES implementation lands.
#include "QAESEncryption.h"
QAESEncryption::QAESEncryption(Aes level, Mode mode, Padding padding)
    : m_level(level), m_mode(mode), m_padding(padding), m_nk(4), m_keyLen(16), m_nr(10), m_expandedKey(176)
{
}
QByteArray QAESEncryption::encode(const QByteArray&, const QByteArray&, const QByteArray&)
{
    return {};
}
QByteArray QAESEncryption::decode(const QByteArray&, const QByteArray&, const QByteArray&)
{
    return {};
}
QByteArray QAESEncryption::removePadding(const QByteArray& t)
{
    return t;
}
QByteArray QAESEncryption::expandKey(const QByteArray&)
{
    return {};
}
QByteArray QAESEncryption::Crypt(Aes, Mode, const QByteArray&, const QByteArray&, const QByteArray&, Padding)
{
    return {};
}
QByteArray QAESEncryption::Decrypt(Aes, Mode, const QByteArray&, const QByteArray&, const QByteArray&, Padding)
{
    return {};
}
QByteArray QAESEncryption::ExpandKey(Aes, Mode, const QByteArray&)
{
    return {};
}
QByteArray QAESEncryption::RemovePadding(const QByteArray& t, Padding)
{
    return t;
}
QString QAESEncryption::AESEncode(const QString&, const QByteArray&, const QByteArray&, Padding)
{
    return {};
}
QByteArray QAESEncryption::AESDecode(const QString&, const QByteArray&, const QByteArray&)
{
    return {};
}
