// The shipped program as a child process: exit code, environment and SIGQUIT as the desktop sees them.
#include "LaunchFixtures.h"

#include "ConfigManager.h"
#include "TestEnv.h"
#include "kiv_ipc.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/mount.h>

using namespace LaunchFixtures;

class TestApplaunchProgram : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeKivdesk> kiv;
    std::unique_ptr<FakePlatform> plat;

    QJsonObject Conn()
    {
        return {{"ip", "10.0.0.5"},       {"port", "3389"},    {"userName", "alice"},
                {"passwordMD5", "pw1"},   {"domain", "corp"},  {"exePath", "C:\\w.exe"},
                {"appParameter", "null"}, {"appName", "Word"}, {"selfName", "self"}};
    }

    void Start(QProcess& p, const QProcessEnvironment& env)
    {
        WriteConfig(VERSION_2020, QStringLiteral("127.0.0.1:%1").arg(plat->Port()));
        plat->body = EncryptOptions(Json(Conn()), VERSION_2020);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(TestEnv::StageDir() + QStringLiteral("/applaunch"), {"app1", "cl1"});
        QVERIFY(p.waitForStarted(5000));
    }

private slots:
    void initTestCase()
    {
        KIV_REQUIRE_NAMESPACE();
        qRegisterMetaType<QProcess::ExitStatus>();
        const QString dir = TestEnv::Work() + QStringLiteral("/kiv");
        QVERIFY(QDir().mkpath(dir));
        InstallRdpviewStandin(dir);
        QCOMPARE(::mount(QFile::encodeName(dir).constData(), "/opt/tarnix/kiv", nullptr, MS_BIND, nullptr), 0);
        QVERIFY(QFile::exists(TestEnv::StageDir() + QStringLiteral("/applaunch")));
    }

    void init()
    {
        ResetRdpview();
        kiv = std::make_unique<FakeKivdesk>();
        QVERIFY(kiv->Listen());
        plat = std::make_unique<FakePlatform>();
        QVERIFY(plat->Listen());
    }

    void cleanup()
    {
        kiv.reset();
        plat.reset();
    }

    void exitCodeAndEnvironment_data()
    {
        QTest::addColumn<QString>("userGl"); // null: not set by the user
        QTest::addColumn<QByteArray>("expectedGl");
        QTest::newRow("not set") << QString() << QByteArray("QT_XCB_GL_INTEGRATION=none\n");
        QTest::newRow("set by the user") << "xcb_egl" << QByteArray("QT_XCB_GL_INTEGRATION=xcb_egl\n");
    }

    void exitCodeAndEnvironment()
    {
        QFETCH(QString, userGl);
        QFETCH(QByteArray, expectedGl);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_XCB_GL_INTEGRATION");
        if (!userGl.isNull())
            env.insert("QT_XCB_GL_INTEGRATION", userGl);
        SetRdpview("rc", "7");
        QProcess p;
        QSignalSpy finished(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        Start(p, env);
        // The fakes answer from this event loop: wait in it.
        QVERIFY(finished.wait(15000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 7);
        QCOMPARE(RdpviewCalls(), 1);
        QVERIFY2(("\n" + RdpviewEnv()).contains("\n" + expectedGl), RdpviewEnv().constData());
        QTRY_COMPARE(kiv->Packets(IPC_REG).size(), 1);
        QTRY_COMPARE(kiv->Packets(IPC_OFFLINE).size(), 1);
        QCOMPARE(kiv->Packets(IPC_OFFLINE).first(), (QJsonObject{{"appid", "app1"}, {"clusterid", "cl1"}}));

        // Diagnostics go to the daily file, not the console.
        QFile log(TestEnv::Home() + "/kivlog/applaunch-" + QDate::currentDate().toString("yyyyMMdd") + ".log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("] QString cmdstr: /opt/tarnix/kiv/rdpview.sh /u:"));
    }

    void sigquitEndsClientAndLauncher()
    {
        SetRdpview("hold", "");
        QProcess p;
        QSignalSpy finished(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        Start(p, QProcessEnvironment::systemEnvironment());
        QTRY_COMPARE_WITH_TIMEOUT(RdpviewCalls(), 1, 10000);
        QTRY_VERIFY(RdpviewPid() > 0);
        const pid_t client = static_cast<pid_t>(RdpviewPid());
        QCOMPARE(::kill(static_cast<pid_t>(p.processId()), SIGQUIT), 0);
        QVERIFY(finished.wait(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + SIGQUIT);
        QTRY_VERIFY(::kill(client, 0) != 0);
        QTRY_COMPARE(kiv->Packets(IPC_OFFLINE).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestApplaunchProgram)
#include "test_applaunch_program.moc"
