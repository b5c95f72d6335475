#pragma once

#include <QPointer>
#include <QThread>
#include <QWidget>

class QLabel;

// A transient, centred, frameless notice that closes itself after its lifetime.
class Toast : public QWidget
{
    Q_OBJECT
public:
    Toast(QString text, int seconds, QWidget* parent = nullptr);

    QString text() const;
    int lifetime() const { return m_seconds; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_seconds;
    QLabel* m_label;
};

// Sleeps the toast's lifetime off the GUI thread, then has the GUI thread close it.
class AutoExitThread : public QThread
{
    Q_OBJECT
public:
    AutoExitThread(Toast* toast, int seconds);

protected:
    void run() override;

private:
    QPointer<Toast> m_toast; // guards a toast closed or deleted before the lifetime ends
    int m_seconds;
};
