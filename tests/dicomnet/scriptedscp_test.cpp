/*
 * Tests the scripted SCP that the other tests play against. It should accept every class the
 * clients propose, record the association, its contexts and its release, and refuse to start on a
 * script with an unknown command.
 */
#include "dicomnettest.h"

#include <string>
#include <vector>

namespace {

// The scripted SCP accepts every class the clients of the system propose and records what it was offered.
TEST(ScriptedScpTest, AcceptsTheClientClassesAndRecordsTheAssociation)
{
    LogCapture log;
    ScriptedScp scp;
    ASSERT_TRUE(scp.start(QString())) << scp.output().toStdString();

    // Six classes that the clients of the system propose.
    const std::vector<std::string> classes = {
        "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.1.9", "1.2.840.10008.5.1.1.18",
        "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.31"};
    Scu scu;
    // One extra transfer syntax is given; the record shows it ahead of the three that the Scu
    // proposes as well.
    ASSERT_TRUE(scu.connect("ORVELLO", "SCRIPTED", "127.0.0.1", scp.port(), classes, {"1.2.840.10008.1.2.5"}, 16384, 2));
    for (const std::string& sopClass : classes)
        EXPECT_TRUE(scu.isAccepted(sopClass)) << sopClass;
    // A class that was not proposed is not accepted.
    EXPECT_FALSE(scu.isAccepted("1.2.840.10008.5.1.4.1.1.2"));
    scu.release();

    EXPECT_TRUE(eventuallyContains([&] { return scp.record(); }, QStringLiteral("RELEASE")));
    const QString record = scp.record();
    EXPECT_TRUE(record.startsWith(QStringLiteral("ASSOCIATION calling=ORVELLO called=SCRIPTED\n"))) << record.toStdString();
    // The sixth class gets context ID 11, the sixth odd ID after 1, 3, 5, 7 and 9.
    EXPECT_TRUE(record.contains(QStringLiteral(
        "CONTEXT id=11 abstract=1.2.840.10008.5.1.4.31 result=accepted "
        "proposed=1.2.840.10008.1.2.5\\1.2.840.10008.1.2.1\\1.2.840.10008.1.2.2\\1.2.840.10008.1.2\n")))
        << record.toStdString();
    EXPECT_TRUE(record.endsWith(QStringLiteral("RELEASE\n"))) << record.toStdString();
}

TEST(ScriptedScpTest, InvalidScriptDoesNotStart)
{
    ScriptedScp scp;
    // The misspelled command on the second line of the script stops the start, and the output
    // names that line.
    EXPECT_FALSE(scp.start(QStringLiteral("receive\nrespnd 0000\n")));
    EXPECT_TRUE(scp.output().contains(QStringLiteral("line 2: unknown command respnd"))) << scp.output().toStdString();
}

} // namespace
