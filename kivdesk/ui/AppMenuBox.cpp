#include "AppMenuBox.h"

#include "CallPThread.h"
#include "KIVController.h"
#include "UserManager.h"

#include <QFile>
#include <QIcon>
#include <QListWidget>
#include <QPixmap>
#include <QVBoxLayout>
#include <QtDebug>

AppMenuBox::AppMenuBox(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("云应用集装箱"));
    setWindowIcon(QIcon(KIVController::ConfigMgr().GetIcon()));
    setWindowState(Qt::WindowMaximized);
    setMinimumSize(1024, 768);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    list = new QListWidget(central);
    list->setObjectName(QStringLiteral("appList"));
    list->setViewMode(QListView::IconMode);
    list->setResizeMode(QListView::Adjust);
    list->setMovement(QListView::Static);
    list->setIconSize(QSize(64, 64));
    list->setWordWrap(true);
    list->setSpacing(8);
    layout->addWidget(list);
    setCentralWidget(central);

    // Made once: the same-second rule then launches once per double click however often the list
    // is rebuilt.
    connect(list, &QListWidget::itemDoubleClicked, this, &AppMenuBox::itemDoubleClicked);
}

void AppMenuBox::UpdateMenuData(const QMap<APPKey, AppItem>& apps)
{
    list->clear();
    list->setIconSize(QSize(64, 64));
    const QString fallback = KIVController::ConfigMgr().GetIcon();
    for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
        const AppItem& app = it.value();
        const QString label = app.name + QStringLiteral("\n") + app.clusterName;
        QString iconPath = app.iconFile;
        if (!QFile::exists(iconPath))
            iconPath = fallback;

        auto* item = new QListWidgetItem(label);
        item->setData(AppIdRole, app.id);
        item->setData(ClusterIdRole, app.clusterId);
        item->setData(IconFileRole, app.iconFile);

        // Loaded now: a file named like an image but holding none must fall back as well.
        QPixmap icon(iconPath);
        if (icon.isNull()) {
            iconPath = fallback;
            icon = QPixmap(iconPath);
        }
        if (!icon.isNull())
            item->setIcon(QIcon(icon));
        else
            qDebug("%s ico is null", qUtf8Printable(iconPath));
        item->setSizeHint(QSize(128, 128));
        list->addItem(item);
    }
}

void AppMenuBox::iconDownloaded(const QString& localPath, bool ok)
{
    if (!ok || localPath.isEmpty())
        return;
    QIcon icon;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (item->data(IconFileRole).toString() != localPath)
            continue;
        if (icon.isNull()) {
            const QPixmap pixmap(localPath);
            if (pixmap.isNull())
                return;
            icon = QIcon(pixmap);
        }
        item->setIcon(icon);
    }
}

void AppMenuBox::itemDoubleClicked(QListWidgetItem* item)
{
    qDebug("AppMenuBox::itemDoubleClicked");
    const QDateTime now = QDateTime::currentDateTime();
    // The view can report one double click more than once; one launch per second.
    if (lastClick.isValid() && now.toSecsSinceEpoch() == lastClick.toSecsSinceEpoch())
        return;
    lastClick = now;
    if (!item)
        return;

    const APPKey key(item->data(AppIdRole).toString(), item->data(ClusterIdRole).toString());
    const AppItem app = KIVController::User->GetAppInfo(key);
    if (app.id.isEmpty())
        return;

    QStringList args;
    switch (KIVController::Config()->version) {
    case VERSION_2020:
        args << app.id << app.clusterId;
        break;
    case VERSION_2019:
        args << app.option;
        break;
    default:
        break;
    }
    auto* thread = new CallPThread(args, this);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    hide();
}

void AppMenuBox::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
}
