#pragma once

#include <QString>

// The RDP client's connection-string cipher: single DES in CBC mode with a zero IV,
// final block completed with zero bytes, ciphertext as uppercase hex. Texts of any length.

// Uppercase hex ciphertext; "" when the key is shorter than 8 bytes.
QString des_encrypt(const QString& text, const QString& key);
// Plain text up to the first NUL; "" when the key is shorter than 8 bytes or the hex is malformed.
QString des_decrypt(const QString& hexText, const QString& key);

namespace DesCipher {
// Writes 2 * count uppercase hex characters and a NUL into out (room for 2 * count + 1 bytes).
void HexToStr(char* out, const unsigned char* bytes, int count);
// Converts hex text into bytes (room for len / 2 bytes); returns len / 2, or 0 on odd length or a non-hex digit.
int StrToHex(unsigned char* out, const char* hex, int len);
} // namespace DesCipher
