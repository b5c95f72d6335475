#pragma once

#include <QMainWindow>

class QLabel;
class QMovie;
class QTimer;

// Black full-screen cover with the loading animation, shown while the RDP client connects and
// hidden by its timer after "/OEM/SLEEP" seconds.
class LogoWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit LogoWindow(QWidget* parent = nullptr);

    int Interval() const;
    QString LoadingPath() const { return m_loading; }
    bool TimerActive() const;

public slots:
    void OnTimeOut();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_timer;
    QString m_loading;
    QLabel* m_label = nullptr;
    QMovie* m_movie = nullptr;
};
