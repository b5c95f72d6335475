// A launch from the cloud-app list with the real staged programs: kivdesk's list window starts
// applaunch, which asks kivsim for the connection, registers with this kivdesk and runs the RDP client
// layer (record mode); when the session ends the registry entry goes and the launch thread ends.
#include "AppMenuBox.h"
#include "CallPThread.h"
#include "KIVController.h"
#include "LoginWindow.h"
#include "UserManager.h"

#include "ModalCatcher.h"
#include "TestEnv.h"
#include "UiTestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace UiTest;

class TestKivdeskLaunch : public QObject
{
    Q_OBJECT

    Kivsim sim;
    LoginWindow* login = nullptr;

private slots:
    void initTestCase()
    {
        KIV_REQUIRE_NAMESPACE();
        QVERIFY(QFile::exists(CallPThread::kLauncher));
        QVERIFY(sim.Start());
        WriteSettings({{"/URL/KIVHOST", sim.hostPort},
                       {"/URL/PUTICO2DESKTOP", false},
                       {"/OEM/SHOWLOGO", false},
                       {"/OEM/SLEEP", 0}});
        // The simulated session ends by itself shortly after it started.
        qputenv("RDPVIEW_SIM_STAY_MS", "300");
        qputenv("RDPVIEW_SIM_LOG", QFile::encodeName(TestEnv::Work() + "/rdpview-sim.jsonl"));
        login = new LoginWindow;
    }

    void cleanupTestCase() { delete login; }

    void doubleClickRunsTheLauncher()
    {
        login->findChild<QLineEdit*>("userEdit")->setText("demo");
        login->findChild<QLineEdit*>("passwordEdit")->setText("demo123");
        ModalCatcher boxes;
        login->loginButtonClick();
        QCOMPARE(KIVController::User->GetState(), int(USER_LOGIN));
        AppMenuBox* menu = login->AppMenu();
        QVERIFY(menu->isVisible());
        QListWidgetItem* item = menu->List()->item(0);
        QVERIFY(item);
        const QString appId = item->data(Qt::UserRole).toString();
        const QString clusterId = item->data(Qt::UserRole + 1).toString();

        QSignalSpy registry(KIVController::User, &UserManager::registryChanged);
        QTest::ignoreMessage(QtDebugMsg, "applaunchProcessStarted()");
        QTest::ignoreMessage(QtDebugMsg, "applaunchProcessFinished(): NormalExit 0");
        menu->itemDoubleClicked(item);
        QVERIFY(!menu->isVisible());

        // Registered by the launcher (code 2), then gone again when the session ended (code 5).
        QTRY_VERIFY_WITH_TIMEOUT(registry.size() >= 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(KIVController::User->GetActiveAppList().isEmpty() && registry.size() >= 2, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(menu->findChildren<CallPThread*>().isEmpty(), 15000);
        QCOMPARE(boxes.boxes().size(), 0);

        QFile log(TestEnv::Work() + "/rdpview-sim.jsonl");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const QJsonObject launch = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(launch.value("mode").toString(), QString("record"));
        QCOMPARE(launch.value("user").toString(), QString("kivdemo"));
        QVERIFY(!appId.isEmpty() && !clusterId.isEmpty());
    }
};

QTEST_MAIN(TestKivdeskLaunch)
#include "test_kivdesk_launch.moc"
