#include "iKeyUSBSetupDlg.h"

#include "KIVController.h"
#include "MessageBox.h"
#include "QLineDelegate.h"
#include "USBManager.h"
#include "UserManager.h"

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStandardItemModel>
#include <QTableView>
#include <QTextStream>
#include <QVBoxLayout>
#include <QtDebug>

namespace {
// Names for identity keys that lsusb does not know or names poorly.
const struct
{
    const char* vidPid;
    const char* name;
} kBuiltinNames[] = {
    {"5448:0004", "财政UKey20079"},
    {"1483:c007", "招商银行UKey"},
    {"8829:0010", "建设银行UKey"},
};

// Runs a tool and waits for it; a tool that does not end in time is killed. False when it did not
// start or did not end normally.
bool RunTool(QProcess& process, const QString& program, const QStringList& args, int timeoutMs)
{
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs))
        return false;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit;
}
} // namespace

iKeyUSBSetupDlg::iKeyUSBSetupDlg(QWidget* parent, const Qt::WindowFlags& flags, VERSION version)
    : QDialog(parent, flags)
{
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
    setWindowTitle(QStringLiteral("特殊USB设备重定向"));
    setFixedSize(680, 350);

    auto* topLabel = new QLabel(QStringLiteral("需要特殊USB重定向的应用"), this);
    auto* infoLabel =
        new QLabel(QStringLiteral("仅有类似于 iKey 等唯一身份识别的设备需要采用私有云主机对私有设备进行勾选。\n"
                                  "普通的USB设备会在云应用启动之后即插即用安全隔离。无需要在此处勾选。\n"
                                  "特别注意：设备一旦被重定向后本地将不在能使用该设备。一般请不要重定向键盘和鼠标。"),
                   this);
    auto* saveButton = new QPushButton(QStringLiteral("保存"), this);
    auto* updateButton = new QPushButton(QStringLiteral("刷新"), this);
    auto* cleanButton = new QPushButton(QStringLiteral("取消"), this);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    updateButton->setObjectName(QStringLiteral("updateButton"));
    cleanButton->setObjectName(QStringLiteral("cleanButton"));

    model = new QStandardItemModel(this);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("否是重定向"), QStringLiteral("VID:PID"), QStringLiteral("BINDID"), QStringLiteral("设备")});
    table = new QTableView(this);
    table->setModel(model);
    table->setItemDelegate(new QLineDelegate(table));
    // Rows change only through the tick column; edited ids would end up in the whitelist.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnWidth(COL_TICK, 100);
    table->setColumnWidth(COL_VIDPID, 100);
    table->setColumnWidth(COL_BUSID, 80);
    table->setColumnWidth(COL_DESC, 350);

    auto* topRow = new QHBoxLayout;
    topRow->addWidget(topLabel);
    if (version != VERSION_2020) {
        hostEdit = new QLineEdit(this);
        hostEdit->setObjectName(QStringLiteral("hostEdit"));
        topLabel->setText(QStringLiteral("私有主机地址"));
        topRow->addWidget(hostEdit);
        SetRDSAddr(KIVController::Config()->remoteUSBHost);
    } else {
        appBox = new QComboBox(this);
        appBox->setObjectName(QStringLiteral("appBox"));
        topRow->addWidget(appBox);
    }

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(saveButton);
    buttonRow->addWidget(updateButton);
    buttonRow->addWidget(cleanButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(topRow);
    layout->addWidget(table);
    layout->addWidget(infoLabel);
    layout->addLayout(buttonRow);

    connect(saveButton, &QPushButton::clicked, this, &iKeyUSBSetupDlg::saveButtonClicked);
    connect(updateButton, &QPushButton::clicked, this, &iKeyUSBSetupDlg::updateButtonClicked);
    connect(cleanButton, &QPushButton::clicked, this, &iKeyUSBSetupDlg::cleanButtonClicked);
}

void iKeyUSBSetupDlg::SetRDSAddr(const QString& addr)
{
    rdsAddr = addr;
    if (hostEdit)
        hostEdit->setText(addr);
}

QString iKeyUSBSetupDlg::GetCurrentAppClusterID() const
{
    if (!appBox)
        return QString();
    return appBox->currentData(Qt::UserRole).toString();
}

void iKeyUSBSetupDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (hostEdit)
        hostEdit->setText(rdsAddr);
    UpdateAppList();
    UpdateUSBDvTable();
}

void iKeyUSBSetupDlg::updateButtonClicked()
{
    UpdateAppList();
    UpdateUSBDvTable();
}

void iKeyUSBSetupDlg::UpdateAppList()
{
    if (!appBox)
        return;
    appBox->clear();
    if (!KIVController::User)
        return;
    const QList<ActiveAppItem> apps = KIVController::User->GetActiveAppList();
    const QString boundId = KIVController::USB ? KIVController::USB->SpecialAppId() : QString();
    const QString boundCluster = KIVController::USB ? KIVController::USB->SpecialClusterId() : QString();
    QSet<QString> listed;
    for (const ActiveAppItem& app : apps) {
        if (app.loginState != ACTIVE_LOGGED_IN)
            continue;
        const QString key = QStringLiteral("%1&%2").arg(app.id, app.clusterId);
        // The same application running twice is one choice: the bridge follows the application key.
        if (listed.contains(key))
            continue;
        listed.insert(key);
        appBox->addItem(QStringLiteral("%1 %2").arg(app.name, app.clusterName), key);
        if (app.id == boundId && app.clusterId == boundCluster && !boundId.isEmpty())
            appBox->setCurrentIndex(appBox->count() - 1);
    }
}

void iKeyUSBSetupDlg::RemoteUSBList()
{
    QFile file(USBManager::WhitelistPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd())
        lines << in.readLine();
    savedLines = lines;
}

void iKeyUSBSetupDlg::GetLocalUSBDevList()
{
    RemoteUSBList();

    // lsusb: "Bus 001 Device 002: ID 1483:c007 Some Name"; part 5 is the id, the name follows it.
    QMap<QString, QString> names;
    {
        QProcess lsusb;
        if (RunTool(lsusb, QStringLiteral("lsusb"), {}, kToolTimeoutMs)) {
            const QString out = QString::fromLocal8Bit(lsusb.readAllStandardOutput());
            for (const QString& line : out.split(QLatin1Char('\n'))) {
                const QStringList parts = line.split(QLatin1Char(' '));
                if (parts.size() < 7)
                    continue;
                int idPos = 0;
                for (int i = 0; i < 5; ++i)
                    idPos += parts.at(i).size() + 1;
                names.insert(parts.at(5), line.mid(idPos + parts.at(5).size() + 1));
            }
        }
    }
    for (const auto& builtin : kBuiltinNames)
        names.insert(QLatin1String(builtin.vidPid), QString::fromUtf8(builtin.name));

    QProcess usbip;
    const bool ran =
        RunTool(usbip, QStringLiteral("usbip"), {QStringLiteral("list"), QStringLiteral("-l")}, kToolTimeoutMs);
    if (!ran || usbip.exitCode() != 0) {
        const QString err = QString::fromLocal8Bit(usbip.readAllStandardError());
        qDebug("内核程序调用失败,无法正常启动内核中USB设备管理的相关进程");
        qDebug("exitCode: %d", usbip.exitCode());
        qDebug("exitStatus: %d", static_cast<int>(usbip.exitStatus()));
        qDebug("errorString: %s", qUtf8Printable(usbip.errorString()));
        qDebug("readAllStandardError: %s", qUtf8Printable(err));
        ShowMessageBox(QStringLiteral("内核程序调用失败"),
                       QStringLiteral("无法正常启动内核中USB设备管理的相关进程，请与技术支持人员联系；\n尝试： sudo "
                                      "apt-get install linux-tools-generic ") +
                           err,
                       QMessageBox::Critical, QMessageBox::Yes);
        return;
    }

    // usbip: " - busid 1-1.2 (1483:c007)"
    devices.clear();
    const QString out = QString::fromLocal8Bit(usbip.readAllStandardOutput());
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("- busid")))
            continue;
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() < 5)
            continue;
        _usbdvinfo info;
        info.busId = parts.at(3);
        info.vidPid = QString(parts.at(4)).remove(QLatin1Char('(')).remove(QLatin1Char(')'));
        info.desc = names.take(info.vidPid); // a second device with this id stays unnamed
        devices.append(info);
    }
}

void iKeyUSBSetupDlg::UpdateUSBDvTable()
{
    GetLocalUSBDevList();
    model->removeRows(0, model->rowCount());
    for (const _usbdvinfo& dev : devices) {
        if (dev.desc.contains(QLatin1String("Mouse")))
            continue;
        auto* tick = new QStandardItem;
        tick->setData(savedLines.contains(dev.vidPid), Qt::EditRole);
        QList<QStandardItem*> row{tick, new QStandardItem(dev.vidPid), new QStandardItem(dev.busId),
                                  new QStandardItem(dev.desc)};
        model->appendRow(row);
    }
}

void iKeyUSBSetupDlg::ReadSelestItem()
{
    selectedLines.clear();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->data(model->index(row, COL_TICK), Qt::EditRole).toBool())
            selectedLines << model->data(model->index(row, COL_VIDPID)).toString();
    }
}

void iKeyUSBSetupDlg::saveButtonClicked()
{
    if (hostEdit) {
        const QString text = hostEdit->text();
        if (text.size() > 9) {
            rdsAddr = text;
            ReadSelestItem();
            accepted = true;
            close();
        } else {
            ShowMessageBox(QStringLiteral("提示"), QStringLiteral("未设置主机地址..."), QMessageBox::Critical,
                           QMessageBox::Yes);
            qDebug("未设置主机地址...");
        }
        return;
    }
    ReadSelestItem();
    accepted = true;
    close();
}

void iKeyUSBSetupDlg::cleanButtonClicked()
{
    accepted = false;
    close();
}
