#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

// AES (FIPS 197) with the ECB, CBC, CFB-128 and OFB modes and three padding rules.
// The key must be exactly 16, 24 or 32 bytes for AES-128, -192 or -256: encode, decode and
// expandKey return an empty byte string for a key of any other length.
class QAESEncryption : public QObject
{
    Q_OBJECT
public:
    enum Aes
    {
        AES_128 = 0,
        AES_192 = 1,
        AES_256 = 2
    };
    enum Mode
    {
        ECB = 0,
        CBC = 1,
        CFB = 2,
        OFB = 3
    };
    enum Padding
    {
        ZERO = 0,
        PKCS7 = 1,
        ISO = 2
    };

    QAESEncryption(Aes level, Mode mode, Padding padding = ISO);

    // Cipher bytes with the padding applied; empty when CBC/CFB/OFB get an IV that is not 16 bytes.
    QByteArray encode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv = QByteArray());
    // Plain bytes with the padding still attached.
    QByteArray decode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv = QByteArray());
    QByteArray removePadding(const QByteArray& rawText);
    QByteArray expandKey(const QByteArray& key);

    static QByteArray Crypt(Aes level, Mode mode, const QByteArray& rawText, const QByteArray& key,
                            const QByteArray& iv = QByteArray(), Padding padding = ISO);
    static QByteArray Decrypt(Aes level, Mode mode, const QByteArray& rawText, const QByteArray& key,
                              const QByteArray& iv = QByteArray(), Padding padding = ISO);
    static QByteArray ExpandKey(Aes level, Mode mode, const QByteArray& key);
    static QByteArray RemovePadding(const QByteArray& rawText, Padding padding);

    // Lowercase hex of the AES-128/CBC ciphertext of the text's UTF-8 bytes.
    static QString AESEncode(const QString& text, const QByteArray& key, const QByteArray& iv, Padding padding);
    // Hex text to AES-128/CBC/ISO plain bytes, cut after the last '}' (empty when there is none).
    // Pairs that are not hex count as zero bytes; fewer than two characters give an empty result.
    static QByteArray AESDecode(const QString& hexText, const QByteArray& key, const QByteArray& iv);

private:
    // Whether a mode that needs an IV got one of exactly one block.
    bool ivUsable(const QByteArray& iv) const;
    QByteArray process(const QByteArray& input, const QByteArray& key, const QByteArray& iv, bool encrypting);
    QByteArray getPadding(int currentSize, int alignment) const;

    // Round keys as column words (row 0 in the top byte), and their order for the inverse cipher.
    void roundKeys(const QByteArray& expandedKey, uint32_t* rk) const;
    void decryptionKeys(const uint32_t* rk, uint32_t* drk) const;
    // One block in place; a round's SubBytes, ShiftRows and MixColumns are merged into table lookups.
    void cipher(const uint32_t* rk, uint8_t* block) const;
    void invCipher(const uint32_t* drk, uint8_t* block) const;
    static void byteXor(uint8_t* out, const uint8_t* a, const uint8_t* b, int len);

    int m_nb = 4;
    int m_blocklen = 16;
    int m_level;
    int m_mode;
    int m_padding;
    int m_nk;
    int m_keyLen;
    int m_nr;
    int m_expandedKey; // informational; expandKey yields 16 * (m_nr + 1) bytes
};
