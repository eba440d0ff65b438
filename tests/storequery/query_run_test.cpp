#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "spool/job.h"
#include "storequery/query.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const char* const failedLine = "[ERROR      ] : Performing query failed. ";
const char* const performedLine = "[SUCCESS    ] : Query performed. ";

// The job's value of a tag as text; "<absent>" when the job has no such element.
std::string jobValue(Job& job, const DcmTagKey& tag)
{
    if (!job.dataset()->tagExists(tag))
        return "<absent>";
    OFString value;
    job.dataset()->findAndGetOFStringArray(tag, value);
    return value.c_str();
}

bool saveDataset(DcmDataset& dataset, const QString& path)
{
    DcmFileFormat file(&dataset);
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// A query of class Q configured for the peer, with the return keys given in the tag notation. The log is marked
// after its configuration.
template <class Q>
std::unique_ptr<Q> makeQuery(LogCapture& log, const QString& peerAeTitle, quint16 port, const QStringList& keys)
{
    QString children;
    for (const QString& key : keys)
        children += QStringLiteral("<DcmTag tag=\"%1\"/>").arg(key);
    const QString xml = QStringLiteral("<Query><ConnectionParameters><PeerAeTitle>%1</PeerAeTitle><Host>127.0.0.1"
                                       "</Host><Port>%2</Port><AssociationTimeout>5</AssociationTimeout>"
                                       "</ConnectionParameters>%3</Query>")
                            .arg(peerAeTitle)
                            .arg(port)
                            .arg(children);
    auto query = std::make_unique<Q>();
    if (!query->parse(xmlDocument(xml).documentElement()))
        return nullptr;
    log.mark();
    return query;
}

// --- Modality worklist: wlmscpfs -----------------------------------------------------------------------------

// Two scheduled steps, of patients PID1 and PID2, under the called AE title WLAE; the peer writes every
// identifier it receives into REQ.
class WorklistQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QList<QByteArray> entries;
        for (int n = 1; n <= 2; ++n) {
            const QByteArray id = QByteArray::number(n);
            entries.append(patient(n) + "(0010,0020) LO [PID" + id
                           + "]\n(0010,0030) DA [19700101]\n(0010,0040) CS [F]\n(0032,1060) LO [EXAM]\n");
        }
        ASSERT_TRUE(peer.start(entries)) << peer.output().toStdString();
    }

    // The character set and name of the patient of entry n, as dump lines.
    virtual QByteArray patient(int n) const
    {
        return "(0008,0005) CS [ISO_IR 100]\n(0010,0010) PN [DOE^JANE" + QByteArray::number(n) + "]\n";
    }

    // The identifier the peer received, as its text dump.
    QString receivedIdentifier() const
    {
        const QStringList identifiers = peer.receivedIdentifiers();
        if (identifiers.size() != 1)
            return QStringLiteral("%1 identifiers").arg(identifiers.size());
        return identifiers.first();
    }

    LogCapture log;
    WorklistProvider peer;
    Job job;
};

TEST_F(WorklistQueryTest, OneMatchFillsTheJob)
{
    job.dataset()->putAndInsertString(DCM_PatientID, "PID2");
    job.dataset()->putAndInsertString(DCM_AccessionNumber, "");
    job.setFlag(JobFlag::QueryPartial, true);
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("WLAE"), peer.port(),
                                                {QStringLiteral("(0010,0020)"), QStringLiteral("(0008,0050)"),
                                                 QStringLiteral("(0010,0030)")});
    ASSERT_NE(query, nullptr);

    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_TRUE(job.queryFound());
    EXPECT_FALSE(job.queryPartial());
    EXPECT_EQ(jobValue(job, DCM_PatientID), "PID2");
    EXPECT_EQ(jobValue(job, DCM_PatientName), "DOE^JANE2");
    EXPECT_EQ(jobValue(job, DCM_AccessionNumber), "ACC2");
    EXPECT_EQ(jobValue(job, DCM_PatientBirthDate), "19700101");
    // The scheduled step has no text value: its attributes stay out of the job.
    EXPECT_EQ(jobValue(job, DCM_ScheduledProcedureStepSequence), "<absent>");
    EXPECT_EQ(jobValue(job, DCM_Modality), "<absent>");

    const QStringList lines = log.newLines();
    EXPECT_NE(indexOfRun(lines, splitLines(
                                    "[INFO       ] :   Preparing query identifier. \n"
                                    "[INFO       ] :     Job dataset has the tag: `PatientID' inserted. Copying its "
                                    "value: `PID2' to query identifier. \n"
                                    "[INFO       ] :     Job's dataset doesn't contain tag: `AccessionNumber'. "
                                    "Inserting blank to query identifier. \n"
                                    "[INFO       ] :     Job's dataset doesn't contain tag: `PatientBirthDate'. "
                                    "Inserting blank to query identifier. \n"
                                    "[INFO       ] :     Query dataset does not contain Required tag: `Patient Name'. "
                                    "Inserting blank. \n"
                                    "[INFO       ] :   Query dataset prepared. \n")),
              -1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Query returned with 1 matching results. ")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[INFO       ] :   Inserting tag: `PatientName' with the value: `DOE^JANE2'. ")));
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Performing Modality Worklist Information Model Query. "));
    EXPECT_EQ(lines.last(), QLatin1String(performedLine));

    // Keys at the top level, the empty scheduled step in the sequence, no level.
    const QString identifier = receivedIdentifier();
    EXPECT_TRUE(identifier.contains(QStringLiteral("(0010,0020) LO [PID2]"))) << identifier.toStdString();
    EXPECT_TRUE(identifier.contains(QStringLiteral("(0040,0001) AE (no value available)")));
    EXPECT_TRUE(identifier.contains(QStringLiteral("(0040,0006) PN (no value available)")));
    EXPECT_FALSE(identifier.contains(QStringLiteral("(0008,0052)")));
}

TEST_F(WorklistQueryTest, TwoMatchesAreAPartialResultAndOnlyTheFirstIsCopied)
{
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("WLAE"), peer.port(), {});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job));
    EXPECT_TRUE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    EXPECT_TRUE(log.newLines().contains(QStringLiteral("[INFO       ] :   Query returned with 2 matching results. ")));
    // Name and ID come from one and the same match.
    const std::string id = jobValue(job, DCM_PatientID);
    ASSERT_TRUE(id == "PID1" || id == "PID2") << id;
    EXPECT_EQ(jobValue(job, DCM_PatientName), "DOE^JANE" + id.substr(3));
}

TEST_F(WorklistQueryTest, NoMatchClearsFoundAndKeepsTheRest)
{
    job.dataset()->putAndInsertString(DCM_PatientID, "NOBODY");
    job.setFlag(JobFlag::QueryFound | JobFlag::QueryPartial, true);
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("WLAE"), peer.port(),
                                                {QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job));
    EXPECT_FALSE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    EXPECT_EQ(job.dataset()->card(), 1u);
    EXPECT_EQ(jobValue(job, DCM_PatientID), "NOBODY");
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Query returned with 0 matching results. ")));
    EXPECT_EQ(lines.last(), QLatin1String(performedLine));
}

TEST_F(WorklistQueryTest, RejectedAssociationLeavesTheJobAlone)
{
    job.setFlag(JobFlag::QueryFound, true);
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("OTHERAE"), peer.port(), {});
    ASSERT_NE(query, nullptr);
    EXPECT_FALSE(query->perform(job));
    EXPECT_EQ(job.flags(), int(JobFlag::QueryFound));
    EXPECT_EQ(job.dataset()->card(), 0u);
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Unable to establish connection. "),
                           QLatin1String(failedLine)}));
}

// An answer that declares no character set and holds bytes beyond ASCII (a worklist file kept in another set,
// which wlmscpfs serves as it is) is read in the set its bytes are in: UTF-8 where every such byte of the answer
// belongs to well-formed UTF-8, otherwise Latin-1, with one WARNING that names the first such value and the set.
// Read as Latin-1, bytes 0x80 to 0x9F, which Latin-1 does not hold, leave the value out.
struct UndeclaredCase {
    const char* name;
    const char* nameBytes;    // the second patient's name as the worklist file holds it, without a set
    const char* alertBytes;   // the second patient's Medical Alerts, likewise
    const char* stored;       // the job's Patient's Name bytes afterwards
    const char* alertStored;  // the job's Medical Alerts bytes afterwards
    const char* characterSet; // the job's (0008,0005) afterwards
    std::vector<const char*> warnings;
};

void PrintTo(const UndeclaredCase& c, std::ostream* os) { *os << c.name; }

class UndeclaredWorklistTest : public WorklistQueryTest, public ::testing::WithParamInterface<UndeclaredCase> {
protected:
    QByteArray patient(int n) const override
    {
        return n == 2 ? "(0010,0010) PN [" + QByteArray(GetParam().nameBytes) + "]\n(0010,2000) LO ["
                            + QByteArray(GetParam().alertBytes) + "]\n"
                      : WorklistQueryTest::patient(n);
    }
};

TEST_P(UndeclaredWorklistTest, BytesBeyondAsciiAreSaidOnce)
{
    const UndeclaredCase& c = GetParam();
    job.dataset()->putAndInsertString(DCM_PatientID, "PID2");
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("WLAE"), peer.port(),
                                                {QStringLiteral("(0010,0020)"), QStringLiteral("(0010,0010)"),
                                                 QStringLiteral("(0010,2000)")});
    ASSERT_NE(query, nullptr);

    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_EQ(jobValue(job, DCM_PatientName), c.stored);
    EXPECT_EQ(jobValue(job, DCM_MedicalAlerts), c.alertStored);
    EXPECT_EQ(jobValue(job, DCM_SpecificCharacterSet), c.characterSet);
    QStringList expected;
    for (const char* warning : c.warnings)
        expected.append(QStringLiteral("[WARNING    ] :   %1 ").arg(QString::fromUtf8(warning)));
    EXPECT_EQ(log.newLines().filter(QStringLiteral("[WARNING")), expected) << log.newLines().join('\n').toStdString();
}

#define READ_AS(set) \
    "The answer declares no character set, but the value of `PatientName' holds bytes outside ASCII. Reading the " \
    "answer in: `" set "'."

const char* const undeclaredCyrillic = "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d";  // ИВАН in UTF-8

INSTANTIATE_TEST_SUITE_P(
    Names, UndeclaredWorklistTest,
    ::testing::Values(
        UndeclaredCase{"latin1Bytes", "REN\xe9" "E^JOS\xe9", "ALERT\xe9", "REN\xe9" "E^JOS\xe9", "ALERT\xe9",
                       "ISO_IR 100", {READ_AS("ISO_IR 100")}},
        // UTF-8 throughout: read as UTF-8, and stored in the set its text needs.
        UndeclaredCase{"utf8WithinLatin1", "M\xc3\xbcLLER^J\xc3\xb6RG", "ALERT\xc3\xa9", "M\xfcLLER^J\xf6RG",
                       "ALERT\xe9", "ISO_IR 100", {READ_AS("ISO_IR 192")}},
        UndeclaredCase{"utf8Cyrillic", undeclaredCyrillic, "ALERT\xc3\xa9", undeclaredCyrillic, "ALERT\xc3\xa9",
                       "ISO_IR 192", {READ_AS("ISO_IR 192")}},
        // One value that is no UTF-8 makes the whole answer Latin-1: UTF-8 beyond Latin-1 then has bytes 0x80
        // to 0x9F and is left out, UTF-8 within it reads as two Latin-1 characters.
        UndeclaredCase{"utf8CyrillicBesideLatin1", undeclaredCyrillic, "ALERT\xe9", "<absent>", "ALERT\xe9",
                       "ISO_IR 100",
                       {READ_AS("ISO_IR 100"),
                        "The default repertoire (no Specific Character Set) cannot decode the value of "
                        "`PatientName'. Leaving it out."}},
        UndeclaredCase{"utf8WithinLatin1BesideLatin1", "M\xc3\xbcLLER", "ALERT\xe9", "M\xc3\xbcLLER", "ALERT\xe9",
                       "ISO_IR 100", {READ_AS("ISO_IR 100")}}),
    [](const ::testing::TestParamInfo<UndeclaredCase>& info) { return std::string(info.param.name); });
#undef READ_AS

// --- Patient and Study Root: dcmqrscp ------------------------------------------------------------------------

// An archive under the called AE title QRSCP holding two studies of patient PID1 and one of PID2.
class RootQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.start()) << peer.output().toStdString();

        QStringList files;
        const char* const studies[][4] = {{"PID1", "DOE^JOHN", "1.2.826.0.1.3680043.2.1125.9.1", "ACC11"},
                                          {"PID1", "DOE^JOHN", "1.2.826.0.1.3680043.2.1125.9.2", "ACC12"},
                                          {"PID2", "ROE^RICHARD", "1.2.826.0.1.3680043.2.1125.9.3", "ACC21"}};
        int n = 0;
        for (const auto& study : studies) {
            ++n;
            DcmDataset dataset;
            dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
            dataset.putAndInsertString(DCM_SOPInstanceUID,
                                       QByteArray("1.2.826.0.1.3680043.2.1125.8.").append(QByteArray::number(n)));
            dataset.putAndInsertString(DCM_PatientID, study[0]);
            dataset.putAndInsertString(DCM_PatientName, study[1]);
            dataset.putAndInsertString(DCM_PatientBirthDate, "19600202");
            dataset.putAndInsertString(DCM_StudyInstanceUID, study[2]);
            dataset.putAndInsertString(DCM_AccessionNumber, study[3]);
            dataset.putAndInsertString(DCM_StudyDate, "20240301");
            dataset.putAndInsertString(DCM_StudyTime, "101500");
            dataset.putAndInsertString(DCM_StudyID, "S" + QByteArray::number(n));
            dataset.putAndInsertString(DCM_SeriesInstanceUID,
                                       QByteArray("1.2.826.0.1.3680043.2.1125.7.").append(QByteArray::number(n)));
            dataset.putAndInsertString(DCM_Modality, "OT");
            dataset.putAndInsertString(DCM_InstanceNumber, "1");
            const QString path = peer.directory() + QStringLiteral("/in%1.dcm").arg(n);
            ASSERT_TRUE(saveDataset(dataset, path));
            files.append(path);
        }
        ASSERT_TRUE(peer.store(files)) << peer.output().toStdString();
    }

    LogCapture log;
    QueryArchive peer;
    Job job;
};

TEST_F(RootQueryTest, PatientQueryCopiesThePatientButNotTheLevel)
{
    job.dataset()->putAndInsertString(DCM_PatientID, "PID2");
    job.dataset()->putAndInsertString(DCM_QueryRetrieveLevel, "JOB");
    const auto query = makeQuery<PatientQuery>(log, QStringLiteral("QRSCP"), peer.port(),
                                               {QStringLiteral("(0010,0020)"), QStringLiteral("(0010,0030)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_TRUE(job.queryFound());
    EXPECT_FALSE(job.queryPartial());
    EXPECT_EQ(jobValue(job, DCM_PatientName), "ROE^RICHARD");
    EXPECT_EQ(jobValue(job, DCM_PatientBirthDate), "19600202");
    EXPECT_EQ(jobValue(job, DCM_QueryRetrieveLevel), "JOB");
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Performing Patient Root Information Model Query. "));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :   Ignoring QueryRetrieveLevel tag value. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :     Job's dataset has already a tag: `PatientID' "
                                              "inserted. Copying its value: `PID2'. ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :     Query dataset does not contain Required tag: "
                                              "`Patient's Name'. Inserting blank. ")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[INFO       ] :     Query dataset does not contain Required tag: "
                                               "`Patient ID'. Inserting blank. ")));
}

TEST_F(RootQueryTest, StudyQueryOfAPatientWithTwoStudiesIsPartial)
{
    job.dataset()->putAndInsertString(DCM_PatientID, "PID1");
    const auto query =
        makeQuery<StudyQuery>(log, QStringLiteral("QRSCP"), peer.port(), {QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();
    EXPECT_TRUE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    const std::string accession = jobValue(job, DCM_AccessionNumber);
    EXPECT_TRUE(accession == "ACC11" || accession == "ACC12") << accession;
    EXPECT_EQ(jobValue(job, DCM_StudyInstanceUID),
              accession == "ACC11" ? "1.2.826.0.1.3680043.2.1125.9.1" : "1.2.826.0.1.3680043.2.1125.9.2");
    EXPECT_EQ(jobValue(job, DCM_StudyDate), "20240301");
    const QStringList lines = log.newLines();
    EXPECT_EQ(lines.first(), QStringLiteral("[INFO       ] : Performing Study Root Information Model Query. "));
    EXPECT_NE(indexOfRun(lines, splitLines("[INFO       ] :     Query dataset does not contain Required tag: "
                                           "`Study Date'. Inserting blank. \n"
                                           "[INFO       ] :     Query dataset does not contain Required tag: "
                                           "`Study Time'. Inserting blank. \n"
                                           "[INFO       ] :     Query dataset does not contain Required tag: "
                                           "`Accession Number'. Inserting blank. \n"
                                           "[INFO       ] :     Query dataset does not contain Required tag: "
                                           "`Study ID'. Inserting blank. \n"
                                           "[INFO       ] :     Query dataset does not contain Required tag: "
                                           "`Study Instance ID'. Inserting blank. \n"
                                           "[INFO       ] :   Query dataset prepared. \n")),
              -1)
        << lines.join('\n').toStdString();
}

// A study key with a value narrows the match; the required-key step leaves it alone.
TEST_F(RootQueryTest, StudyInstanceUidKeyWithAValueIsSent)
{
    job.dataset()->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.9.2");
    const auto query = makeQuery<StudyQuery>(log, QStringLiteral("QRSCP"), peer.port(),
                                             {QStringLiteral("(0020,000D)"), QStringLiteral("(0010,0010)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job));
    EXPECT_TRUE(job.queryFound());
    EXPECT_FALSE(job.queryPartial());
    EXPECT_EQ(jobValue(job, DCM_AccessionNumber), "ACC12");
    EXPECT_EQ(jobValue(job, DCM_PatientName), "DOE^JOHN");
    EXPECT_FALSE(log.contains(QStringLiteral("Required tag: `Study Instance ID'")));
}

// A level key whose job value is empty replaces the level; the archive refuses an empty level (0xA900), which
// fails the run and leaves the job as it was.
TEST_F(RootQueryTest, EmptiedLevelFailsAndLeavesTheJobAlone)
{
    job.setFlag(JobFlag::QueryPartial, true);
    const auto query =
        makeQuery<PatientQuery>(log, QStringLiteral("QRSCP"), peer.port(), {QStringLiteral("(0008,0052)")});
    ASSERT_NE(query, nullptr);
    EXPECT_FALSE(query->perform(job));
    EXPECT_EQ(job.flags(), int(JobFlag::QueryPartial));
    EXPECT_EQ(job.dataset()->card(), 0u);
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO       ] :     Job's dataset doesn't contain tag: "
                                              "`QueryRetrieveLevel'. Inserting blank. ")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[ERROR      ] :         Received status: `Identifier does not match SOP Class'. ")))
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Query failed. "), QLatin1String(failedLine)}));
}

// --- Answers no real peer gives: the scripted SCP -----------------------------------------------------------

class ScriptedQueryTest : public ::testing::Test {
protected:
    // Writes an answer into the SCP's directory as <name>.dcm.
    void writeAnswer(const char* name, const std::function<void(DcmDataset&)>& fill)
    {
        DcmDataset answer;
        fill(answer);
        ASSERT_TRUE(saveDataset(answer, QDir(scp.directory()).filePath(QString::fromLatin1(name) + ".dcm")));
    }

    LogCapture log;
    ScriptedScp scp;
    Job job;
};

// Three answers: both flags set, only the first one's attributes reach the job; an empty answer element empties
// the job's element, the echoed level is not copied, binary elements are skipped.
TEST_F(ScriptedQueryTest, FirstOfThreeAnswersIsMerged)
{
    writeAnswer("A", [](DcmDataset& a) {
        a.putAndInsertString(DCM_QueryRetrieveLevel, "PATIENT");
        a.putAndInsertString(DCM_PatientName, "FIRST^ANSWER");
        a.putAndInsertString(DCM_PatientID, "");
        a.putAndInsertString(DCM_OtherPatientNames, "X1\\X2");
        a.putAndInsertUint16(DCM_Rows, 7);
    });
    writeAnswer("B", [](DcmDataset& a) {
        a.putAndInsertString(DCM_PatientName, "SECOND");
        a.putAndInsertString(DCM_PatientSex, "M");
    });
    writeAnswer("C", [](DcmDataset& a) { a.putAndInsertString(DCM_PatientName, "THIRD"); });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond ff00 dataset=B.dcm\n"
                                         "respond ff01 dataset=C.dcm\nrespond 0000\n")))
        << scp.output().toStdString();
    job.dataset()->putAndInsertString(DCM_PatientID, "OLD");
    job.dataset()->putAndInsertString(DCM_QueryRetrieveLevel, "MINE");
    const auto query = makeQuery<PatientQuery>(log, QStringLiteral("ANY"), scp.port(), {QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);

    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_TRUE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    EXPECT_EQ(jobValue(job, DCM_PatientName), "FIRST^ANSWER");
    EXPECT_EQ(jobValue(job, DCM_PatientID), "");
    EXPECT_EQ(jobValue(job, DCM_OtherPatientNames), "X1\\X2");
    EXPECT_EQ(jobValue(job, DCM_QueryRetrieveLevel), "MINE");
    EXPECT_EQ(jobValue(job, DCM_Rows), "<absent>");
    EXPECT_EQ(jobValue(job, DCM_PatientSex), "<absent>");

    const QStringList lines = log.newLines();
    EXPECT_NE(indexOfRun(lines, splitLines("[INFO       ] :   Query returned with 3 matching results. \n"
                                           "[INFO       ] :   Ignoring QueryRetrieveLevel tag value. \n"
                                           "[INFO       ] :   Inserting tag: `PatientName' with the value: "
                                           "`FIRST^ANSWER'. \n"
                                           "[INFO       ] :   Inserting tag: `PatientID' with the value: `'. \n"
                                           "[INFO       ] :   Inserting tag: `OtherPatientNames' with the value: "
                                           "`X1\\X2'. \n"
                                           "[SUCCESS    ] : Query performed. \n")),
              -1)
        << lines.join('\n').toStdString();
    // The identifier: level, the key with the job's value, the missing required key empty.
    const QString record = scp.record();
    EXPECT_TRUE(record.contains(QStringLiteral("(0008,0052) CS [PATIENT]"))) << record.toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("(0010,0020) LO [OLD]")));
    EXPECT_TRUE(record.contains(QStringLiteral("(0010,0010) PN (no value available)")));
    EXPECT_TRUE(record.contains(QStringLiteral("abstract=1.2.840.10008.5.1.4.1.2.1.1 result=accepted")));
}

// A peer with answers without end: the query keeps the first, cancels after the second and ends as a query of
// several matches, whatever the peer still had on the way; the peer saw the C-CANCEL.
TEST_F(ScriptedQueryTest, AnswersWithoutEndAreCancelledAfterTheSecond)
{
    writeAnswer("A", [](DcmDataset& a) {
        a.putAndInsertString(DCM_PatientName, "ANY^ONE");
        a.putAndInsertString(DCM_PatientComments, std::string(4096, 'x').c_str());
    });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\npending 0 dataset=A.dcm\n"))) << scp.output().toStdString();
    const auto query = makeQuery<PatientQuery>(log, QStringLiteral("ANY"), scp.port(), {QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);

    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_TRUE(job.queryFound());
    EXPECT_TRUE(job.queryPartial());
    EXPECT_EQ(jobValue(job, DCM_PatientName), "ANY^ONE");
    // Two answers, and those the peer sent before it saw the cancel.
    const QStringList counts = log.newLines().filter(QStringLiteral("Query returned with "));
    ASSERT_EQ(counts.size(), 1);
    const QRegularExpressionMatch count = QRegularExpression(QStringLiteral("with (\\d+) matching")).match(counts.first());
    ASSERT_TRUE(count.hasMatch()) << counts.first().toStdString();
    EXPECT_GE(count.captured(1).toInt(), 2);
    QString record = scp.record();
    for (int i = 0; i < 500 && !record.contains(QStringLiteral("PENDING sent=")); ++i) {
        QThread::msleep(20);
        record = scp.record();
    }
    EXPECT_TRUE(record.contains(QStringLiteral("command=0fff"))) << record.toStdString();
    // The peer stopped at the cancel, long before its 20000 answers.
    const int sent = record.section(QStringLiteral("PENDING sent="), 1).section(QLatin1Char('\n'), 0, 0).toInt();
    EXPECT_LT(sent, 20000);
}

// A worklist answer's scheduled step attributes are announced and skipped; a private key without a value
// representation and a sequence key never reach the identifier; a job value inside a sequence is not sent.
TEST_F(ScriptedQueryTest, WorklistAnswerSkipsTheScheduledStepAttributes)
{
    writeAnswer("A", [](DcmDataset& a) {
        a.putAndInsertString(DCM_PatientName, "DOE");
        DcmItem* item = nullptr;
        a.findOrCreateSequenceItem(DCM_ScheduledStepAttributesSequence, item);
        item->putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
    });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond 0000\n")))
        << scp.output().toStdString();
    // A value held only inside a sequence of the job is not the job's value.
    DcmItem* jobItem = nullptr;
    job.dataset()->findOrCreateSequenceItem(DCM_ReferencedPatientSequence, jobItem);
    jobItem->putAndInsertString(DCM_PatientID, "NESTED");
    const auto query = makeQuery<WorklistQuery>(log, QStringLiteral("ANY"), scp.port(),
                                                {QStringLiteral("(0017,1001)"), QStringLiteral("(0040,0270)"),
                                                 QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job));
    EXPECT_EQ(jobValue(job, DCM_PatientName), "DOE");
    EXPECT_EQ(jobValue(job, DCM_ScheduledStepAttributesSequence), "<absent>");
    EXPECT_EQ(jobValue(job, DCM_StudyInstanceUID), "<absent>");
    EXPECT_TRUE(log.newLines().contains(
        QStringLiteral("[INFO       ] :   Ignoring ScheduledStepAttributesSequence tag value. ")));
    const QString record = scp.record();
    EXPECT_FALSE(record.contains(QStringLiteral("(0017,"))) << record.toStdString();
    EXPECT_FALSE(record.contains(QStringLiteral("(0040,0270)")));
    EXPECT_TRUE(record.contains(QStringLiteral("(0040,0100) SQ")));
    EXPECT_TRUE(record.contains(QStringLiteral("(0010,0020) LO (no value available)")));
    EXPECT_FALSE(record.contains(QStringLiteral("NESTED")));
    EXPECT_TRUE(record.contains(QStringLiteral("abstract=1.2.840.10008.5.1.4.31 result=accepted")));
}

// A peer's value and the job's own value go into the job whole, but into the log capped.
TEST_F(ScriptedQueryTest, LongValuesAreCappedInTheLog)
{
    const QByteArray peerValue(10000, 'P');
    writeAnswer("A", [&](DcmDataset& a) { a.putAndInsertString(DCM_StudyDescription, peerValue.constData()); });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond 0000\n")))
        << scp.output().toStdString();
    const QByteArray jobValueText(6000, 'J');
    job.dataset()->putAndInsertString(DCM_PatientID, jobValueText.constData());
    const auto query = makeQuery<StudyQuery>(log, QStringLiteral("ANY"), scp.port(), {QStringLiteral("(0010,0020)")});
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();
    EXPECT_EQ(jobValue(job, DCM_StudyDescription), peerValue.toStdString());

    const QStringList lines = log.newLines();
    const QStringList inserted = lines.filter(QStringLiteral("Inserting tag: `StudyDescription' with the value: `"));
    ASSERT_EQ(inserted.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(inserted.first().contains(QString(4096, QLatin1Char('P')) + QStringLiteral("… (5904 more bytes)'.")))
        << inserted.first().toStdString();
    const QStringList copied = lines.filter(QStringLiteral("Copying its value: `"));
    ASSERT_EQ(copied.size(), 1);
    EXPECT_TRUE(copied.first().contains(QString(4096, QLatin1Char('J')) + QStringLiteral("… (1904 more bytes)'.")))
        << copied.first().toStdString();
}

// An answer value that its declared character set cannot decode is not guessed at: a WARNING names the set and
// the tag, the job keeps its own value, and the answer's ASCII values are merged all the same.
struct UndecodableCase {
    const char* name;
    const char* characterSet;
    const char* nameBytes;
    const char* warning;
};

void PrintTo(const UndecodableCase& c, std::ostream* os) { *os << c.name; }

// The WARNING for a known set that cannot decode the answer's Patient Name.
#define CANNOT_DECODE(set) \
    "Specific Character Set: `" set "' cannot decode the value of `PatientName'. Leaving it out."

class UndecodableAnswerTest : public ScriptedQueryTest, public ::testing::WithParamInterface<UndecodableCase> {};

TEST_P(UndecodableAnswerTest, ValueIsLeftOutWithAWarning)
{
    const UndecodableCase& c = GetParam();
    writeAnswer("A", [&](DcmDataset& a) {
        a.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
        a.putAndInsertString(DCM_PatientName, c.nameBytes);
        a.putAndInsertString(DCM_PatientID, "P7");
    });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond 0000\n")))
        << scp.output().toStdString();
    job.dataset()->putAndInsertString(DCM_PatientName, "OWN^NAME");
    const auto query = makeQuery<PatientQuery>(log, QStringLiteral("ANY"), scp.port(), {});
    ASSERT_NE(query, nullptr);

    ASSERT_TRUE(query->perform(job)) << log.newLines().join('\n').toStdString();

    EXPECT_EQ(jobValue(job, DCM_PatientName), "OWN^NAME");
    EXPECT_EQ(jobValue(job, DCM_PatientID), "P7");
    EXPECT_EQ(jobValue(job, DCM_SpecificCharacterSet), "<absent>");
    const QStringList lines = log.newLines();
    EXPECT_NE(indexOfRun(lines, {QStringLiteral("[WARNING    ] :   %1 ").arg(QString::fromUtf8(c.warning)),
                                 QStringLiteral("[INFO       ] :   Inserting tag: `PatientID' with the value: `P7'. ")}),
              -1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("`PatientName' with the value")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, UndecodableAnswerTest,
    ::testing::Values(UndecodableCase{"invalidUtf8", "ISO_IR 192", "M\xfcller", CANNOT_DECODE("ISO_IR 192")},
                      // A term that names no set is said to be unknown.
                      UndecodableCase{"unknownSet", "ISO_IR 999", "M\xfcller",
                                      "Specific Character Set: `ISO_IR 999' is not a defined term and cannot decode "
                                      "the value of `PatientName'. Leaving it out."},
                      UndecodableCase{"bytesOutsideTheKoreanSet", "ISO 2022 IR 149", "Hong=\xff\xfe",
                                      CANNOT_DECODE("ISO 2022 IR 149")},
                      // Escape sequences switch sets only under code extensions, which these sets are not.
                      UndecodableCase{"escapeUnderLatin1", "ISO_IR 100", "Hong=\x1b$)C\xc8\xab",
                                      CANNOT_DECODE("ISO_IR 100")},
                      UndecodableCase{"escapeUnderUtf8", "ISO_IR 192", "Hong=\x1b$)C\xc8\xab",
                                      CANNOT_DECODE("ISO_IR 192")},
                      // An answer without a set holds the default repertoire, and is named so.
                      UndecodableCase{"escapeWithoutASet", "", "Hong=\x1b$)C\xc8\xab",
                                      "The default repertoire (no Specific Character Set) cannot decode the value of "
                                      "`PatientName'. Leaving it out."}),
    [](const ::testing::TestParamInfo<UndecodableCase>& info) { return std::string(info.param.name); });
#undef CANNOT_DECODE

// A failure status after an answer fails the run; the answer does not reach the job.
TEST_F(ScriptedQueryTest, FailureStatusLeavesTheJobAlone)
{
    writeAnswer("A", [](DcmDataset& a) { a.putAndInsertString(DCM_PatientName, "DOE"); });
    ASSERT_TRUE(scp.start(QStringLiteral("receive\nrespond ff00 dataset=A.dcm\nrespond c001\n")))
        << scp.output().toStdString();
    job.setFlag(JobFlag::QueryFound, true);
    const auto query = makeQuery<StudyQuery>(log, QStringLiteral("ANY"), scp.port(), {});
    ASSERT_NE(query, nullptr);
    EXPECT_FALSE(query->perform(job));
    EXPECT_EQ(job.flags(), int(JobFlag::QueryFound));
    EXPECT_EQ(job.dataset()->card(), 0u);
    const QStringList lines = log.newLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[ERROR      ] :         Received status: `Unable to process'. ")))
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 2),
              (QStringList{QStringLiteral("[ERROR      ] :   Query failed. "), QLatin1String(failedLine)}));
}

} // namespace
