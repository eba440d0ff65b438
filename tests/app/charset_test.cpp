// DICOM text in one declared character set, seen from the archive: a job's names from every source (the
// printer driver's file name and contents file, SetTag, a query answer) reach storescp as text that decodes,
// under the Specific Character Set the stored instance itself declares, to the source text.

#include "app/actiontable.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/testsupport.h"
#include "core/dicomtags.h"
#include "spool/job.h"
#include "storequery/query.h"
#include "storequery/store.h"
#include "workflow/action.h"

#include <QDir>
#include <QDomElement>
#include <QImage>
#include <QProcess>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// One expected text of the stored instance: its tag and the source text in UTF-8.
struct StoredText {
    DcmTagKey tag;
    const char* text;
};

struct CharsetCase {
    const char* name;
    const char* printedFileName;   // line 1 of the job file, the bytes the driver wrote (Windows-1252 here)
    const char* contents;          // the contents text file's bytes; nullptr: the job has none
    const char* actions;           // action elements run in order before the Store; %QR% is the query peer's
                                   // port, %WL% the worklist's
    const char* characterSet;      // (0008,0005) of the stored instance
    std::vector<StoredText> texts;
    const char* rawName;           // when given: the stored Patient's Name bytes exactly
    const char* warning;           // when given: the one WARNING line that must be logged
    const char* info = nullptr;    // when given: an INFO line that must be logged
};

void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

// Records of the query archive: one patient in Latin-1, one in UTF-8, one in Korean under the single term
// that some archives declare for it (its name parts in KS X 1001, each designating it again), one in Latin-9.
const char* const latin1Record = "(0008,0005) CS [ISO_IR 100]\n(0010,0010) PN [M\xdcLLER^HANS]\n(0010,0020) LO [P100]\n";
const char* const utf8Record = "(0008,0005) CS [ISO_IR 192]\n"
                               "(0010,0010) PN [\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d]\n"
                               "(0010,0020) LO [P192]\n";
const char* const koreanRecord = "(0008,0005) CS [ISO 2022 IR 149]\n"
                                 "(0010,0010) PN [Hong^Gildong=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf]\n"
                                 "(0010,0020) LO [P149]\n";
// D€NT^ŒUVRE in Latin-9, whose euro sign and Œ are not Latin-1.
const char* const latin9Record = "(0008,0005) CS [ISO_IR 203]\n(0010,0010) PN [D\xa4NT^\xbcUVRE]\n(0010,0020) LO [P203]\n";

// Worklist entries that declare no set, as wlmscpfs serves a file kept so: two in UTF-8 (Cyrillic, whose bytes
// include 0x80 to 0x9F, and Latin-1 letters) and one in Latin-1.
const char* const utf8CyrillicEntry =
    "(0008,0090) PN [\xd0\x9f\xd0\x95\xd0\xa2\xd0\xa0\xd0\x9e\xd0\x92]\n"
    "(0010,0010) PN [\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d]\n"
    "(0010,0020) LO [W192]\n(0032,1060) LO [\xd0\xa0\xd0\xb5\xd0\xbd\xd1\x82\xd0\xb3\xd0\xb5\xd0\xbd]\n";
const char* const utf8Latin1Entry = "(0008,0090) PN [D\xc3\xbcrr]\n(0010,0010) PN [M\xc3\xbcller^J\xc3\xb6rg]\n"
                                    "(0010,0020) LO [W100]\n(0032,1060) LO [R\xc3\xb6ntgen]\n";
const char* const latin1Entry = "(0008,0090) PN [D\xfcrr]\n(0010,0010) PN [M\xfcller^J\xf6rg]\n"
                                "(0010,0020) LO [W001]\n(0032,1060) LO [R\xf6ntgen]\n";

// The text values of the dataset, nested ones included, that hold a byte 0x80 to 0x9F, by their tags.
QStringList valuesWithC1Bytes(DcmDataset& dataset)
{
    QStringList tags;
    DcmStack stack;
    while (dataset.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        OFString bytes;
        if (!object->isLeaf() || !isTextVr(object->ident())
            || static_cast<DcmElement*>(object)->getOFStringArray(bytes, OFFalse).bad())
            continue;
        if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) >= 0x80 && uchar(c) <= 0x9f; }))
            tags.append(QString::fromLatin1(DcmTag(object->getTag()).getTagName()));
    }
    return tags;
}

class CharsetTest : public ::testing::TestWithParam<CharsetCase> {
protected:
    void SetUp() override
    {
        QDir().mkpath(spool());
        QImage page(4, 3, QImage::Format_RGB32);
        page.fill(Qt::white);
        ASSERT_TRUE(page.save(spool() + QStringLiteral("/page1.png")));
    }

    QString spool() const { return tmp.path() + QStringLiteral("/spool"); }

    // The job as the driver writes it: its printed file name, the page, and the contents file when it has one.
    void writeAndParseJob(const QByteArray& printedFileName, const char* contents)
    {
        QByteArray dxi = printedFileName + "\n12-31-2024\n10-00-00\nhost\n\\\\client\nuser\nuser\nA4\n300 x 300\nColor\n"
                         + QFile::encodeName(spool() + QStringLiteral("/page1.png")) + '\n';
        if (contents != nullptr) {
            ASSERT_TRUE(writeFile(spool() + QStringLiteral("/contents.txt"), contents));
            dxi += QFile::encodeName(spool() + QStringLiteral("/contents.txt")) + '\n';
        }
        ASSERT_TRUE(writeFile(spool() + QStringLiteral("/job.dxi"), dxi));
        ASSERT_TRUE(job.parse(QFileInfo(spool() + QStringLiteral("/job.dxi"))));
    }

    // dcmqrscp under the called AE title QRSCP holding the records.
    void startQueryArchive()
    {
        ASSERT_TRUE(queryArchive.start()) << queryArchive.output().toStdString();
        const QDir root(queryArchive.directory());
        QStringList files;
        int n = 0;
        for (const char* record : {latin1Record, utf8Record, koreanRecord, latin9Record}) {
            ++n;
            const QByteArray dump = QByteArray(record) + "(0008,0016) UI [" UID_SecondaryCaptureImageStorage "]\n"
                                    "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.8." + QByteArray::number(n) + "]\n"
                                    "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.9." + QByteArray::number(n) + "]\n"
                                    "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.7." + QByteArray::number(n) + "]\n"
                                    "(0008,0060) CS [OT]\n";
            const QString dumpFile = root.filePath(QStringLiteral("record%1.dump").arg(n));
            const QString dicomFile = root.filePath(QStringLiteral("record%1.dcm").arg(n));
            ASSERT_TRUE(writeFile(dumpFile, dump));
            ASSERT_EQ(QProcess::execute(QStringLiteral("dump2dcm"), {QStringLiteral("-q"), dumpFile, dicomFile}), 0);
            files.append(dicomFile);
        }
        ASSERT_TRUE(queryArchive.store(files)) << queryArchive.output().toStdString();
    }

    // wlmscpfs under the called AE title WLAE serving the entries, each with a scheduled step.
    void startWorklist()
    {
        ASSERT_TRUE(worklist.start({utf8CyrillicEntry, utf8Latin1Entry, latin1Entry})) << worklist.output().toStdString();
    }

    // Creates and configures every action element of the text, in order.
    std::vector<std::unique_ptr<Action>> configure(const QString& elements)
    {
        std::vector<std::unique_ptr<Action>> configured;
        const QDomElement list = xmlDocument(QStringLiteral("<ActionsList>%1</ActionsList>").arg(elements)).documentElement();
        for (QDomElement element = list.firstChildElement(); !element.isNull(); element = element.nextSiblingElement()) {
            for (const ActionTableEntry& entry : actionTable()) {
                if (element.tagName() != QLatin1String(entry.tag))
                    continue;
                std::unique_ptr<Action> action(entry.create(element.attribute(QStringLiteral("type"))));
                EXPECT_TRUE(action && action->parse(element)) << element.tagName().toStdString();
                configured.push_back(std::move(action));
            }
        }
        return configured;
    }

    QString storeElement() const
    {
        return QStringLiteral("<Store name=\"s\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                              "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                              "</ConnectionParameters></Store>")
            .arg(archive.port());
    }

    LogCapture log;
    QTemporaryDir tmp;
    Job job;
    DicomPeer archive;
    QueryArchive queryArchive;
    WorklistProvider worklist;
};

// What the archive stored, decoded by DCMTK under the instance's own Specific Character Set, is the source text.
TEST_P(CharsetTest, ArchiveDecodesTheSourceText)
{
    const CharsetCase& c = GetParam();
    writeAndParseJob(c.printedFileName, c.contents);
    QString actions = QString::fromUtf8(c.actions);
    if (actions.contains(QLatin1String("%QR%"))) {
        startQueryArchive();
        actions.replace(QLatin1String("%QR%"), QString::number(queryArchive.port()));
    }
    if (actions.contains(QLatin1String("%WL%"))) {
        startWorklist();
        actions.replace(QLatin1String("%WL%"), QString::number(worklist.port()));
    }
    ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
        << archive.output().toStdString();
    std::vector<std::unique_ptr<Action>> configured = configure(actions + storeElement());
    ASSERT_FALSE(HasFailure());
    for (auto& action : configured)
        ASSERT_TRUE(action->perform(job)) << log.lines().join('\n').toStdString();

    const auto files = receivedInstances(archive.directory());
    ASSERT_EQ(files.size(), 1u) << archive.output().toStdString();
    DcmDataset* stored = files[0]->getDataset();
    EXPECT_EQ(dicomText(stored, DCM_SpecificCharacterSet), c.characterSet);
    // The default repertoire is no (0008,0005) at all: an empty one is an empty Type 1C element.
    EXPECT_EQ(stored->tagExists(DCM_SpecificCharacterSet), *c.characterSet != '\0');
    // Its errors on the character set include a character invalid for the set's repertoire.
    for (const QFileInfo& file : QDir(archive.directory()).entryInfoList({QStringLiteral("SC.*")}, QDir::Files))
        EXPECT_EQ(validatorErrors(file.filePath()).filter(QStringLiteral("SpecificCharacterSet")), QStringList());
    // No ISO 8859 set, nor the default repertoire, holds a character at the bytes 0x80 to 0x9F.
    if (QByteArray(c.characterSet) != "ISO_IR 192") {
        EXPECT_EQ(valuesWithC1Bytes(*stored), QStringList());
    }
    if (c.rawName != nullptr) {
        EXPECT_EQ(dicomText(stored, DCM_PatientName), c.rawName);
    }
    ASSERT_TRUE(files[0]->convertToUTF8().good()) << "the stored text does not decode under its character set";
    for (const StoredText& expected : c.texts)
        EXPECT_EQ(QString::fromUtf8(dicomText(stored, expected.tag).c_str()), QString::fromUtf8(expected.text))
            << DcmTag(expected.tag).getTagName();
    // At whatever depth of the log the action writes it.
    const auto logged = [this](const char* level, const char* text) {
        const QString start = QStringLiteral("[%1] : ").arg(QString::fromLatin1(level).leftJustified(11));
        for (const QString& line : log.lines()) {
            if (line.startsWith(start) && line.mid(start.size()).trimmed() == QString::fromUtf8(text))
                return true;
        }
        return false;
    };
    QStringList warnings;
    for (const QString& line : log.lines())
        if (line.startsWith(QLatin1String("[WARNING")))
            warnings.append(line.mid(line.indexOf(QLatin1String(" : ")) + 3).trimmed());
    EXPECT_EQ(warnings, c.warning != nullptr ? QStringList{QString::fromUtf8(c.warning)} : QStringList());
    if (c.info != nullptr) {
        EXPECT_TRUE(logged("INFO", c.info)) << log.lines().join('\n').toStdString();
    }
}

#define SETTAG(tag, value) "<SetTag name='t' tag='" tag "'>" value "</SetTag>"
#define QUERY(keys) "<Query name='q' type='Patient'><ConnectionParameters><PeerAeTitle>QRSCP</PeerAeTitle>" \
    "<Host>127.0.0.1</Host><Port>%QR%</Port><AssociationTimeout>5</AssociationTimeout></ConnectionParameters>" keys "</Query>"
#define KEY(tag) "<DcmTag tag='" tag "'/>"
#define WORKLIST "<Query name='w' type='Worklist'><ConnectionParameters><PeerAeTitle>WLAE</PeerAeTitle>" \
    "<Host>127.0.0.1</Host><Port>%WL%</Port><AssociationTimeout>5</AssociationTimeout></ConnectionParameters>" \
    KEY("(0010,0020)") KEY("(0010,0010)") KEY("(0008,0090)") KEY("(0032,1060)") "</Query>"
#define RUN_OUTPUT(arguments) "<Run name='r'><Command>/usr/bin/printf</Command><Arguments>" arguments \
    "</Arguments><Output tag='(0010,0010)'/></Run>"
#define FROM_FILE_NAME "<ParseJobFileName name='f'><DcmTag tag='(0010,0010)'>^([^.]*)</DcmTag></ParseJobFileName>"
#define FROM_CONTENTS "<ParseJobTextFile name='c'><DcmTag tag='(0008,1030)'>^Study: (.*)$</DcmTag></ParseJobTextFile>"

// The WARNING of an answer without a set read in the set given.
#define READ_UNDECLARED(set) \
    "The answer declares no character set, but the value of `ReferringPhysicianName' holds bytes outside " \
    "ASCII. Reading the answer in: `" set "'."
// The line of the move that a C1 control in the Patient's Name makes from the set named.
#define C1_MOVE(subject) \
    subject " cannot hold the value of `PatientName'. Writing the dataset in: `ISO_IR 192'."

// 100 characters: more than the 64 of an LO value or of a PN component group.
#define LONG_LO "0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ"

const char* const cyrillic = "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d";  // ИВАНОВ^ИВАН
const char* const japanese = "\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e";                                  // 山田^太郎
const char* const dentOeuvre = "D\xe2\x82\xacNT^\xc5\x92UVRE";                                                   // D€NT^ŒUVRE
const char* const korean = "Hong^Gildong=\xed\x99\x8d^\xea\xb8\xb8\xeb\x8f\x99";                                // Hong^Gildong=홍^길동

INSTANTIATE_TEST_SUITE_P(
    Sources, CharsetTest,
    ::testing::Values(
        // Text that fits Latin-1 goes out as it always did: Latin-1 bytes under ISO_IR 100.
        CharsetCase{"latin1Name", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "M\xc3\x9cLLER^J\xc3\x9cRGEN"), "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\x9cLLER^J\xc3\x9cRGEN"}}, "M\xdcLLER^J\xdcRGEN", nullptr},
        CharsetCase{"asciiOnly", "Report.pdf", nullptr, SETTAG("(0010,0010)", "DOE^JANE"), "",
                    {{DCM_PatientName, "DOE^JANE"}}, "DOE^JANE", nullptr},
        // Text outside Latin-1 makes the whole dataset UTF-8, text written before it too.
        CharsetCase{"cyrillicName", "Report.pdf", nullptr,
                    SETTAG("(0008,0080)", "Z\xc3\xbcrich") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}, {DCM_InstitutionName, "Z\xc3\xbcrich"}}, nullptr, nullptr},
        CharsetCase{"japaneseName", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e"), "ISO_IR 192",
                    {{DCM_PatientName, japanese}}, nullptr, nullptr},
        // The driver's Windows-1252 text: € and Œ are not Latin-1.
        CharsetCase{"driverFileName", "D\x80NT^\x8cUVRE.pdf", nullptr,
                    SETTAG("(0008,0080)", "Z\xc3\xbcrich") FROM_FILE_NAME, "ISO_IR 192",
                    {{DCM_PatientName, dentOeuvre}, {DCM_InstitutionName, "Z\xc3\xbcrich"}}, nullptr, nullptr},
        CharsetCase{"driverContentsFile", "Report.pdf", "Study: Geb\xfchr 20\x80\r\n",
                    FROM_CONTENTS, "ISO_IR 192", {{DCM_StudyDescription, "Geb\xc3\xbchr 20\xe2\x82\xac"}}, nullptr, nullptr},
        CharsetCase{"driverLatin1Stays", "M\xfcller.pdf", "Study: Geb\xfchr\r\n", FROM_FILE_NAME FROM_CONTENTS,
                    "ISO_IR 100", {{DCM_PatientName, "M\xc3\xbcller"}, {DCM_StudyDescription, "Geb\xc3\xbchr"}},
                    "M\xfcller", nullptr},
        // A UTF-8 answer and a Latin-1 SetTag, in both orders: one dataset in UTF-8.
        CharsetCase{"utf8AnswerThenLatin1SetTag", "Report.pdf", nullptr,
                    SETTAG("(0010,0020)", "P192") QUERY(KEY("(0010,0020)") KEY("(0010,0010)"))
                        SETTAG("(0008,0090)", "D\xc3\x9cRR^J\xc3\x96RG"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}, {DCM_ReferringPhysicianName, "D\xc3\x9cRR^J\xc3\x96RG"}},
                    nullptr, nullptr},
        CharsetCase{"latin1SetTagThenUtf8Answer", "Report.pdf", nullptr,
                    SETTAG("(0008,0090)", "D\xc3\x9cRR^J\xc3\x96RG") SETTAG("(0010,0020)", "P192")
                        QUERY(KEY("(0010,0020)") KEY("(0010,0010)")),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}, {DCM_ReferringPhysicianName, "D\xc3\x9cRR^J\xc3\x96RG"}},
                    nullptr, nullptr},
        // A Korean answer under the single term ISO 2022 IR 149 is read by what that term means.
        CharsetCase{"koreanSingleTermAnswer", "Report.pdf", nullptr,
                    SETTAG("(0010,0020)", "P149") QUERY(KEY("(0010,0020)") KEY("(0010,0010)")), "ISO_IR 192",
                    {{DCM_PatientName, korean}}, nullptr, nullptr},
        // A Latin-9 answer, a set that the toolkit does not know, is read all the same.
        CharsetCase{"latin9Answer", "Report.pdf", nullptr,
                    SETTAG("(0010,0020)", "P203") QUERY(KEY("(0010,0020)") KEY("(0010,0010)")), "ISO_IR 192",
                    {{DCM_PatientName, dentOeuvre}}, nullptr, nullptr},
        // A Latin-1 answer under ISO_IR 100 stays Latin-1.
        CharsetCase{"latin1Answer", "Report.pdf", nullptr,
                    SETTAG("(0010,0020)", "P100") QUERY(KEY("(0010,0020)") KEY("(0010,0010)")), "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\x9cLLER^HANS"}}, "M\xdcLLER^HANS", nullptr},
        // A character set the configuration sets is honoured when it holds every text.
        CharsetCase{"setTagUtf8ForLatin1", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "M\xc3\x9cLLER") SETTAG("(0008,0005)", "ISO_IR 192"), "ISO_IR 192",
                    {{DCM_PatientName, "M\xc3\x9cLLER"}}, "M\xc3\x9cLLER", nullptr},
        CharsetCase{"setTagCyrillicSet", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 144") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d"),
                    "ISO_IR 144", {{DCM_PatientName, cyrillic}}, "\xb8\xb2\xb0\xbd\xbe\xb2^\xb8\xb2\xb0\xbd", nullptr},
        // ... and otherwise refused with a warning: the dataset keeps a set that holds its text.
        CharsetCase{"setTagLatin1ForCyrillic", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d")
                        SETTAG("(0008,0005)", "ISO_IR 100"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}}, nullptr,
                    "Specific Character Set: `ISO_IR 100' cannot hold every text of the dataset. Writing it in: "
                    "`ISO_IR 192'."},
        // A set that the configuration wrote and a later value does not fit is said aloud as well.
        CharsetCase{"latin1SetThenCyrillicText", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 100") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}}, nullptr,
                    "Specific Character Set: `ISO_IR 100' cannot hold the value of `PatientName'. Writing the "
                    "dataset in: `ISO_IR 192'."},
        CharsetCase{"cyrillicSetThenLatin1Text", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 144") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d")
                        SETTAG("(0008,0090)", "D\xc3\x9cRR"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}, {DCM_ReferringPhysicianName, "D\xc3\x9cRR"}}, nullptr,
                    "Specific Character Set: `ISO_IR 144' cannot hold the value of `ReferringPhysicianName'. "
                    "Writing the dataset in: `ISO_IR 192'."},
        // A set that is no defined term, on text that is all ASCII: the default repertoire, declared by no
        // element; a later value that moves the dataset on is said too.
        CharsetCase{"unknownSetOnAsciiText", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 999") SETTAG("(0010,0010)", "DOE^JANE"), "",
                    {{DCM_PatientName, "DOE^JANE"}}, "DOE^JANE",
                    "Specific Character Set: `ISO_IR 999' is not a defined term. Writing the dataset in: the default "
                    "repertoire."},
        CharsetCase{"lowerCaseTermOnAsciiText", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "DOE^JANE") SETTAG("(0008,0005)", "iso_ir 100"), "",
                    {{DCM_PatientName, "DOE^JANE"}}, "DOE^JANE",
                    "Specific Character Set: `iso_ir 100' is not a defined term. Writing the dataset in: the default "
                    "repertoire."},
        CharsetCase{"unknownSetThenCyrillicText", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 999") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}}, nullptr,
                    "Specific Character Set: `ISO_IR 999' is not a defined term. Writing the dataset in: the default "
                    "repertoire.",
                    "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                    "Writing the dataset in: `ISO_IR 192'."},
        // UC is text in the instance's set, as the other text value representations.
        CharsetCase{"ucValue", "Report.pdf", nullptr, SETTAG("(0010,0212)", "\xce\xa9mega M\xc3\xbcller"),
                    "ISO_IR 192", {{DCM_StrainDescription, "\xce\xa9mega M\xc3\xbcller"}}, nullptr, nullptr},
        // A command's output line is read as a contents line: its byte order mark and a lone CR dropped.
        CharsetCase{"runOutputMarkAndWindows1252", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command>"
                    "<Arguments>\\357\\273\\277M\\374l\\rler\\n</Arguments><Output tag='(0010,0010)'/></Run>",
                    "ISO_IR 100", {{DCM_PatientName, "M\xc3\xbcller"}}, "M\xfcller", nullptr},
        // ... and so is output marked as UTF-16 or UTF-32, in either byte order.
        CharsetCase{"runOutputUtf16LittleEndian", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command>"
                    "<Arguments>\\377\\376M\\000\\374\\000l\\000l\\000e\\000r\\000\\r\\000\\n\\000</Arguments>"
                    "<Output tag='(0010,0010)'/></Run>",
                    "ISO_IR 100", {{DCM_PatientName, "M\xc3\xbcller"}}, "M\xfcller", nullptr},
        CharsetCase{"runOutputUtf16BigEndian", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command>"
                    "<Arguments>\\376\\377\\004\\030\\004\\022\\000^\\000A\\000\\n</Arguments>"
                    "<Output tag='(0010,0010)'/></Run>",
                    "ISO_IR 192", {{DCM_PatientName, "\xd0\x98\xd0\x92^A"}}, nullptr, nullptr},
        CharsetCase{"runOutputUtf32LittleEndian", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command>"
                    "<Arguments>\\377\\376\\000\\000M\\000\\000\\000\\374\\000\\000\\000\\n\\000\\000\\000"
                    "</Arguments><Output tag='(0010,0010)'/></Run>",
                    "ISO_IR 100", {{DCM_PatientName, "M\xc3\xbc"}}, "M\xfc", nullptr},
        CharsetCase{"runOutputUtf32BigEndian", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command>"
                    "<Arguments>\\000\\000\\376\\377\\000\\000\\000M\\000\\000\\000\\374</Arguments>"
                    "<Output tag='(0010,0010)'/></Run>",
                    "ISO_IR 100", {{DCM_PatientName, "M\xc3\xbc"}}, "M\xfc", nullptr},
        // A URI takes no character set: its characters outside ASCII are percent-encoded as UTF-8 (the instance
        // declares no set for it), and said aloud.
        CharsetCase{"urInContents", "Report.pdf", "URL: http://example.org/M\xc3\xbcller?q=\xe5\xb1\xb1\xe7\x94\xb0\r\n",
                    "<ParseJobTextFile name='c'><DcmTag tag='(0008,1190)'>^URL: (.*)$</DcmTag></ParseJobTextFile>", "",
                    {{DCM_RetrieveURL, "http://example.org/M%C3%BCller?q=%E5%B1%B1%E7%94%B0"}}, nullptr,
                    "Value `http://example.org/M\xc3\xbcller?q=\xe5\xb1\xb1\xe7\x94\xb0' of `RetrieveURL' has "
                    "characters outside ASCII, which UR does not allow. Writing them percent-encoded as UTF-8: "
                    "`http://example.org/M%C3%BCller?q=%E5%B1%B1%E7%94%B0'."},
        CharsetCase{"urFromSetTag", "Report.pdf", nullptr,
                    SETTAG("(0008,1190)", "http://example.org/\xe5\xb1\xb1"), "",
                    {{DCM_RetrieveURL, "http://example.org/%E5%B1%B1"}}, nullptr,
                    "Value `http://example.org/\xe5\xb1\xb1' of `RetrieveURL' has characters outside ASCII, which UR "
                    "does not allow. Writing them percent-encoded as UTF-8: `http://example.org/%E5%B1%B1'."},
        // An escape from the job's own text would switch sets under a set without code extensions: the value
        // is left out, as a peer's is.
        CharsetCase{"escapeInRunOutput", "Report.pdf", nullptr,
                    "<Run name='r'><Command>/usr/bin/printf</Command><Arguments>A\\033$B;3\\n</Arguments>"
                    "<Output tag='(0010,0010)'/></Run>",
                    "", {}, "", "The default repertoire (no Specific Character Set) cannot decode the value of `PatientName'. Leaving it "
                    "out."},
        CharsetCase{"escapeInContents", "Report.pdf", "Study: Geb\x1b$Bhr\r\n", FROM_CONTENTS, "",
                    {{DCM_StudyDescription, ""}}, nullptr,
                    "The default repertoire (no Specific Character Set) cannot decode the value of `StudyDescription'. Leaving it "
                    "out."},
        CharsetCase{"escapeInFileName", "A\x1b$B;3.pdf", nullptr, SETTAG("(0008,0080)", "Z\xc3\xbcrich") FROM_FILE_NAME,
                    "ISO_IR 100", {{DCM_InstitutionName, "Z\xc3\xbcrich"}}, "",
                    "Specific Character Set: `ISO_IR 100' cannot decode the value of `PatientName'. Leaving it out."},
        // Values an instance cannot hold are stored as written, and said aloud.
        CharsetCase{"backslashInFileName", "SMITH\\JOHN.pdf", nullptr, FROM_FILE_NAME, "",
                    {{DCM_PatientName, "SMITH\\JOHN"}}, "SMITH\\JOHN",
                    "Value `SMITH\\JOHN' of `PatientName' has 2 values; the tag allows 1."},
        CharsetCase{"longLoInContents", "Report.pdf", "Study: " LONG_LO "\r\n", FROM_CONTENTS, "",
                    {{DCM_StudyDescription, LONG_LO}}, nullptr,
                    "Value `" LONG_LO "' of `StudyDescription' is longer than its VR allows: 100 characters in one "
                    "value; LO allows 64."},
        CharsetCase{"longNameComponentGroup", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "DOE^" LONG_LO "=D\xc3\x96"), "ISO_IR 100",
                    {{DCM_PatientName, "DOE^" LONG_LO "=D\xc3\x96"}}, nullptr,
                    "Value `DOE^" LONG_LO "=D\xc3\x96' of `PatientName' is longer than its VR allows: 104 "
                    "characters in one component group; PN allows 64."},
        // A worklist answer that declares no set is read in the set its bytes are in, and stored in the set its
        // text needs: UTF-8 beyond Latin-1 as UTF-8, UTF-8 within Latin-1 as Latin-1; bytes that are no UTF-8
        // as Latin-1.
        CharsetCase{"utf8WorklistCyrillic", "Report.pdf", nullptr, SETTAG("(0010,0020)", "W192") WORKLIST,
                    "ISO_IR 192",
                    {{DCM_PatientName, cyrillic},
                     {DCM_ReferringPhysicianName, "\xd0\x9f\xd0\x95\xd0\xa2\xd0\xa0\xd0\x9e\xd0\x92"},
                     {DCM_RequestedProcedureDescription, "\xd0\xa0\xd0\xb5\xd0\xbd\xd1\x82\xd0\xb3\xd0\xb5\xd0\xbd"}},
                    cyrillic, READ_UNDECLARED("ISO_IR 192")},
        CharsetCase{"utf8WorklistLatin1Letters", "Report.pdf", nullptr, SETTAG("(0010,0020)", "W100") WORKLIST,
                    "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\xbcller^J\xc3\xb6rg"}, {DCM_ReferringPhysicianName, "D\xc3\xbcrr"},
                     {DCM_RequestedProcedureDescription, "R\xc3\xb6ntgen"}},
                    "M\xfcller^J\xf6rg", READ_UNDECLARED("ISO_IR 192")},
        CharsetCase{"latin1Worklist", "Report.pdf", nullptr, SETTAG("(0010,0020)", "W001") WORKLIST, "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\xbcller^J\xc3\xb6rg"}, {DCM_ReferringPhysicianName, "D\xc3\xbcrr"}},
                    "M\xfcller^J\xf6rg", READ_UNDECLARED("ISO_IR 100")},
        // A C1 control (U+0080 to U+009F) is in no ISO 8859 set: from every source, it moves the dataset to
        // UTF-8 (at INFO, as the rule's own moves are; with a WARNING where the configuration chose the set).
        CharsetCase{"runOutputC1Control", "Report.pdf", nullptr, RUN_OUTPUT("M\\303\\274ller\\302\\205\\n"),
                    "ISO_IR 192", {{DCM_PatientName, "M\xc3\xbcller\xc2\x85"}}, "M\xc3\xbcller\xc2\x85", nullptr,
                    C1_MOVE("The default repertoire (no Specific Character Set)")},
        // A byte that is neither UTF-8 nor a character of Windows-1252 reads as the C1 control of its value.
        CharsetCase{"runOutputUndefinedByte", "Report.pdf", nullptr, RUN_OUTPUT("M\\374ller\\201\\n"),
                    "ISO_IR 192", {{DCM_PatientName, "M\xc3\xbcller\xc2\x81"}}, "M\xc3\xbcller\xc2\x81", nullptr},
        CharsetCase{"setTagC1Control", "Report.pdf", nullptr, SETTAG("(0010,0010)", "M\xc3\xbcller\xc2\x96"),
                    "ISO_IR 192", {{DCM_PatientName, "M\xc3\xbcller\xc2\x96"}}, "M\xc3\xbcller\xc2\x96", nullptr},
        CharsetCase{"driverFileNameC1Control", "M\xfcller\x8d.pdf", nullptr, FROM_FILE_NAME, "ISO_IR 192",
                    {{DCM_PatientName, "M\xc3\xbcller\xc2\x8d"}}, "M\xc3\xbcller\xc2\x8d", nullptr},
        CharsetCase{"driverContentsC1Control", "Report.pdf", "Study: Geb\xc3\xbchr\xc2\x85\r\n", FROM_CONTENTS,
                    "ISO_IR 192", {{DCM_StudyDescription, "Geb\xc3\xbchr\xc2\x85"}}, nullptr, nullptr},
        CharsetCase{"latin1SetThenC1Control", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 100") SETTAG("(0010,0010)", "M\xc3\xbcller\xc2\x96"), "ISO_IR 192",
                    {{DCM_PatientName, "M\xc3\xbcller\xc2\x96"}}, "M\xc3\xbcller\xc2\x96",
                    C1_MOVE("Specific Character Set: `ISO_IR 100'")},
        // The default repertoire that the configuration chose is left with a WARNING, as any set it chose; the
        // instance declares it by no element.
        CharsetCase{"isoIr6SetThenLatin1Text", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 6") SETTAG("(0010,0010)", "M\xc3\xbcller"), "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\xbcller"}}, "M\xfcller",
                    "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                    "Writing the dataset in: `ISO_IR 100'."},
        CharsetCase{"emptySetThenCyrillicText", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "") SETTAG("(0010,0010)", "\xd0\x98\xd0\x92\xd0\x90\xd0\x9d\xd0\x9e\xd0\x92^\xd0\x98\xd0\x92\xd0\x90\xd0\x9d"),
                    "ISO_IR 192", {{DCM_PatientName, cyrillic}}, cyrillic,
                    "The default repertoire (no Specific Character Set) cannot hold the value of `PatientName'. "
                    "Writing the dataset in: `ISO_IR 192'."},
        CharsetCase{"isoIr6SetAfterLatin1Text", "Report.pdf", nullptr,
                    SETTAG("(0010,0010)", "M\xc3\xbcller") SETTAG("(0008,0005)", "ISO_IR 6"), "ISO_IR 100",
                    {{DCM_PatientName, "M\xc3\xbcller"}}, "M\xfcller",
                    "Specific Character Set: `ISO_IR 6' cannot hold every text of the dataset. Writing it in: "
                    "`ISO_IR 100'."},
        CharsetCase{"isoIr6SetOnAsciiText", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "ISO_IR 6") SETTAG("(0010,0010)", "DOE^JANE"), "",
                    {{DCM_PatientName, "DOE^JANE"}}, "DOE^JANE", nullptr},
        // A term written on a line of its own is read without the white space around it.
        CharsetCase{"setAcrossLines", "Report.pdf", nullptr,
                    SETTAG("(0008,0005)", "\n    ISO_IR 192\n  ") SETTAG("(0010,0010)", "M\xc3\x9cLLER"), "ISO_IR 192",
                    {{DCM_PatientName, "M\xc3\x9cLLER"}}, "M\xc3\x9cLLER", nullptr}),
    [](const ::testing::TestParamInfo<CharsetCase>& info) { return std::string(info.param.name); });

// A key outside ASCII finds its record only when the identifier declares its character set.
TEST_F(CharsetTest, NonAsciiQueryKeyFindsTheLatin1Record)
{
    writeAndParseJob("Report.pdf", nullptr);
    startQueryArchive();
    std::vector<std::unique_ptr<Action>> configured =
        configure(QString::fromUtf8(SETTAG("(0010,0010)", "M\xc3\x9cLLER*") QUERY(KEY("(0010,0010)") KEY("(0010,0020)")))
                      .replace(QLatin1String("%QR%"), QString::number(queryArchive.port())));
    ASSERT_EQ(configured.size(), 2u);
    for (auto& action : configured)
        ASSERT_TRUE(action->perform(job)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(job.queryFound()) << queryArchive.output().toStdString();
    OFString id;
    job.dataset()->findAndGetOFString(DCM_PatientID, id);
    EXPECT_EQ(id, "P100");
}

} // namespace
