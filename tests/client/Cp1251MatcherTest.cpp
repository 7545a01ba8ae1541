#include "client/Cp1251Matcher.h"

#include "platform/Cp1251.h"

#include <string>

#include <QTest>

// The filter's case-blind search, against the plain one: fold both sides with QString and look for the needle.
class TCp1251MatcherTest : public QObject
{
    Q_OBJECT

private slots:
    void findsTheNeedleIgnoringCase_data();
    void findsTheNeedleIgnoringCase();
};

void TCp1251MatcherTest::findsTheNeedleIgnoringCase_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<QString>("text"); // stored as Windows-1251
    QTest::addColumn<bool>("found");

    QTest::newRow("empty needle") << QString() << QStringLiteral("abc") << true;
    QTest::newRow("empty text") << QStringLiteral("a") << QString() << false;
    QTest::newRow("longer than the text") << QStringLiteral("user01") << QStringLiteral("user0") << false;
    QTest::newRow("the whole text") << QStringLiteral("user01") << QStringLiteral("user01") << true;
    QTest::newRow("at the start") << QStringLiteral("user") << QStringLiteral("user012345") << true;
    QTest::newRow("at the very end") << QStringLiteral("345") << QStringLiteral("user012345") << true;
    QTest::newRow("after a false start") << QStringLiteral("aab") << QStringLiteral("aaab") << true;
    QTest::newRow("only false starts") << QStringLiteral("user01") << QStringLiteral("useruser0user02") << false;
    QTest::newRow("capitals in the text") << QStringLiteral("user") << QStringLiteral("xUSER") << true;
    QTest::newRow("capitals in the needle") << QStringLiteral("WS-0") << QStringLiteral("ws-01") << true;
    QTest::newRow("both cases of the first letter") << QStringLiteral("ub") << QStringLiteral("uaUb") << true;
    QTest::newRow("the other case first") << QStringLiteral("ua") << QStringLiteral("Ubua") << true;
    QTest::newRow("Cyrillic capitals") << QString::fromUtf8("иванов") << QString::fromUtf8("Пётр ИВАНОВ") << true;
    QTest::newRow("yo") << QString::fromUtf8("ёж") << QString::fromUtf8("ЁЖИК") << true;
    QTest::newRow("e is not yo") << QString::fromUtf8("ёж") << QString::fromUtf8("ежик") << false;
    QTest::newRow("the capital earlier than the small letter")
        << QStringLiteral("ub") << QStringLiteral("UBuxx") << true;
    QTest::newRow("no case") << QStringLiteral("-01") << QStringLiteral("00:00:-01") << true;
}

void TCp1251MatcherTest::findsTheNeedleIgnoringCase()
{
    QFETCH(QString, needle);
    QFETCH(QString, text);
    QFETCH(bool, found);

    QCOMPARE(text.toLower().contains(needle.toLower()), found); // the case is what it says
    const TCp1251Needle search(needle);
    QVERIFY(search.Valid);
    QCOMPARE(search.In(Utf8ToCp1251(text.toStdString())), found);
}

QTEST_GUILESS_MAIN(TCp1251MatcherTest)
#include "Cp1251MatcherTest.moc"
