#include "DesCipher.h"

#include "kiv_hex.h"

#include <QByteArray>

#include <cstring>

// The connection-string format is fixed to single DES; OpenSSL 3 keeps the low-level DES functions
// (they need no provider) but marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

namespace {

constexpr int kDesBlock = 8;

// CBC with a zero IV over whole blocks; data.size() must be a multiple of the block length.
QByteArray desCbc(const QByteArray& data, const QByteArray& key, bool encrypting)
{
    DES_cblock keyBlock;
    std::memcpy(keyBlock, key.constData(), kDesBlock);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&keyBlock, &schedule);
    DES_cblock iv = {0};
    QByteArray out(data.size(), '\0');
    DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(data.constData()),
                     reinterpret_cast<unsigned char*>(out.data()), data.size(), &schedule, &iv,
                     encrypting ? DES_ENCRYPT : DES_DECRYPT);
    return out;
}

// Completes a final partial block with zero bytes.
QByteArray zeroPadded(QByteArray data)
{
    const int rest = data.size() % kDesBlock;
    if (rest)
        data.append(QByteArray(kDesBlock - rest, '\0'));
    return data;
}

} // namespace

QString des_encrypt(const QString& text, const QString& key)
{
    QByteArray plain = text.toLocal8Bit();
    const int nul = plain.indexOf('\0');
    if (nul >= 0)
        plain.truncate(nul);
    const QByteArray keyBytes = key.toLatin1();
    if (keyBytes.size() < kDesBlock)
        return QString();
    if (plain.isEmpty())
        return QString();

    const QByteArray cipher = desCbc(zeroPadded(plain), keyBytes, true);
    QByteArray hex(cipher.size() * 2 + 1, '\0');
    DesCipher::HexToStr(hex.data(), reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size());
    hex.chop(1);
    return QString::fromLatin1(hex);
}

QString des_decrypt(const QString& hexText, const QString& key)
{
    const QByteArray hex = hexText.toLatin1();
    const QByteArray keyBytes = key.toLatin1();
    if (keyBytes.size() < kDesBlock)
        return QString();

    QByteArray cipher(hex.size() / 2, '\0');
    const int count = DesCipher::StrToHex(reinterpret_cast<unsigned char*>(cipher.data()), hex.constData(), hex.size());
    if (count <= 0)
        return QString();
    cipher.truncate(count);

    // A cut-off last block is deciphered from zero-completed input; the result is garbage but stays in bounds.
    QByteArray plain = desCbc(zeroPadded(cipher), keyBytes, false);
    plain.truncate(count);
    const int nul = plain.indexOf('\0');
    if (nul >= 0)
        plain.truncate(nul);
    return QString::fromLocal8Bit(plain);
}

namespace DesCipher {

void HexToStr(char* out, const unsigned char* bytes, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * (count > 0 ? count : 0)] = '\0';
}

int StrToHex(unsigned char* out, const char* hex, int len)
{
    if (len <= 0 || len % 2 != 0)
        return 0;
    for (int i = 0; i < len; i += 2) {
        const int hi = KivHexDigit(hex[i]);
        const int lo = KivHexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return len / 2;
}

} // namespace DesCipher
