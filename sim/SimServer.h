#pragma once

#include "Catalogue.h"
#include "CertGen.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace kivsim {

struct ServerOptions
{
    QString address = QStringLiteral("127.0.0.1");
    int port = 18080; // 0: any free port
    bool https = false;
    Certificate certificate; // used when https is on
    QString publicUrl;       // base of the absolute URLs handed out; default: from the request's Host
    QString logFile;         // request log, one JSON object per line; "-" for standard error
};

// The simulated management server: both API generations, icons and the callback proxy, over HTTP or HTTPS.
class SimServer
{
public:
    explicit SimServer(const ServerOptions& options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    void SetCatalogue(std::shared_ptr<const Catalogue> catalogue);
    // Binds the listening socket; Port() is known afterwards.
    bool Bind(QString* error);
    int Port() const { return m_port; }
    QString BaseUrl() const;
    // Serves until Stop(); returns false when serving failed.
    bool Run();
    // Safe from any thread; waiting delayed answers are released at once.
    void Stop();

    struct Answer;

private:
    std::shared_ptr<const Catalogue> CurrentCatalogue() const;
    QString IssueToken(const QString& user);
    const User* UserForToken(const Catalogue& cat, const httplib::Request& req) const;
    QString PublicBase(const httplib::Request& req) const;
    bool Wait(int ms);
    void Finish(const httplib::Request& req, httplib::Response& res, Answer answer, const Fault& fault);
    void Log(const httplib::Request& req, const httplib::Response& res);

    void Login2019(const httplib::Request& req, httplib::Response& res);
    void List2019(const httplib::Request& req, httplib::Response& res);
    void Login2020(const httplib::Request& req, httplib::Response& res);
    void List2020(const httplib::Request& req, httplib::Response& res);
    void AppOptions(const httplib::Request& req, httplib::Response& res);
    void Icon(const httplib::Request& req, httplib::Response& res);
    void Callback(const httplib::Request& req, httplib::Response& res);

    ServerOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = -1;

    mutable std::mutex m_catalogueMutex;
    std::shared_ptr<const Catalogue> m_catalogue;

    mutable std::mutex m_tokenMutex;
    std::map<QString, QString> m_tokens; // token -> user name

    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false;

    std::mutex m_logMutex;
    FILE* m_log = nullptr;
};

// Body compression for the "compress" fault: gzip, zlib ("deflate") or raw deflate ("deflate-raw").
QByteArray Compress(const QByteArray& data, const QString& coding);

// Form body or query text into name/value pairs ('+' is a blank, %XX decoded).
std::multimap<QString, QString> ParseForm(const QByteArray& text);

} // namespace kivsim
