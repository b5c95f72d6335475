// The connection-string cipher's outside side: hex text from a command line or settings file.
#include "CipherKeys.h"
#include "DesCipher.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const int len = static_cast<int>(size);
    // Exactly len / 2 bytes of room: the converter must never write more.
    std::vector<unsigned char> out(static_cast<size_t>(len / 2) + 1);
    const int got = DesCipher::StrToHex(out.data(), text, len);
    if (got != 0 && got != len / 2)
        __builtin_trap();

    const QByteArray input(text, len);
    des_decrypt(QString::fromLatin1(input), QString::fromLatin1(CipherKeys::kConnStrKey));
    // Second half as the key, which may be short or odd.
    const QString key = QString::fromUtf8(input.mid(len / 2));
    const QString plain = QString::fromUtf8(input.left(len / 2));
    des_decrypt(plain, key);
    const QString cipher = des_encrypt(plain, key);
    if (!cipher.isEmpty()) {
        // ASCII text without NUL comes back whole.
        bool ascii = true;
        for (const QChar c : plain)
            ascii = ascii && c.unicode() > 0 && c.unicode() < 0x80;
        if (ascii && des_decrypt(cipher, key) != plain)
            __builtin_trap();
    }
    return 0;
}
