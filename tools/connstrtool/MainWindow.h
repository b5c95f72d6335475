#pragma once

#include <QProcess>
#include <QStringList>
#include <QWidget>

class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// connstrtool's window: builds the RDP client's encrypted connection string from seven fields
// and can start the client script with it.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The last generated string and the same as the client's argument list (empty when nothing was generated).
    QString ConnectionString() const { return m_connStr; }
    QStringList Arguments() const { return m_args; }
    // The client started by the latest Connect(), or null.
    QProcess* Process() const { return m_process; }

    static const QString kDefaultHost;

public slots:
    void Generate();
    void Connect();

private:
    QLineEdit* AddField(QFormLayout* form, const QString& label, const char* name, const QString& value);

    QLineEdit* m_user;
    QLineEdit* m_password;
    QLineEdit* m_domain;
    QLineEdit* m_host;
    QLineEdit* m_port;
    QLineEdit* m_program;
    QLineEdit* m_key;
    QPlainTextEdit* m_result;
    QString m_connStr;
    QStringList m_args;
    QProcess* m_process = nullptr;
};
