// Throughput of our AES-128/CBC against OpenSSL's EVP AES-128-CBC, measured in the same run.
//
// OpenSSL picks AES-NI when the CPU has it; to compare software against software the program
// runs itself once more with OPENSSL_ia32cap masking AES-NI (the mask is read when libcrypto
// loads, so it needs a fresh process). By hand:
//   OPENSSL_ia32cap="~0x200000000000000" bench_aes --openssl-only
#include "QAESEncryption.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace {

const int kSizes[] = {16, 1024, 64 * 1024};
const char kNoAesNiMask[] = "~0x200000000000000"; // bit 57 of the capability vector: AES-NI
const QByteArray kKey("0123456789abcdef");
const QByteArray kIv("fedcba9876543210");

volatile unsigned char g_sink; // keeps the optimiser from dropping the work

// Runs fn repeatedly for about a quarter second and returns MB/s (10^6 bytes per second).
template <typename Fn> double throughput(int size, Fn fn)
{
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i)
        fn();
    long long rounds = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (int i = 0; i < 16; ++i)
            fn();
        rounds += 16;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.25);
    return double(rounds) * size / seconds / 1e6;
}

struct Pair
{
    double encode = 0;
    double decode = 0;
};

Pair measureOurs(int size)
{
    QAESEncryption aes(QAESEncryption::AES_128, QAESEncryption::CBC, QAESEncryption::ZERO);
    const QByteArray plain(size, 'x'); // whole blocks: no padding is added
    const QByteArray cipher = aes.encode(plain, kKey, kIv);
    Pair p;
    p.encode = throughput(size, [&] { g_sink = uchar(aes.encode(plain, kKey, kIv).at(size - 1)); });
    p.decode = throughput(size, [&] { g_sink = uchar(aes.decode(cipher, kKey, kIv).at(size - 1)); });
    return p;
}

double measureOpenSsl(int size, bool encrypting)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    QByteArray in(size, 'x');
    QByteArray out(size + 16, '\0');
    const auto* key = reinterpret_cast<const unsigned char*>(kKey.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(kIv.constData());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* i = reinterpret_cast<const unsigned char*>(in.constData());
    // One full set-up per call, as the class does its key expansion per call.
    const double mbps = throughput(size, [&] {
        int len = 0, tail = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypting ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, o, &len, i, size);
        EVP_CipherFinal_ex(ctx, o + len, &tail);
        g_sink = o[size - 1];
    });
    EVP_CIPHER_CTX_free(ctx);
    return mbps;
}

// AES-NI and its mask exist on x86 only; elsewhere OpenSSL's own choice is measured as it is.
bool cpuHasAesNi()
{
#if defined(__x86_64__) || defined(__i386__)
    QFile cpuinfo("/proc/cpuinfo");
    if (!cpuinfo.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
        if (line.startsWith("flags"))
            return line.split(' ').contains("aes");
    }
#endif
    return false;
}

const bool kX86 =
#if defined(__x86_64__) || defined(__i386__)
    true;
#else
    false;
#endif

QString sizeName(int size)
{
    return size >= 1024 ? QString("%1 KiB").arg(size / 1024) : QString("%1 B").arg(size);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    if (app.arguments().contains("--openssl-only")) {
        // Machine-readable lines for the parent run.
        for (int size : kSizes)
            out << size << ' ' << measureOpenSsl(size, true) << ' ' << measureOpenSsl(size, false) << '\n';
        return 0;
    }

    const bool masked = qEnvironmentVariableIsSet("OPENSSL_ia32cap");
    const bool aesNi = cpuHasAesNi() && !masked;

    // Software OpenSSL from a child whose libcrypto starts with AES-NI masked.
    std::map<int, Pair> software;
    if (aesNi) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OPENSSL_ia32cap", kNoAesNiMask);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--openssl-only"});
        if (child.waitForFinished(60000) && child.exitCode() == 0) {
            for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                if (f.size() == 3)
                    software[f[0].toInt()] = Pair{f[1].toDouble(), f[2].toDouble()};
            }
        } else {
            out << "child run with OPENSSL_ia32cap=" << kNoAesNiMask << " failed; software column left out\n";
        }
    }

    out << "AES-128-CBC throughput in MB/s; ratio = QAESEncryption / OpenSSL EVP (higher is better)\n";
#ifndef __OPTIMIZE__
    out << "note: built without optimisation; configure with -DCMAKE_BUILD_TYPE=Release for meaningful figures\n";
#endif
    out << "OpenSSL in this process: "
        << (!kX86    ? "whatever this CPU offers (not x86)"
            : aesNi  ? "AES-NI"
            : masked ? "AES-NI masked by OPENSSL_ia32cap"
                     : "no AES-NI")
        << '\n';
    if (!software.empty())
        out << "OpenSSL software: child run with OPENSSL_ia32cap=" << kNoAesNiMask << '\n';
    out << '\n';

    const QString inProcess = !kX86 ? "OpenSSL" : aesNi ? "OpenSSL(AES-NI)" : "OpenSSL(sw)";
    out << QString("%1 %2 %3 %4 %5").arg("size", -8).arg("op", -7).arg("ours", 10).arg(inProcess, 16).arg("ratio", 8);
    if (!software.empty())
        out << QString(" %1 %2").arg("OpenSSL(sw)", 12).arg("ratio", 8);
    out << '\n';

    for (int size : kSizes) {
        const Pair ours = measureOurs(size);
        const Pair theirs{measureOpenSsl(size, true), measureOpenSsl(size, false)};
        for (int op = 0; op < 2; ++op) {
            const double a = op ? ours.decode : ours.encode;
            const double b = op ? theirs.decode : theirs.encode;
            out << QString("%1 %2 %3 %4 %5")
                       .arg(sizeName(size), -8)
                       .arg(op ? "decode" : "encode", -7)
                       .arg(a, 10, 'f', 1)
                       .arg(b, 16, 'f', 1)
                       .arg(a / b, 8, 'g', 3);
            const auto sw = software.find(size);
            if (sw != software.end()) {
                const double c = op ? sw->second.decode : sw->second.encode;
                out << QString(" %1 %2").arg(c, 12, 'f', 1).arg(c > 0 ? a / c : 0.0, 8, 'g', 3);
            }
            out << '\n';
            out.flush();
        }
    }
    return 0;
}
