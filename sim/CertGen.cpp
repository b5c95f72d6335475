/*
 * Creates a fresh EC P-256 key and a self-signed X.509 v3 certificate for a list of host names and
 * IP addresses, then returns both as PEM. The certificate is marked as a CA with keyCertSign, so
 * it can act as its own trust anchor. Three local helpers support GenerateSelfSigned: one turns
 * the OpenSSL error queue into a message, one adds a config-style extension, and one serialises an
 * object through a memory BIO. Each failing step stops generation and writes a message into
 * *error.
 */
#include "CertGen.h"

#include <QHostAddress>

#include <functional>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kivsim {

namespace {

// Takes the earliest queued OpenSSL error, which also removes it from the queue, and formats it as
// "<step> failed: <text>". Long texts are cut to fit the 256-byte buffer.
QString OpenSslError(const char* step)
{
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(step), QLatin1String(buf));
}

// Subject and issuer are both the certificate itself. The "hash" subject key identifier reads the
// certificate's public key, so the key must already be set when this runs.
bool AddExtension(X509* cert, int nid, const QByteArray& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    // X509_add_ext stores its own copy of the extension, so freeing ext here leaves the
    // certificate intact.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The callback writes into a memory BIO, and an empty result means it failed. The BIO owns the
// bytes, so they are copied into the QByteArray before the BIO is freed.
QByteArray ToPem(const std::function<int(BIO*)>& write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1)
        return QByteArray();
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(len));
}

} // namespace

bool GenerateSelfSigned(const QStringList& names, Certificate* out, QString* error)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) {
        *error = OpenSslError("EC key generation");
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) {
        *error = OpenSslError("X509_new");
        return false;
    }
    // Version field value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        *error = OpenSslError("RAND_bytes");
        return false;
    }
    // Clearing the top bit keeps the 16 random bytes a positive DER integer of at most 127 bits.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
        *error = OpenSslError("serial number");
        return false;
    }
    // Backdating by an hour lets a client whose clock runs slightly behind still accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("KIV simulated platform"), -1, -1, 0);
    // With no names given, the common name falls back to "localhost" and no subject alternative
    // names are added.
    const QByteArray cn = names.value(0, QStringLiteral("localhost")).toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1,
                               -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());

    QStringList alt;
    for (const QString& n : names) {
        const QString entry = (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
        if (!alt.contains(entry))
            alt << entry;
    }
    if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        (!alt.isEmpty() && !AddExtension(cert.get(), NID_subject_alt_name, alt.join(QLatin1Char(',')).toUtf8()))) {
        *error = OpenSslError("certificate extension");
        return false;
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        *error = OpenSslError("X509_sign");
        return false;
    }
    out->certPem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    out->keyPem =
        ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    if (out->certPem.isEmpty() || out->keyPem.isEmpty()) {
        *error = OpenSslError("PEM encoding");
        return false;
    }
    return true;
}

} // namespace kivsim
