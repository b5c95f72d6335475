/*
 * Serves a simulated remote-application platform over HTTP or HTTPS with cpp-httplib. It covers
 * the 2019 and 2020 login and list APIs, the encrypted application options, icons and a callback
 * proxy. Each handler takes its own snapshot of the catalogue, finds the user and application, and
 * asks the catalogue for the layered fault of its endpoint. It builds an Answer and hands it to
 * Finish, which applies the fault (delay, status, body, encoding, cut, compression) and writes the
 * response. Tokens issued at login live in a mutex-guarded map. The calls go in this order:
 * construct, SetCatalogue, Bind, then Run, which blocks until Stop is called from another thread.
 * Log writes one JSON line per request.
 */
#include "SimServer.h"

#include "CipherKeys.h"
#include "QAESEncryption.h"
#include "kiv_hex.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTextCodec>
#include <QUrl>
#include <QUrlQuery>

#include <httplib.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivsim {

// The response a handler intends before faults apply. json marks bodies that the GBK and malformed
// faults may alter; encrypted and image bodies clear it.
struct SimServer::Answer
{
    int status = 200;
    QByteArray body;
    std::string contentType = "application/json; charset=utf-8";
    bool json = true;
};

namespace {

// These names match the endpoint keys that Catalogue::FaultFor looks up.
const QString kEndpointLogin = QStringLiteral("login");
const QString kEndpointList = QStringLiteral("list");
const QString kEndpointOptions = QStringLiteral("appOptions");
const QString kEndpointIcon = QStringLiteral("icon");
const QString kEndpointCallback = QStringLiteral("callback");

// Serialises compactly. Any non-array value is treated as an object, so a scalar would become
// "{}".
SimServer::Answer Json(int status, const QJsonValue& value)
{
    SimServer::Answer a;
    a.status = status;
    a.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return a;
}

// The message defaults to the error text when none is given.
SimServer::Answer Error(int status, const QString& error, const QString& message = QString())
{
    QJsonObject o;
    o.insert(QStringLiteral("error"), error);
    o.insert(QStringLiteral("message"), message.isEmpty() ? error : message);
    return Json(status, o);
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Returns the UTF-8 bytes unchanged when no GBK codec is available.
QByteArray Gbk(const QByteArray& utf8)
{
    QTextCodec* codec = QTextCodec::codecForName("GBK");
    return codec ? codec->fromUnicode(QString::fromUtf8(utf8)) : utf8;
}

// The plain text of an encrypted payload, with the text faults applied to it.
QByteArray PlainText(const QJsonObject& o, const Fault& fault)
{
    // GBK conversion runs before the cut, so the malformed fault halves the GBK bytes. For 10
    // bytes it keeps 5; a 1-byte text keeps 1, never 0.
    QByteArray plain = QJsonDocument(o).toJson(QJsonDocument::Compact);
    if (fault.gbk == 1)
        plain = Gbk(plain);
    if (fault.malformed == 1)
        plain = plain.left(qMax(1, plain.size() / 2));
    return plain;
}

// AES-128-CBC with ISO padding, returned as lowercase hex.
QByteArray EncryptHex(const QByteArray& plain, const char* key, const char* iv)
{
    return QAESEncryption::Crypt(QAESEncryption::AES_128, QAESEncryption::CBC, plain, QByteArray(key), QByteArray(iv),
                                 QAESEncryption::ISO)
        .toHex();
}

// Decodes application/x-www-form-urlencoded text: '+' becomes a space and %XX becomes one byte,
// but only when two hex digits follow. Otherwise the '%' stays literal. For example, "a%2Bb+c%zz"
// gives "a+b c%zz". Bytes that are not valid UTF-8 are replaced during the final conversion.
QString FormDecode(const QByteArray& in)
{
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() && KivHexDigit(in.at(i + 1)) >= 0 && KivHexDigit(in.at(i + 2)) >= 0) {
            out += static_cast<char>(KivHexDigit(in.at(i + 1)) * 16 + KivHexDigit(in.at(i + 2)));
            i += 2;
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

// Content codings the request accepts (q=0 excluded), lower case.
QStringList AcceptedCodings(const httplib::Request& req)
{
    // Parameters other than q are ignored, and "*" is kept as the literal coding "*". For example,
    // "gzip;q=0, Deflate;q=0.5" gives ["deflate"].
    QStringList result;
    const QString header = Q(req.get_header_value("Accept-Encoding"));
    for (const QString& part : header.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList bits = part.split(QLatin1Char(';'));
        const QString coding = bits.value(0).trimmed().toLower();
        bool refused = false;
        for (int i = 1; i < bits.size(); ++i) {
            const QString p = bits.at(i).trimmed();
            if (p.startsWith(QLatin1String("q="), Qt::CaseInsensitive) && p.mid(2).toDouble() <= 0.0)
                refused = true;
        }
        if (!coding.isEmpty() && !refused)
            result << coding;
    }
    return result;
}

// A body that decodes as UTF-8 is logged as text. Otherwise it is logged as {"hex": ...}, so
// binary bodies still fit in a JSON line.
QJsonValue BodyForLog(const std::string& body)
{
    const QByteArray bytes = QByteArray::fromStdString(body);
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars == 0)
        return text;
    return QJsonObject{{QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}};
}

} // namespace

// Window bits select the framing: 15 gives the zlib wrapper, 31 gives a gzip header and -15 gives
// a raw deflate stream. The output buffer is deflateBound plus slack, so one Z_FINISH call must
// complete. Init or finish failure returns an empty array.
QByteArray Compress(const QByteArray& data, const QString& coding)
{
    int windowBits = 15; // zlib wrapper ("deflate" as HTTP defines it)
    if (coding == QLatin1String("gzip"))
        windowBits = 15 + 16;
    else if (coding == QLatin1String("deflate-raw"))
        windowBits = -15;
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(static_cast<int>(deflateBound(&zs, static_cast<uLong>(data.size()))) + 32, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd releases the stream.
    const int produced = static_cast<int>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return QByteArray();
    out.resize(produced);
    return out;
}

// A multimap keeps repeated names, and empty pieces such as the leading "&" in
// "&username=bob&password=" are skipped. A piece without '=' gets an empty value.
std::multimap<QString, QString> ParseForm(const QByteArray& text)
{
    std::multimap<QString, QString> result;
    for (const QByteArray& pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const int eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        result.emplace(FormDecode(name), FormDecode(value));
    }
    return result;
}

namespace {

// *present tells a missing field apart from an empty one. With repeated names, the value returned
// is one of the matches.
QString FormValue(const std::multimap<QString, QString>& form, const QString& name, bool* present = nullptr)
{
    const auto it = form.find(name);
    if (present)
        *present = it != form.end();
    return it == form.end() ? QString() : it->second;
}

} // namespace

// For HTTPS the PEM certificate and key are parsed first. If either fails to parse, no server is
// created and Bind reports the certificate as unusable.
SimServer::SimServer(const ServerOptions& options) : m_options(options)
{
    if (m_options.https) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        BIO* cb = BIO_new_mem_buf(m_options.certificate.certPem.constData(), m_options.certificate.certPem.size());
        BIO* kb = BIO_new_mem_buf(m_options.certificate.keyPem.constData(), m_options.certificate.keyPem.size());
        if (cb)
            cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        if (kb)
            key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO_free(kb);
        if (cert && key)
            m_server = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // Without a server there is nothing to configure, and no routes are registered.
    if (!m_server)
        return;

    // Delayed answers hold a worker each; keep enough for a client's parallel connections.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second server
    // share the port silently instead of failing to start.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers are small and written in pieces: without TCP_NODELAY each waits out a delayed ACK.
    m_server->set_tcp_nodelay(true);
    // Timeouts are in seconds. Request bodies over 1 MiB are refused by the library.
    m_server->set_keep_alive_timeout(3);
    m_server->set_read_timeout(5);
    m_server->set_payload_max_length(1 << 20);

    // "/?" in the 2020 patterns makes the trailing slash optional. "/static/.+" matches any
    // non-empty path below /static.
    m_server->Get("/Share/userLogin", [this](const httplib::Request& q, httplib::Response& r) { Login2019(q, r); });
    m_server->Get("/Share/getAppList", [this](const httplib::Request& q, httplib::Response& r) { List2019(q, r); });
    m_server->Post("/c-api/user-login-pwd/?",
                   [this](const httplib::Request& q, httplib::Response& r) { Login2020(q, r); });
    m_server->Get("/c-api/app/?", [this](const httplib::Request& q, httplib::Response& r) { List2020(q, r); });
    m_server->Post("/c-api/app-options/?",
                   [this](const httplib::Request& q, httplib::Response& r) { AppOptions(q, r); });
    m_server->Get("/static/.+", [this](const httplib::Request& q, httplib::Response& r) { Icon(q, r); });
    m_server->Get("/callback-proxy/usb-host",
                  [this](const httplib::Request& q, httplib::Response& r) { Callback(q, r); });

    // Bodies already written, such as errors produced through Finish, are kept. Library-generated
    // errors such as an unknown route get a JSON error body instead of an empty one.
    m_server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        const QString what =
            res.status == 404 ? QStringLiteral("not found: ") + Q(req.path) : QStringLiteral("HTTP %1").arg(res.status);
        const Answer a = Error(res.status, what);
        res.set_content(a.body.constData(), static_cast<size_t>(a.body.size()), a.contentType);
    });
    // Any exception thrown by a handler becomes a JSON 500 answer.
    m_server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        const Answer a = Error(500, QStringLiteral("internal error"));
        res.status = 500;
        res.set_content(a.body.constData(), static_cast<size_t>(a.body.size()), a.contentType);
    });
    // Runs after every response, including error answers.
    m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
}

// Stop wakes any delayed answers before the log file is closed. The log is not closed when it is
// stderr.
SimServer::~SimServer()
{
    Stop();
    if (m_log && m_log != stderr)
        fclose(m_log);
}

// Handlers keep their own shared_ptr copy, so a replaced catalogue lives until the last request
// using it ends. Handlers dereference the catalogue without a check, so one must be set before
// serving.
void SimServer::SetCatalogue(std::shared_ptr<const Catalogue> catalogue)
{
    std::lock_guard<std::mutex> lock(m_catalogueMutex);
    m_catalogue = std::move(catalogue);
}

std::shared_ptr<const Catalogue> SimServer::CurrentCatalogue() const
{
    std::lock_guard<std::mutex> lock(m_catalogueMutex);
    return m_catalogue;
}

// The request log opens in append mode, and "-" sends it to stderr. Port 0 lets the system pick a
// free port, and m_port records the port actually bound for BaseUrl.
bool SimServer::Bind(QString* error)
{
    if (!m_server || !m_server->is_valid()) {
        *error = QStringLiteral("the TLS certificate or key cannot be used");
        return false;
    }
    if (!m_options.logFile.isEmpty()) {
        if (m_options.logFile == QLatin1String("-")) {
            m_log = stderr;
        } else {
            m_log = fopen(QFile::encodeName(m_options.logFile).constData(), "ae");
            if (!m_log) {
                *error = QStringLiteral("cannot open the request log %1: %2")
                             .arg(m_options.logFile, QString::fromLocal8Bit(strerror(errno)));
                return false;
            }
        }
    }
    const std::string host = m_options.address.toStdString();
    if (m_options.port == 0) {
        m_port = m_server->bind_to_any_port(host);
    } else {
        m_port = m_server->bind_to_port(host, m_options.port) ? m_options.port : -1;
    }
    if (m_port <= 0) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(m_options.address)
                     .arg(m_options.port)
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

QString SimServer::BaseUrl() const
{
    const QString host =
        m_options.address.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_options.address + ']' : m_options.address;
    return (m_options.https ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char(':') +
           QString::number(m_port);
}

// Blocks serving requests until Stop. It relies on a successful Bind.
bool SimServer::Run()
{
    return m_server && m_server->listen_after_bind();
}

// m_stopping is set under the mutex before notifying, so a waiter cannot miss the wake-up. All
// delayed answers end their waits at once.
void SimServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCv.notify_all();
    if (m_server)
        m_server->stop();
}

// Returns true when the full delay passed, and false when a stop was requested. m_stopping is
// never reset, so every wait after Stop returns false at once.
bool SimServer::Wait(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

// Four 32-bit random values, each zero-padded to 8 hex digits, give a 32-character token. Each
// login adds an entry, and none are removed. The token maps to a user name, which is looked up
// again in the current catalogue, so a user removed from the catalogue stops resolving.
QString SimServer::IssueToken(const QString& user)
{
    QString token;
    for (int i = 0; i < 4; ++i)
        token += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_tokens[token] = user;
    return token;
}

// The "Bearer " prefix is optional and matched case-insensitively. Fixed catalogue tokens are
// checked before issued ones. The returned pointer points into cat and is valid only while that
// snapshot is held.
const User* SimServer::UserForToken(const Catalogue& cat, const httplib::Request& req) const
{
    QString token = Q(req.get_header_value("Authorization")).trimmed();
    if (token.startsWith(QLatin1String("Bearer "), Qt::CaseInsensitive))
        token = token.mid(7).trimmed();
    if (token.isEmpty())
        return nullptr;
    for (const User& u : cat.Users()) {
        if (!u.token.isEmpty() && u.token == token)
            return &u;
    }
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    const auto it = m_tokens.find(token);
    return it == m_tokens.end() ? nullptr : cat.FindUser(it->second);
}

QString SimServer::PublicBase(const httplib::Request& req) const
{
    if (!m_options.publicUrl.isEmpty())
        return m_options.publicUrl;
    // The Host header goes into URLs handed out: only host names, addresses and a port.
    const std::string host = req.get_header_value("Host");
    bool plain = !host.empty() && host.size() <= 255;
    for (const char c : host)
        plain = plain && (isalnum(static_cast<unsigned char>(c)) || strchr(".-:[]", c));
    if (plain)
        return (m_options.https ? QStringLiteral("https://") : QStringLiteral("http://")) + Q(host);
    return BaseUrl();
}

// The delay runs first. If Stop interrupts it, the answer becomes a 503 and no other fault member
// applies. The steps then go in a fixed order: status, replacement body, GBK, malformed cut,
// truncation and compression. Compression therefore works on the already cut bytes. For example,
// truncate 0 sends an empty body, and a status of 400 or above without a fault body replaces the
// answer with a JSON error.
void SimServer::Finish(const httplib::Request& req, httplib::Response& res, Answer answer, const Fault& fault)
{
    if (fault.delayMs > 0 && !Wait(fault.delayMs))
        answer = Error(503, QStringLiteral("server shutting down"));
    else {
        if (fault.status) {
            answer.status = fault.status;
            if (fault.status >= 400 && !fault.hasBody) {
                answer = Error(fault.status, QStringLiteral("simulated error %1").arg(fault.status),
                               QStringLiteral("模拟的服务器错误 %1").arg(fault.status));
            }
        }
        if (fault.hasBody)
            answer.body = fault.body;
        if (fault.gbk == 1 && answer.json) {
            answer.body = Gbk(answer.body);
            answer.contentType = "application/json; charset=GBK";
        }
        if (fault.malformed == 1 && answer.json)
            answer.body = answer.body.left(qMax(1, answer.body.size() / 2));
        if (fault.truncate >= 0)
            answer.body = answer.body.left(fault.truncate);
        if (!fault.compress.isEmpty() && fault.compress != QLatin1String("none")) {
            // deflate and deflate-raw are both labelled "deflate", so deflate-raw sends a raw
            // stream under that label. compressAlways ignores Accept-Encoding. Vary is sent
            // whenever compression is configured, even when it was not applied.
            const QString coding =
                fault.compress == QLatin1String("gzip") ? QStringLiteral("gzip") : QStringLiteral("deflate");
            if (fault.compressAlways || AcceptedCodings(req).contains(coding)) {
                answer.body = Compress(answer.body, fault.compress);
                res.set_header("Content-Encoding", coding.toStdString());
            }
            res.set_header("Vary", "Accept-Encoding");
        }
        // Lists the fault members that are set. Log reads this header back into the "fault" field.
        const QJsonObject applied = fault.ToJson();
        if (!applied.isEmpty())
            res.set_header("X-Kivsim-Fault", QJsonDocument(applied).toJson(QJsonDocument::Compact).toStdString());
    }
    // Runs on both branches, so the shutdown 503 is written too.
    res.status = answer.status;
    res.set_content(answer.body.constData(), static_cast<size_t>(answer.body.size()), answer.contentType);
}

// Repeated header names are joined with ", ". The mutex keeps lines from interleaving across
// worker threads, and each line is flushed at once.
void SimServer::Log(const httplib::Request& req, const httplib::Response& res)
{
    if (!m_log)
        return;
    QJsonObject headers;
    for (const auto& h : req.headers) {
        // The library files the peer's and our address among the headers.
        if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT")
            continue;
        const QString name = Q(h.first);
        const QString value = Q(h.second);
        headers.insert(name, headers.contains(name) ? headers.value(name).toString() + ", " + value : value);
    }
    QJsonObject entry;
    entry.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    entry.insert(QStringLiteral("remote"), Q(req.remote_addr) + ':' + QString::number(req.remote_port));
    entry.insert(QStringLiteral("method"), Q(req.method));
    entry.insert(QStringLiteral("target"), Q(req.target));
    entry.insert(QStringLiteral("path"), Q(req.path));
    entry.insert(QStringLiteral("headers"), headers);
    entry.insert(QStringLiteral("body"), BodyForLog(req.body));
    entry.insert(QStringLiteral("status"), res.status);
    entry.insert(QStringLiteral("bytes"), static_cast<qint64>(res.body.size()));
    const std::string fault = res.get_header_value("X-Kivsim-Fault");
    if (!fault.empty())
        entry.insert(QStringLiteral("fault"), QJsonDocument::fromJson(QByteArray::fromStdString(fault)).object());
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard<std::mutex> lock(m_logMutex);
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_log);
    fflush(m_log);
}

// 2019: GET /Share/userLogin?userName=...&password=<MD5 hex>
void SimServer::Login2019(const httplib::Request& req, httplib::Response& res)
{
    // The password must be the MD5 hex of the stored password, compared case-insensitively. An
    // unknown user and a wrong password get the same answer: HTTP 200 with state 0.
    const auto cat = CurrentCatalogue();
    const QString name = Q(req.get_param_value("userName"));
    const QString password = Q(req.get_param_value("password")).trimmed();
    const User* user = cat->FindUser(name);
    const Fault fault = cat->FaultFor(kEndpointLogin, user, nullptr);
    const QString expected =
        user ? QString::fromLatin1(QCryptographicHash::hash(user->password.toUtf8(), QCryptographicHash::Md5).toHex())
             : QString();
    QJsonObject o;
    if (!user || password.compare(expected, Qt::CaseInsensitive) != 0) {
        o.insert(QStringLiteral("state"), 0);
        o.insert(QStringLiteral("message"), QStringLiteral("用户名或密码错误"));
        o.insert(QStringLiteral("data"), QJsonObject());
    } else {
        // A fixed catalogue token is reused on every login. Otherwise each login issues a fresh
        // token.
        const QString token = user->token.isEmpty() ? IssueToken(user->name) : user->token;
        o.insert(QStringLiteral("state"), 1);
        o.insert(QStringLiteral("message"), user->message.isEmpty() ? QStringLiteral("登录成功") : user->message);
        o.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("token"), token}, {QStringLiteral("grade"), 1}});
    }
    Finish(req, res, Json(200, o), fault);
}

// 2019: GET /Share/getAppList, token in "Authorization"
void SimServer::List2019(const httplib::Request& req, httplib::Response& res)
{
    // The 401 for a bad token still passes through Finish, so list faults apply to it as well.
    const auto cat = CurrentCatalogue();
    const User* user = UserForToken(*cat, req);
    const Fault fault = cat->FaultFor(kEndpointList, user, nullptr);
    if (!user) {
        Answer a = Error(401, QStringLiteral("invalid token"), QStringLiteral("登录已失效，请重新登录"));
        Finish(req, res, a, fault);
        return;
    }
    const QString base = PublicBase(req);
    QJsonArray list;
    for (const App& app : cat->Apps()) {
        if (!app.in2019 || !user->MaySee(app))
            continue;
        // The per-application fault adds that application's layer, so a GBK or malformed fault
        // changes only its own option string. The outer fault governs the whole response.
        const QByteArray plain = PlainText(app.connection, cat->FaultFor(kEndpointList, user, &app));
        QJsonObject o;
        o.insert(QStringLiteral("primaryKey"), app.primaryKey);
        o.insert(QStringLiteral("appName"), app.name);
        o.insert(QStringLiteral("appAlias"), app.alias);
        o.insert(QStringLiteral("iconLocation"), app.icon);
        o.insert(QStringLiteral("pngLocation"), base + QStringLiteral("/static") + app.icon);
        o.insert(QStringLiteral("option"),
                 QStringLiteral("txappc://") +
                     QString::fromLatin1(EncryptHex(plain, CipherKeys::k2019Key, CipherKeys::k2019IV)));
        list.append(o);
    }
    Finish(req, res, Json(200, list), fault);
}

// 2020: POST /c-api/user-login-pwd, form "&username=&password=<AES hex>&return_type=token"
void SimServer::Login2020(const httplib::Request& req, httplib::Response& res)
{
    // A missing or empty name, or a missing password, gives 400. The password must be hex whose
    // length is a multiple of 32, that is whole 16-byte AES blocks.
    const auto cat = CurrentCatalogue();
    const auto form = ParseForm(QByteArray::fromStdString(req.body));
    bool hasName = false, hasPassword = false;
    const QString name = FormValue(form, QStringLiteral("username"), &hasName);
    const QString password = FormValue(form, QStringLiteral("password"), &hasPassword).trimmed();
    const User* user = cat->FindUser(name);
    const Fault fault = cat->FaultFor(kEndpointLogin, user, nullptr);
    if (!hasName || !hasPassword || name.isEmpty()) {
        Finish(req, res, Error(400, QStringLiteral("缺少用户名或密码")), fault);
        return;
    }
    bool accepted = false;
    const QByteArray cipher = QByteArray::fromHex(password.toLatin1());
    // The character check guards fromHex, which skips non-hex characters, so a hex text with stray
    // characters is refused.
    bool hex = !password.isEmpty() && password.size() % 32 == 0;
    for (const QChar c : password)
        hex = hex && c.unicode() < 128 && isxdigit(c.unicode());
    if (user && hex) {
        const QByteArray plain = QAESEncryption::RemovePadding(
            QAESEncryption::Decrypt(QAESEncryption::AES_128, QAESEncryption::CBC, cipher,
                                    QByteArray(CipherKeys::kPasswordKey), QByteArray(CipherKeys::kPasswordIV),
                                    QAESEncryption::PKCS7),
            QAESEncryption::PKCS7);
        const QString again = QAESEncryption::AESEncode(user->password, QByteArray(CipherKeys::kPasswordKey),
                                                        QByteArray(CipherKeys::kPasswordIV), QAESEncryption::PKCS7);
        // Both conditions must hold: the decrypted bytes must equal the stored password, and
        // encrypting the stored password must reproduce the sent hex ignoring case. Extra or
        // altered padding blocks are therefore refused.
        accepted = plain == user->password.toUtf8() && again.compare(password, Qt::CaseInsensitive) == 0;
    }
    if (!accepted) {
        Finish(req, res, Error(401, QStringLiteral("用户名或密码错误")), fault);
        return;
    }
    const QString token = user->token.isEmpty() ? IssueToken(user->name) : user->token;
    Finish(req, res, Json(200, QJsonObject{{QStringLiteral("token"), token}}), fault);
}

// 2020: GET /c-api/app/?columns=..., token in "Authorization"
void SimServer::List2020(const httplib::Request& req, httplib::Response& res)
{
    const auto cat = CurrentCatalogue();
    const User* user = UserForToken(*cat, req);
    const Fault fault = cat->FaultFor(kEndpointList, user, nullptr);
    if (!user) {
        Finish(req, res, Error(401, QStringLiteral("invalid token"), QStringLiteral("登录已失效，请重新登录")), fault);
        return;
    }
    QStringList columns;
    // An absent or empty columns parameter keeps every field. Unknown column names are ignored.
    if (req.has_param("columns"))
        columns = Q(req.get_param_value("columns")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QJsonArray rows;
    for (const App& app : cat->Apps()) {
        if (!app.in2020 || !user->MaySee(app))
            continue;
        QJsonObject row;
        row.insert(QStringLiteral("id"), app.id);
        row.insert(QStringLiteral("name"), app.name);
        row.insert(QStringLiteral("class_id"), app.classId);
        row.insert(QStringLiteral("icon_url"), app.icon);
        row.insert(QStringLiteral("app_path"), app.appPath);
        row.insert(QStringLiteral("alias"), app.alias);
        row.insert(QStringLiteral("run_params"), app.runParams);
        row.insert(QStringLiteral("cluster_id"), app.clusterId);
        row.insert(QStringLiteral("cluster_name"), app.clusterName);
        // open_files is sent as compact JSON text inside a string, not as an array.
        row.insert(QStringLiteral("open_files"),
                   QString::fromUtf8(QJsonDocument(app.openFiles).toJson(QJsonDocument::Compact)));
        if (!columns.isEmpty()) {
            for (const QString& key : row.keys()) {
                if (!columns.contains(key))
                    row.remove(key);
            }
        }
        rows.append(row);
    }
    QJsonObject o;
    // total counts only the rows this user may see.
    o.insert(QStringLiteral("total"), rows.size());
    o.insert(QStringLiteral("rows"), rows);
    Finish(req, res, Json(200, o), fault);
}

// 2020: POST /c-api/app-options/, form "&app_id=&cluster_id=", token in "Authorization"
void SimServer::AppOptions(const httplib::Request& req, httplib::Response& res)
{
    // The fault is resolved before any check, so 401, 400, 404 and 403 answers also carry the
    // application layer. The checks run in that order: token, app_id, existence in 2020, then
    // visibility.
    const auto cat = CurrentCatalogue();
    const User* user = UserForToken(*cat, req);
    const auto form = ParseForm(QByteArray::fromStdString(req.body));
    bool hasId = false;
    const QString appId = FormValue(form, QStringLiteral("app_id"), &hasId);
    const QString clusterId = FormValue(form, QStringLiteral("cluster_id"));
    const App* app = cat->FindApp(appId, clusterId);
    const Fault fault = cat->FaultFor(kEndpointOptions, user, app);
    if (!user) {
        Finish(req, res, Error(401, QStringLiteral("invalid token"), QStringLiteral("登录已失效，请重新登录")), fault);
        return;
    }
    if (!hasId || appId.isEmpty()) {
        Finish(req, res, Error(400, QStringLiteral("缺少参数 app_id")), fault);
        return;
    }
    if (!app || !app->in2020) {
        Finish(req, res, Error(404, QStringLiteral("应用不存在")), fault);
        return;
    }
    if (!user->MaySee(*app)) {
        Finish(req, res, Error(403, QStringLiteral("无权使用该应用")), fault);
        return;
    }
    QJsonObject o = app->connection;
    QString callbackUrl;
    // An explicit callback URL wins. Otherwise clients get the built-in proxy URL, with the
    // application and cluster ids as query items. With the proxy disabled, both the URL and the
    // secret are empty.
    if (app->callback.enabled) {
        if (!app->callback.url.isEmpty()) {
            callbackUrl = app->callback.url;
        } else {
            QUrlQuery q;
            q.addQueryItem(QStringLiteral("app_id"), QString::fromLatin1(QUrl::toPercentEncoding(app->id)));
            q.addQueryItem(QStringLiteral("cluster_id"), QString::fromLatin1(QUrl::toPercentEncoding(app->clusterId)));
            callbackUrl = PublicBase(req) + QStringLiteral("/callback-proxy/usb-host?") + q.query(QUrl::FullyEncoded);
        }
    }
    o.insert(QStringLiteral("selfName"), app->selfName);
    o.insert(QStringLiteral("callbackProxyUrl"), callbackUrl);
    o.insert(QStringLiteral("callbackProxySecret"), app->callback.enabled ? app->callback.secret : QString());
    o.insert(QStringLiteral("waterMark"), app->waterMark);
    Answer a;
    // The body is hex cipher text, not JSON, so PlainText applies the text faults before
    // encryption and Finish skips them.
    a.body = EncryptHex(PlainText(o, fault), CipherKeys::kOptionsKey, CipherKeys::kOptionsKey);
    a.contentType = "application/octet-stream";
    a.json = false;
    Finish(req, res, a, fault);
}

// GET /static/<icon path>
void SimServer::Icon(const httplib::Request& req, httplib::Response& res)
{
    // The path keeps its leading "/" after "/static" is stripped. The first application with that
    // icon supplies the application fault layer, and there is no user layer. An empty image gives
    // 404.
    const auto cat = CurrentCatalogue();
    const QString path = Q(req.path).mid(int(strlen("/static")));
    const App* owner = nullptr;
    for (const App& app : cat->Apps()) {
        if (app.icon == path) {
            owner = &app;
            break;
        }
    }
    const Fault fault = cat->FaultFor(kEndpointIcon, nullptr, owner);
    const QByteArray png = cat->Icon(path);
    if (png.isEmpty()) {
        Finish(req, res, Error(404, QStringLiteral("not found: ") + Q(req.path)), fault);
        return;
    }
    Answer a;
    a.body = png;
    a.contentType = "image/png";
    a.json = false;
    Finish(req, res, a, fault);
}

// GET /callback-proxy/usb-host?app_id=&cluster_id=, the application's secret in "Authorization"
void SimServer::Callback(const httplib::Request& req, httplib::Response& res)
{
    // The secret must equal the whole Authorization header exactly, with no "Bearer " stripping. A
    // missing application or a disabled proxy gives 404 before the secret is checked.
    const auto cat = CurrentCatalogue();
    const App* app = cat->FindApp(Q(req.get_param_value("app_id")), Q(req.get_param_value("cluster_id")));
    const Fault fault = cat->FaultFor(kEndpointCallback, nullptr, app);
    if (!app || !app->callback.enabled) {
        Finish(req, res, Error(404, QStringLiteral("no callback proxy for this application")), fault);
        return;
    }
    if (Q(req.get_header_value("Authorization")) != app->callback.secret) {
        Finish(req, res, Error(401, QStringLiteral("invalid secret")), fault);
        return;
    }
    QJsonObject channel{{QStringLiteral("host_ip"), app->callback.hostIp}};
    Finish(req, res, Json(200, QJsonObject{{QStringLiteral("channel"), channel}}), fault);
}

} // namespace kivsim
