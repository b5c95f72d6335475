#include "IpcMessage.h"

#include <QJsonDocument>
#include <QtTest>

class TestIpcMessage : public QObject
{
    Q_OBJECT
private slots:
    void buildIsCompactEnvelope()
    {
        const QByteArray packet = IpcMessage::Build(IPC_TOAST, QJsonObject{{"Toast", "x"}});
        QVERIFY(!packet.contains(' ') && !packet.contains('\n'));
        const QJsonObject o = QJsonDocument::fromJson(packet).object();
        QCOMPARE(o.value("PacketID").toInt(), 1);
        QCOMPARE(o.value("Data").toObject().value("Toast").toString(), QString("x"));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("hasId");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("hasData");
        QTest::newRow("plain") << QByteArray(R"({"PacketID":3,"Data":{"Name":"a"}})") << true << 3 << true;
        QTest::newRow("zero terminated") << QByteArray(R"({"PacketID":1,"Data":{}})"
                                                       "\0junk",
                                                       29)
                                         << true << 1 << true;
        QTest::newRow("id as text") << QByteArray(R"({"PacketID":"2","Data":{}})") << true << 0 << true;
        QTest::newRow("fractional id") << QByteArray(R"({"PacketID":2.5})") << true << 0 << false;
        QTest::newRow("no id") << QByteArray(R"({"Data":{}})") << false << 0 << true;
        QTest::newRow("array") << QByteArray("[1,2]") << false << 0 << false;
        QTest::newRow("garbage") << QByteArray("\xff\xfe{{{") << false << 0 << false;
        QTest::newRow("empty") << QByteArray() << false << 0 << false;
        QTest::newRow("leading zero byte") << QByteArray("\0{\"PacketID\":1}", 15) << false << 0 << false;
    }

    void parse()
    {
        QFETCH(QByteArray, packet);
        QFETCH(bool, hasId);
        QFETCH(int, code);
        QFETCH(bool, hasData);
        const QJsonObject o = IpcMessage::Parse(packet);
        int got = -1;
        QCOMPARE(IpcMessage::PacketId(o, &got), hasId);
        if (hasId)
            QCOMPARE(got, code);
        QJsonObject data;
        QCOMPARE(IpcMessage::PacketData(o, &data), hasData);
    }
};

QTEST_GUILESS_MAIN(TestIpcMessage)
#include "test_ipcmessage.moc"
