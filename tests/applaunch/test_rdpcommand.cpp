#include "CipherKeys.h"
#include "DesCipher.h"
#include "RdpCommand.h"

#include <QtTest>

class TestRdpCommand : public QObject
{
    Q_OBJECT
private slots:
    void port_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("valid");
        QTest::newRow("3389") << "3389" << true;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("65535") << "65535" << true;
        QTest::newRow("leading zero") << "03389" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("65536") << "65536" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank and option") << "3389 /rdp2tcp:/tmp/x" << false;
        QTest::newRow("sign") << "+3389" << false;
        QTest::newRow("trailing blank") << "3389 " << false;
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("٣٣٨٩") << false;
        QTest::newRow("six digits") << "000001" << false;
    }

    void port()
    {
        QFETCH(QString, port);
        QFETCH(bool, valid);
        QCOMPARE(RdpCommand::IsValidPort(port), valid);
    }

    void derivedPasswordDependsOnlyOnUser()
    {
        const QString p = RdpCommand::DerivedPassword("alice");
        QCOMPARE(p.size(), 11);
        QCOMPARE(p, RdpCommand::DerivedPassword("alice"));
        QVERIFY(p != RdpCommand::DerivedPassword("bob"));
        QCOMPARE(p.mid(3), p.mid(3).toUpper());
    }

    void oneArgumentPerField()
    {
        RdpCommand::Fields f;
        f.user = "u";
        f.password = "p";
        f.width = 1920;
        f.height = 1000;
        f.shell = "C:\\ZIvevizar.exe \"C:\\a b.exe\" \"\\\\tsclient\\home\\x y.txt\"";
        f.address = "10.1.1.1";
        f.port = "3389";
        f.title = "T-打开: /home/u/x y.txt";
        f.domain = "";
        f.withChannel = true;
        f.usb = "AB CD\"EF";
        const QStringList args = RdpCommand::Arguments(f);
        QCOMPARE(args.size(), 21);
        QCOMPARE(args.at(2), QStringLiteral("/w:1920"));
        QCOMPARE(args.at(3), QStringLiteral("/h:1000"));
        QCOMPARE(args.at(4).left(7), QStringLiteral("/shell:"));
        QCOMPARE(des_decrypt(args.at(4).mid(7), CipherKeys::kConnStrKey), f.shell);
        QCOMPARE(des_decrypt(args.at(7).mid(3), CipherKeys::kConnStrKey), f.title);
        QCOMPARE(args.at(8), QStringLiteral("/d:"));
        QCOMPARE(args.at(9), QStringLiteral("/usb:AB CD\"EF")); // stays one argument
        QCOMPARE(args.at(10), QStringLiteral("/rdp2tcp:/opt/tarnix/kiv/chanbridge"));
        QCOMPARE(args.last(), QStringLiteral("+clipboard"));

        f.withChannel = false;
        QCOMPARE(RdpCommand::Arguments(f).size(), 19);
        QVERIFY(RdpCommand::CommandLine(RdpCommand::Arguments(f)).startsWith("/opt/tarnix/kiv/rdpview.sh /u:"));
        QVERIFY(RdpCommand::CommandLine(args).contains(" /rdp2tcp:\"/opt/tarnix/kiv/chanbridge\" /cert-ignore"));
    }
};

QTEST_GUILESS_MAIN(TestRdpCommand)
#include "test_rdpcommand.moc"
