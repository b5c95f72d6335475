#pragma once

#include <QByteArray>
#include <QString>

class QNetworkReply;
class QNetworkRequest;

// Synchronous HTTP for the platform login: each request waits in a local event loop (so IPC packets
// keep being served) until it finishes or the time limit passes.
class QHTTPClient
{
public:
    // GET with browser-like headers. Returns the HTTP status, or -1 when the answer has none.
    static int TestHttpsGet(QString url, QString authorization, QByteArray& body, QString* errorText,
                            QString* reasonText, int timeoutMs);
    // GET with one extra header. Returns the finished reply (the caller deletes it and its manager
    // with deleteLater), or null on time-out.
    static QNetworkReply* GetSync(const char* url, const char* headerName, const char* headerValue, int timeoutMs);
    // POST of a form body; same return convention as GetSync.
    static QNetworkReply* PostSync(const QString& url, const QByteArray& body, int timeoutMs);
    static QString GetReasonStr(QNetworkReply* reply);

    // Everything received, decoded when the server compressed it (Content-Encoding gzip or deflate).
    static QByteArray ReadBody(QNetworkReply* reply);
    // Schedules a reply of this class and its network manager for deletion.
    static void Release(QNetworkReply* reply);

    // Inflates gzip or zlib/raw deflate data; false when it is corrupt or grows beyond kMaxBody.
    static bool Inflate(const QByteArray& in, bool gzip, QByteArray* out);

    // Upper bound of a buffered answer; a longer answer is cut off and fails to parse.
    static constexpr qint64 kMaxBody = 8 * 1024 * 1024;

private:
    static QNetworkReply* Wait(QNetworkReply* reply, int timeoutMs, bool* timedOut);
    // Waits for a reply of GetSync/PostSync: the finished reply, or null (and the reply released) on time-out.
    static QNetworkReply* FinishedOrNull(QNetworkReply* reply, int timeoutMs);
    static void Prepare(QNetworkRequest& request);
};
