// The library calls some of its own slots by name (QMetaObject::invokeMethod
// with a string), which the compiler can't check: renaming a slot or
// changing an argument type would only fail at run time, as a call that
// silently never happens. Every such slot, with the argument list the calls
// pass, must exist.
#include "components/ComponentManager.h"
#include "transport/ClientThread.h"
#include "transport/DataBus.h"

#include <QMetaMethod>
#include <QtTest>

using namespace lpcserver;

Q_DECLARE_METATYPE(const QMetaObject*)

class TestInvokableNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void slotExists_data();
    void slotExists();
};

void TestInvokableNames::slotExists_data()
{
    QTest::addColumn<const QMetaObject*>("meta");
    QTest::addColumn<QByteArray>("signature");
    const QMetaObject* manager = &CComponentManager::staticMetaObject;
    const QMetaObject* bus = &CDataBus::staticMetaObject;
    const QMetaObject* connection = &CClientThreadPrivate::staticMetaObject;
    const QList<QPair<const QMetaObject*, QByteArray>> cases = {
        {manager, "Init(QString)"},
        {manager, "Uninit()"},
        {manager, "AddComponentWithID(CID,QString,QStringList)"},
        {manager, "RemoveComponent(CID)"},
        {manager, "OnComponentDumped(CID)"},
        {manager, "StartProcess(QProcess*,QString,QStringList)"},
        {bus, "StartListen()"},
        {bus, "StopListen()"},
        {connection, "OnSetSocketIdentifier()"},
        {connection, "OnReadyWrite()"},
        {connection, "OnClose()"},
    };
    for (const auto& slot : cases) {
        const QByteArray row = QByteArray(slot.first->className()) + "::" + slot.second;
        QTest::newRow(row.constData()) << slot.first << slot.second;
    }
}

void TestInvokableNames::slotExists()
{
    QFETCH(const QMetaObject*, meta);
    QFETCH(QByteArray, signature);
    // The form invokeMethod builds from the name and the Q_ARG type names.
    const QByteArray normalized = QMetaObject::normalizedSignature(signature.constData());
    QCOMPARE(normalized, signature);
    const int index = meta->indexOfMethod(normalized.constData());
    QVERIFY2(index >= 0, normalized.constData());
    QCOMPARE(meta->method(index).methodType(), QMetaMethod::Slot);
}

QTEST_GUILESS_MAIN(TestInvokableNames)
#include "tst_InvokableNames.moc"
