#pragma once

#include "AppItem.h"

#include <QDateTime>
#include <QMainWindow>
#include <QMap>

class QListWidget;
class QListWidgetItem;

// The full-screen list of the signed-in user's cloud applications; a double click starts the
// launcher for the application (one launch per second at most).
class AppMenuBox : public QMainWindow
{
    Q_OBJECT
public:
    explicit AppMenuBox(QWidget* parent = nullptr);

    // Rebuilds the list from the catalogue, in key order.
    void UpdateMenuData(const QMap<APPKey, AppItem>& apps);
    QListWidget* List() const { return list; }

    // Item roles beside the display text and icon.
    enum Role
    {
        AppIdRole = Qt::UserRole,
        ClusterIdRole = Qt::UserRole + 1,
        IconFileRole = Qt::UserRole + 2 // the catalogue's icon path, to pick up a late download
    };

public slots:
    void itemDoubleClicked(QListWidgetItem* item);
    // An icon download ended: entries waiting for that file get their own icon.
    void iconDownloaded(const QString& localPath, bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QListWidget* list;
    QDateTime lastClick;
};
