#pragma once

#include <QProcess>
#include <QWidget>

class QFormLayout;
class QJsonObject;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;

// optionprobe's window: sends one app-options request for an application and cluster and starts
// the RDP client from the decrypted answer, the way the launcher does.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // App-options answer (hex AES text) to plain JSON bytes; empty when it does not decrypt.
    static QByteArray AESDecode(const QString& hexText);

    // Fills appid and clusterid from a desktop shortcut of the suite ("Comment=Tarnix", "Exec=prog id cluster").
    // Returns false when the file is no such shortcut.
    bool ReadShortcut(const QString& path);

    QProcess* Process() const { return m_process; }

    static const QString kDefaultHost;
    static const QString kBadAnswerText;

signals:
    // The answer to "connection" has been handled (client started or not).
    void ReplyHandled();

public slots:
    void OnConnection();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private slots:
    void OnReply(QNetworkReply* reply);

private:
    QLineEdit* AddField(QFormLayout* form, const QString& label, const char* name, const QString& value);
    void StartClient(const QJsonObject& options);

    QLineEdit* m_appid;
    QLineEdit* m_clusterid;
    QLineEdit* m_postUrl;
    QLineEdit* m_authorization;
    QLineEdit* m_filePath;
    QNetworkAccessManager* m_net;
    QProcess* m_process = nullptr;
};
