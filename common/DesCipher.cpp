// Placeholder until the DES implementation lands.
#include "DesCipher.h"
QString des_encrypt(const QString&, const QString&)
{
    return {};
}
QString des_decrypt(const QString&, const QString&)
{
    return {};
}
namespace DesCipher {
void HexToStr(char* out, const unsigned char*, int)
{
    *out = 0;
}
int StrToHex(unsigned char*, const char*, int)
{
    return 0;
}
} // namespace DesCipher
