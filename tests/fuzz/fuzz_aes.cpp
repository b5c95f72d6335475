// The server answers' AES layer: hex text to plain bytes, and raw decryption with every mode and
// padding rule (the key length picks the level; a wrong one must give an empty result).
#include "CipherKeys.h"
#include "QAESEncryption.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The IV of the options answer is its key.
    QAESEncryption::AESDecode(QString::fromLatin1(input), QByteArray(CipherKeys::kOptionsKey),
                              QByteArray(CipherKeys::kOptionsKey));
    QAESEncryption::AESDecode(QString::fromUtf8(input), QByteArray(CipherKeys::k2019Key),
                              QByteArray(CipherKeys::k2019IV));
    if (size < 2)
        return 0;
    // First byte: level, mode and padding; second: key length; then key, IV and text.
    const auto level = static_cast<QAESEncryption::Aes>(data[0] % 3);
    const auto mode = static_cast<QAESEncryption::Mode>((data[0] >> 2) % 4);
    const auto padding = static_cast<QAESEncryption::Padding>((data[0] >> 4) % 3);
    const int keyLen = data[1] % 40;
    const QByteArray rest = input.mid(2);
    const QByteArray key = rest.left(keyLen);
    const QByteArray iv = rest.mid(keyLen, 16);
    const QByteArray text = rest.mid(keyLen + 16);
    const QByteArray plain = QAESEncryption::Decrypt(level, mode, text, key, iv, padding);
    QAESEncryption::RemovePadding(plain, padding);
    QAESEncryption::RemovePadding(text, padding);
    const QByteArray back = QAESEncryption::Crypt(level, mode, text, key, iv, padding);
    if (!back.isEmpty()) {
        // Whatever went in must come out again.
        const QByteArray again = QAESEncryption::Decrypt(level, mode, back, key, iv, padding);
        if (QAESEncryption::RemovePadding(again, padding) != text && padding == QAESEncryption::PKCS7)
            __builtin_trap();
    }
    return 0;
}
