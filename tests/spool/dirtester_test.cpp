#include "common/testsupport.h"
#include "spool/dirtester.h"
#include "core/platform.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A watcher on a fresh spool directory that records the names it signals.
class DirTesterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool = tmp.path() + QStringLiteral("/spool");
        ASSERT_TRUE(QDir().mkpath(spool));
        ASSERT_TRUE(watcher.setSpoolDirectory(spool));
        QObject::connect(&watcher, &DirTester::fileFound,
                         [this](const QFileInfo& file) { found.append(file.fileName()); });
    }

    void put(const QString& name) { ASSERT_TRUE(writeFile(spool + QLatin1Char('/') + name, "job")); }

    QStringList scan()
    {
        found.clear();
        watcher.check();
        return found;
    }

    // What the check after the one that first sees the directory's present state signals.
    QStringList scanSettled()
    {
        EXPECT_TRUE(scan().isEmpty());
        return scan();
    }

    void append(const QString& name, const QByteArray& bytes)
    {
        QFile file(spool + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    LogCapture log;
    QTemporaryDir tmp;
    QString spool;
    DirTester watcher;
    QStringList found;
};

TEST(DirTesterSetupTest, DirectoryMissingUntilSet)
{
    LogCapture log;
    DirTester watcher;
    EXPECT_FALSE(watcher.directory().exists());

    QTemporaryDir tmp;
    const QString missing = tmp.path() + QStringLiteral("/no/such/Queue");
    log.mark();
    EXPECT_FALSE(watcher.setSpoolDirectory(missing));
    EXPECT_FALSE(watcher.directory().exists());
    const QStringList expected{
        QStringLiteral("[INFO       ] : Setting spool directory to: `%1'. ").arg(missing),
        QStringLiteral("[ERROR      ] :   Spool directory does not exist or isn't readable. "),
        QStringLiteral("[ERROR      ] : Unable to set spool directory to `%1'. ").arg(missing),
    };
    EXPECT_EQ(log.newLines(), expected);
}

TEST(DirTesterSetupTest, LinkedDirectoryIsSetCanonical)
{
    LogCapture log;
    QTemporaryDir tmp;
    const QString real = tmp.path() + QStringLiteral("/real");
    const QString link = tmp.path() + QStringLiteral("/link");
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QFile::link(real, link));

    DirTester watcher;
    log.mark();
    EXPECT_TRUE(watcher.setSpoolDirectory(link));
    const QString canonical = QDir(real).canonicalPath();
    EXPECT_EQ(watcher.directory().path(), canonical);
    const QStringList expected{
        QStringLiteral("[INFO       ] : Setting spool directory to: `%1'. ").arg(link),
        QStringLiteral("[SUCCESS    ] : Spool directory properly set to `%1'. ").arg(canonical),
    };
    EXPECT_EQ(log.newLines(), expected);
}

TEST_F(DirTesterTest, SecondScanSignalsEveryJobFileInNameOrderOnce)
{
    put(QStringLiteral("b.dxi"));
    put(QStringLiteral("A.DXI"));
    put(QStringLiteral("c.Dxi"));
    put(QStringLiteral("notes.txt"));
    put(QStringLiteral(".hidden.dxi"));
    ASSERT_TRUE(QDir(spool).mkdir(QStringLiteral("folder.dxi")));

    // The first scan only sees the files; they are taken when they stood still until the next one.
    EXPECT_TRUE(scan().isEmpty());
    log.mark();
    EXPECT_EQ(scan(), (QStringList{"A.DXI", "b.dxi", "c.Dxi"}));
    ASSERT_FALSE(log.newLines().isEmpty());
    EXPECT_EQ(log.newLines().first(),
              QStringLiteral("[INFO       ] : New job file found: `%1/A.DXI'. ").arg(watcher.directory().path()));
    EXPECT_EQ(log.newLines().size(), 3);

    log.mark();
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_TRUE(log.newLines().isEmpty());
}

TEST_F(DirTesterTest, FileMovedInWithOlderCreationTimeIsFound)
{
    const QString outside = tmp.path() + QStringLiteral("/written-before.dxi");
    ASSERT_TRUE(writeFile(outside, "job"));
    QThread::msleep(20);
    put(QStringLiteral("z.dxi"));
    EXPECT_EQ(scanSettled(), QStringList{"z.dxi"});

    ASSERT_TRUE(QFile::rename(outside, spool + QStringLiteral("/a.dxi")));
    ASSERT_LT(fileCreationTime(QFileInfo(spool + QStringLiteral("/a.dxi"))),
              fileCreationTime(QFileInfo(spool + QStringLiteral("/z.dxi"))));
    EXPECT_EQ(scanSettled(), QStringList{"a.dxi"});
    EXPECT_TRUE(scan().isEmpty());
}

TEST_F(DirTesterTest, JobFileWrittenAgainUnderTheSameNameIsFoundAgain)
{
    put(QStringLiteral("job.dxi"));
    put(QStringLiteral("kept.dxi"));
    EXPECT_EQ(scanSettled(), (QStringList{"job.dxi", "kept.dxi"}));

    const QString path = spool + QStringLiteral("/job.dxi");
    const QDateTime first = fileCreationTime(QFileInfo(path));
    // A new file of the same name: written until its creation time differs from the first one's.
    for (int attempt = 0; attempt < 100 && fileCreationTime(QFileInfo(path)) == first; ++attempt) {
        ASSERT_TRUE(QFile::remove(path));
        QThread::msleep(2);
        put(QStringLiteral("job.dxi"));
    }
    ASSERT_NE(fileCreationTime(QFileInfo(path)), first);
    EXPECT_EQ(scanSettled(), QStringList{"job.dxi"});
}

TEST_F(DirTesterTest, ScanEndedByAnExceptionGoesOnWithTheFilesNotReached)
{
    for (const char* name : {"a.dxi", "b.dxi", "c.dxi"})
        put(QString::fromLatin1(name));
    EXPECT_TRUE(scan().isEmpty());
    QMetaObject::Connection thrower = QObject::connect(&watcher, &DirTester::fileFound, [](const QFileInfo& file) {
        if (file.fileName() == QLatin1String("b.dxi"))
            throw std::runtime_error("job failed");
    });
    EXPECT_THROW(scan(), std::runtime_error);
    EXPECT_EQ(found, (QStringList{"a.dxi", "b.dxi"}));
    QObject::disconnect(thrower);

    EXPECT_EQ(scan(), QStringList{"c.dxi"});
}

TEST_F(DirTesterTest, DirectoryGoneForOneScanForgetsNoJob)
{
    put(QStringLiteral("held.dxi"));
    EXPECT_EQ(scanSettled(), QStringList{"held.dxi"});
    ASSERT_TRUE(QDir().rename(spool, spool + QStringLiteral(".away")));
    EXPECT_TRUE(scan().isEmpty());
    ASSERT_TRUE(QDir().rename(spool + QStringLiteral(".away"), spool));
    EXPECT_TRUE(scan().isEmpty());
}

TEST_F(DirTesterTest, FilesRemovedOrWrittenByAJobOfTheScan)
{
    for (const char* name : {"a.dxi", "b.dxi"})
        put(QString::fromLatin1(name));
    EXPECT_TRUE(scan().isEmpty());
    // The job of a.dxi removes b.dxi and brings c.dxi: b is not offered, c comes once it stood still.
    QObject::connect(&watcher, &DirTester::fileFound, [this](const QFileInfo& file) {
        if (file.fileName() == QLatin1String("a.dxi")) {
            QFile::remove(spool + QStringLiteral("/b.dxi"));
            put(QStringLiteral("c.dxi"));
        }
    });
    EXPECT_EQ(scan(), QStringList{"a.dxi"});
    EXPECT_EQ(scanSettled(), QStringList{"c.dxi"});
}

TEST_F(DirTesterTest, JobFileStillBeingWrittenIsTakenOnceItStandsStill)
{
    put(QStringLiteral("job.dxi"));
    EXPECT_TRUE(scan().isEmpty());
    // Written on between two scans: not yet.
    append(QStringLiteral("job.dxi"), "page line\n");
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_EQ(scan(), QStringList{"job.dxi"});
    EXPECT_TRUE(scan().isEmpty());
}

// A job file that stays after its job (held, or failed to parse) is offered again once it changed and then
// stood still: a longer file, or the same length written again later.
struct ChangeCase {
    const char* name;
    bool sameLength;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedJobFileTest : public DirTesterTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedJobFileTest, IsOfferedAgain)
{
    put(QStringLiteral("kept.dxi"));
    EXPECT_EQ(scanSettled(), QStringList{"kept.dxi"});
    EXPECT_TRUE(scan().isEmpty());

    const QString path = spool + QStringLiteral("/kept.dxi");
    if (GetParam().sameLength) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(5),
                                     QFileDevice::FileModificationTime));
    } else {
        append(QStringLiteral("kept.dxi"), "more\n");
    }
    EXPECT_EQ(scanSettled(), QStringList{"kept.dxi"});
    EXPECT_TRUE(scan().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedJobFileTest,
                         ::testing::Values(ChangeCase{"longer", false}, ChangeCase{"sameLengthLaterTime", true}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(DirTesterTest, LinkIsJudgedByItselfNotByItsTarget)
{
    // A link to a file that keeps growing is offered once (and refused by the parser), not at every change.
    const QString target = tmp.path() + QStringLiteral("/growing.log");
    ASSERT_TRUE(writeFile(target, "line\n"));
    ASSERT_TRUE(QFile::link(target, spool + QStringLiteral("/link.dxi")));
    EXPECT_EQ(scanSettled(), QStringList{"link.dxi"});
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("another line\n");
    file.close();
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_TRUE(scan().isEmpty());
}


// A FIFO or a socket named like a job file is never offered (opening a FIFO would block the service): each
// is reported once, whatever the number of scans, and again only when it comes back after it was gone.
TEST_F(DirTesterTest, JobFileThatIsNoRegularFileIsReportedOnce)
{
    const QString fifo = spool + QStringLiteral("/fifo.dxi");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socketPath = spool + QStringLiteral("/socket.dxi");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    ASSERT_LT(size_t(encoded.size()), sizeof(address.sun_path));
    std::strcpy(address.sun_path, encoded.constData());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    put(QStringLiteral("job.dxi"));

    EXPECT_EQ(scanSettled(), QStringList{"job.dxi"});
    EXPECT_TRUE(scan().isEmpty());
    const QString line = QStringLiteral("[ERROR      ] : Job file: `%1' is not a regular file. It is skipped. ");
    EXPECT_EQ(log.lines().filter(QStringLiteral("[ERROR")),
              (QStringList{line.arg(fifo), line.arg(socketPath)}));

    ASSERT_TRUE(QFile::remove(fifo));
    EXPECT_TRUE(scan().isEmpty());
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    log.mark();
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_EQ(log.newLines(), QStringList{line.arg(fifo)});
}

// An entry named like a job file that cannot be a job: a regular file whose name is not valid UTF-8 (no name read
// as text reaches it), a directory. Each is told once, its name's bytes shown, however many checks pass, and again
// once it comes back after it was gone; the job files beside it run as ever.
struct RefusedEntryCase {
    const char* name;
    QByteArray entry;       // the entry's name, in bytes
    bool directory;
    const char* line;       // the line, %1 the spool directory
};

void PrintTo(const RefusedEntryCase& c, std::ostream* os) { *os << c.name; }

class RefusedEntryTest : public DirTesterTest, public ::testing::WithParamInterface<RefusedEntryCase> {
protected:
    bool make(const QByteArray& path) const
    {
        if (GetParam().directory)
            return ::mkdir(path.constData(), 0700) == 0;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool written = fd >= 0 && ::write(fd, "job\n", 4) == 4;
        return ::close(fd) == 0 && written;
    }
};

TEST_P(RefusedEntryTest, IsToldOnceAndNeverOffered)
{
    const RefusedEntryCase& c = GetParam();
    const QByteArray path = QFile::encodeName(spool) + '/' + c.entry;
    ASSERT_TRUE(make(path));
    put(QStringLiteral("job.dxi"));

    EXPECT_EQ(scanSettled(), QStringList{"job.dxi"});
    EXPECT_TRUE(scan().isEmpty());
    const QString line = QString::fromUtf8(c.line).arg(spool);
    EXPECT_EQ(log.lines().filter(QStringLiteral("It is skipped.")), QStringList{line});

    ASSERT_EQ(c.directory ? ::rmdir(path.constData()) : ::unlink(path.constData()), 0);
    EXPECT_TRUE(scan().isEmpty());
    ASSERT_TRUE(make(path));
    log.mark();
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_EQ(log.newLines(), QStringList{line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEntryTest,
    ::testing::Values(
        RefusedEntryCase{"latin1Name", "caf\xe9.dxi", false,
                         "[ERROR      ] : Job file: `%1/caf\\xe9.dxi' has a name that is not valid UTF-8. It is skipped. "
                         "rename it to a name in UTF-8 to run its job"},
        // A sequence cut short: the text before it shows as text, its byte escaped.
        RefusedEntryCase{"cutSequence", "x\xc3\xbc\xc3.dxi", false,
                         "[ERROR      ] : Job file: `%1/x\xc3\xbc\\xc3.dxi' has a name that is not valid UTF-8. It is "
                         "skipped. rename it to a name in UTF-8 to run its job"},
        RefusedEntryCase{"directory", "x.dxi", true, "[WARNING    ] : Job file: `%1/x.dxi' is a directory. It is skipped. "},
        RefusedEntryCase{"directoryUpperCase", "X.DXI", true,
                         "[WARNING    ] : Job file: `%1/X.DXI' is a directory. It is skipped. "}),
    [](const ::testing::TestParamInfo<RefusedEntryCase>& info) { return std::string(info.param.name); });

} // namespace
