// A job that turns its pages and stores them, on spool directories whose file system refuses rename flags
// (NFS refuses every flag, CIFS and FUSE without rename2 refuse the exchange), and in a sticky spool directory
// whose pages belong to the driver's user while the service runs as another: the turned pages are stored, the
// spool shows them where it can, and the clean-up removes the job's files where the spool lets it.

#include "app/appfixture.h"
#include "common/dicomfiles.h"
#include "common/dicompeer.h"
#include "common/pagefiles.h"
#include "common/testworkflow.h"
#include "spool/spoolfile.h"
#include "workflow/workflowlist.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>

#include <gtest/gtest.h>

#include <iostream>
#include <sys/stat.h>

namespace {

// The job's pages: 16 x 8, red, turned to 8 x 16 by the job.
const QSize ownSize(16, 8);
const QString ownTurned = QStringLiteral("8x16 #ff0000");

QByteArray pageBytes(QSize size, QRgb colour)
{
    return plainPngPage(size, colour);
}

QString storeAction(quint16 port)
{
    return QStringLiteral("<Store name=\"Archive\"><ConnectionParameters><PeerAeTitle>ARCHIVE</PeerAeTitle>"
                          "<Host>127.0.0.1</Host><Port>%1</Port><AssociationTimeout>5</AssociationTimeout>"
                          "</ConnectionParameters><Colormode mode=\"RGB\"/></Store>")
        .arg(port);
}

struct FileSystemCase {
    const char* name;
    SpoolFile::Refused refused;
    // What the spool directory shows of each page once it is turned.
    QSize shown;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

class RenameFlagsTest : public AppTest, public ::testing::WithParamInterface<FileSystemCase> {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        spoolPath = QDir(spool()).canonicalPath();
        for (const QString& name : pageNames)
            ASSERT_TRUE(writeFile(path(name), pageBytes(ownSize, qRgb(255, 0, 0))));
        const QDateTime now = QDateTime::currentDateTime();
        jobFile = writeJobFile(spool(), QStringLiteral("a"), now.date(), now.time(), {path(pageNames.at(0)), path(pageNames.at(1))});
        ASSERT_FALSE(jobFile.isEmpty());
        ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
            << archive.output().toStdString();
    }

    void TearDown() override
    {
        SpoolFile::setRefused(SpoolFile::Refused::Nothing);
        if (HasFailure())
            std::cout << "Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString() << '\n';
        AppTest::TearDown();
    }

    QString path(const QString& name) const { return spoolPath + QLatin1Char('/') + name; }

    const QStringList pageNames{QStringLiteral("a-1.png"), QStringLiteral("a-2.png")};
    QString spoolPath;
    QString jobFile;
    DicomPeer archive;
};

// The pages are turned and stored turned; between the two the spool directory shows the turned pages where
// its file system can take them without a risk to another file (else it keeps the driver's, with a WARNING
// naming each); the clean-up removes every file of the job and leaves no temporary name.
TEST_P(RenameFlagsTest, PageEditsCompleteAndTheTurnedPagesAreStored)
{
    const FileSystemCase& c = GetParam();
    ASSERT_TRUE(configure(QStringLiteral("<General/>"),
                          QStringLiteral("<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>%1</ActionsList>")
                              .arg(storeAction(archive.port()))));
    QList<QSize> shown;
    app->workflow()->append(std::make_unique<TestNode>([&shown, this](Job& job, const ActionMap& map) {
        if (!findAction(map, QStringLiteral("Turn"))->perform(job)) {
            job.setHeld(true);
            return;
        }
        for (const QString& name : pageNames)
            shown.append(QImage(path(name)).size());
        if (!findAction(map, QStringLiteral("Archive"))->perform(job))
            job.setHeld(true);
    }));
    SpoolFile::setRefused(c.refused);

    app->processFile(QFileInfo(jobFile));

    QStringList received = receivedPages(archive.directory());
    received.sort();
    EXPECT_EQ(received, (QStringList{ownTurned, ownTurned}));
    EXPECT_EQ(shown, (QList<QSize>{c.shown, c.shown}));
    EXPECT_EQ(QDir(spoolPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    for (const QString& name : pageNames) {
        const QString warning = QStringLiteral("Image file: `%1' cannot be replaced in the spool directory. The job goes "
                                               "on with its own file.")
                                    .arg(path(name));
        EXPECT_EQ(log.contains(warning), c.shown == ownSize) << name.toStdString();
    }
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR"))) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RenameFlagsTest,
    ::testing::Values(FileSystemCase{"exchangeRefused", SpoolFile::Refused::Exchange, QSize(8, 16)},
                      FileSystemCase{"everyRenameFlagRefused", SpoolFile::Refused::EveryRenameFlag, QSize(8, 16)},
                      FileSystemCase{"everyRenameFlagAndLinksRefused", SpoolFile::Refused::EveryRenameFlagAndLinks, ownSize}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

// Gives the directory and everything below it to the user.
bool chownTree(const QString& directory, uid_t user)
{
    if (::chown(QFile::encodeName(directory).constData(), user, user) != 0)
        return false;
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::lchown(QFile::encodeName(it.next()).constData(), user, user) != 0)
            return false;
    }
    return true;
}

// A sticky spool directory that every user may write (mode 1777, as such spools are), the driver's pages
// belonging to the driver's user, and the service running as another user: the spool refuses to let the
// service move the pages. The turned pages are stored, a WARNING names each page the spool cannot show turned,
// and the pages, which the service may not remove, stay as the driver wrote them.
TEST_F(ServiceProcessTest, StickySpoolOfTheDriversUserStoresTheTurnedPages)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the service as another user than the driver's needs root";
    const uid_t driver = 65534;
    const uid_t user = 4242;
    DicomPeer archive;
    ASSERT_TRUE(archive.start(QStringLiteral("storescp"), {QStringLiteral("-od"), QStringLiteral("."), QStringLiteral("{port}")}))
        << archive.output().toStdString();
    const QStringList pages{spool() + QStringLiteral("/a-1.png"), spool() + QStringLiteral("/a-2.png")};
    const QByteArray driverBytes = pageBytes(ownSize, qRgb(255, 0, 0));
    for (const QString& page : pages)
        ASSERT_TRUE(writeFile(page, driverBytes));
    const QDateTime now = QDateTime::currentDateTime();
    const QString jobFile = writeJobFile(spool(), QStringLiteral("a"), now.date(), now.time(), pages);
    ASSERT_FALSE(jobFile.isEmpty());
    // The service's run is its user's; the spool directory root's, sticky; the pages the driver's. The job file
    // is the service's user's, so that the job's clean-up ends it.
    ASSERT_TRUE(QDir().mkpath(service.stateHome()));
    ASSERT_TRUE(service.writeConfig("<OrvelloConfig><General><CheckingInterval>1</CheckingInterval></General>"
                                    "<ActionsList><Rotate name=\"Turn\"><Angle>90</Angle></Rotate>"
                                    + storeAction(archive.port()).toUtf8()
                                    + "</ActionsList><Workflow><Perform action=\"Turn\"/><Perform action=\"Archive\"/>"
                                      "</Workflow></OrvelloConfig>"));
    ASSERT_TRUE(chownTree(QFileInfo(service.commonProgramFiles()).path(), user));
    ASSERT_EQ(::chown(QFile::encodeName(spool()).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(spool()).constData(), 01777), 0);
    for (const QString& page : pages)
        ASSERT_EQ(::chown(QFile::encodeName(page).constData(), driver, driver), 0);
    service.setUser(user, user);

    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitForLine(QStringLiteral("Job processing finished.")))
        << service.logLines().join(QLatin1Char('\n')).toStdString() << service.output().toStdString();

    QStringList received = receivedPages(archive.directory());
    received.sort();
    EXPECT_EQ(received, (QStringList{ownTurned, ownTurned}));
    for (const QString& page : pages) {
        EXPECT_EQ(service.countLines(QStringLiteral("Image file: `%1' cannot be replaced in the spool directory. The job "
                                                    "goes on with its own file.")
                                         .arg(page)),
                  1)
            << page.toStdString();
        // Removal of another user's file in a sticky directory fails as it must, with the reason.
        EXPECT_EQ(service.countLines(QStringLiteral("Unable to remove: `%1'. Operation not permitted").arg(page)), 1);
        QFile file(page);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), driverBytes);
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, driver);
    }
    EXPECT_FALSE(QFile::exists(jobFile));
    EXPECT_EQ(QDir(spool()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("a-1.png"), QStringLiteral("a-2.png")}));
    if (HasFailure())
        std::cout << "Log:\n" << service.logLines().join(QLatin1Char('\n')).toStdString() << '\n';
}

} // namespace
