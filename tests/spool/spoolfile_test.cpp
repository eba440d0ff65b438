/*
 * Checks the SpoolFile functions against a spool directory that holds regular pages beside a
 * symbolic link to a file outside, a link to an outside directory, a FIFO and a subdirectory.
 * Every access to a refused path must fail with a reason and leave the outside files and the link
 * untouched. Reads must honour a size limit. Replace must keep the old bytes when its writer fails
 * and keep the file's mode when it succeeds. relativePath is checked on strings alone.
 */
#include "spool/spoolfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    // A short write counts as failure, so SetUp stops unless every byte reached the file.
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which never equals the non-empty contents the
    // tests expect.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A spool directory with a page, and a directory outside it with a file that must never be touched.
class SpoolFileTest : public ::testing::Test {
protected:
    // linkdir points at the outside directory, so "linkdir/page.bmp" would reach outside/page.bmp
    // if the directory link were followed.
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(spool()));
        ASSERT_TRUE(QDir().mkpath(spool() + QStringLiteral("/sub")));
        ASSERT_TRUE(QDir().mkpath(outside()));
        ASSERT_TRUE(writeFile(spool() + QStringLiteral("/page.bmp"), "page"));
        ASSERT_TRUE(writeFile(spool() + QStringLiteral("/sub/page.bmp"), "sub page"));
        ASSERT_TRUE(writeFile(outside() + QStringLiteral("/secret"), "secret"));
        ASSERT_TRUE(writeFile(outside() + QStringLiteral("/page.bmp"), "outside page"));
        ASSERT_TRUE(QFile::link(outside() + QStringLiteral("/secret"), spool() + QStringLiteral("/link.bmp")));
        ASSERT_TRUE(QFile::link(outside(), spool() + QStringLiteral("/linkdir")));
        // mkfifo returns 0 on success; the FIFO must be refused by its type, because opening one
        // for reading blocks until a writer appears.
        ASSERT_EQ(::mkfifo(QFile::encodeName(spool() + QStringLiteral("/fifo.bmp")).constData(), 0600), 0);
    }

    QString spool() const { return dir.path() + QStringLiteral("/spool"); }
    QString outside() const { return dir.path() + QStringLiteral("/outside"); }
    // The name is joined without normalising, so "../outside/secret" keeps its dot-dot for
    // SpoolFile to judge.
    QString in(const char* name) const { return spool() + QLatin1Char('/') + QString::fromUtf8(name); }

    QTemporaryDir dir;
};

struct RefusedCase {
    const char* name;
    const char* path;       // below the spool directory
    const char* reason;     // part of the reason given
};

// gtest calls this to print a parameter, so failures show the case's name rather than its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase refusedCases[] = {
    {"LinkToAFileOutside", "link.bmp", "symbolic link"},
    {"DirectoryLinkOnThePath", "linkdir/page.bmp", "not a directory inside the spool directory"},
    {"Fifo", "fifo.bmp", "not a regular file"},
    {"Directory", "sub", "not a regular file"},
    {"DotDotOutOfTheSpool", "../outside/secret", "does not lie inside the spool directory"},
    {"Missing", "gone.bmp", "No such file"},
};

class SpoolFileRefusalTest : public SpoolFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// After the calls, the secret, the outside page and the link itself must be as SetUp left them, so
// no call wrote, replaced or removed through a refused path.
TEST_P(SpoolFileRefusalTest, EveryAccessRefusesAndLeavesTheOutsideAlone)
{
    const RefusedCase& c = GetParam();
    const QString path = in(c.path);
    QString reason;

    EXPECT_FALSE(SpoolFile::isRegularFile(spool(), path, &reason));
    EXPECT_TRUE(reason.contains(QString::fromUtf8(c.reason))) << reason.toStdString();

    // Clearing the reason stops the second check from passing on the first call's text.
    reason.clear();
    EXPECT_EQ(SpoolFile::openForReading(spool(), path, &reason), nullptr);
    EXPECT_TRUE(reason.contains(QString::fromUtf8(c.reason))) << reason.toStdString();

    QByteArray contents;
    EXPECT_FALSE(SpoolFile::readAll(spool(), path, 1024, &contents));
    EXPECT_FALSE(SpoolFile::replace(spool(), path, [](QIODevice& d) { return d.write("new") == 3; }));
    EXPECT_FALSE(SpoolFile::remove(spool(), path));

    EXPECT_EQ(readFile(outside() + QStringLiteral("/secret")), QByteArray("secret"));
    EXPECT_EQ(readFile(outside() + QStringLiteral("/page.bmp")), QByteArray("outside page"));
    EXPECT_TRUE(QFileInfo(in("link.bmp")).isSymLink());
}

INSTANTIATE_TEST_SUITE_P(Paths, SpoolFileRefusalTest, ::testing::ValuesIn(refusedCases));

TEST_F(SpoolFileTest, ReadsRegularFilesBelowTheSpool)
{
    QByteArray contents;
    ASSERT_TRUE(SpoolFile::readAll(spool(), in("sub/page.bmp"), 1024, &contents));
    EXPECT_EQ(contents, QByteArray("sub page"));
    // A path relative to the spool is accepted, and the reason argument may be left out.
    auto file = SpoolFile::openForReading(spool(), QStringLiteral("page.bmp"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->readAll(), QByteArray("page"));
    QString reason;
    // "sub page" is 8 bytes, so a limit of 4 must refuse it with a "more than" reason.
    EXPECT_FALSE(SpoolFile::readAll(spool(), in("sub/page.bmp"), 4, &contents, &reason));
    EXPECT_TRUE(reason.contains(QStringLiteral("more than"))) << reason.toStdString();
}

TEST_F(SpoolFileTest, ReplaceKeepsTheOldContentsWhenTheWriterFails)
{
    // A mode other than the usual default shows that replace carries the old mode over to the new
    // file.
    ASSERT_EQ(::chmod(QFile::encodeName(in("page.bmp")).constData(), 0640), 0);
    EXPECT_FALSE(SpoolFile::replace(spool(), in("page.bmp"), [](QIODevice& d) { d.write("half"); return false; }));
    EXPECT_EQ(readFile(in("page.bmp")), QByteArray("page"));
    // Hidden and System also count dot-named and special entries, so a leftover temporary file
    // would raise the count above 3.
    EXPECT_EQ(QDir(spool()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 3);   // page, link, fifo

    ASSERT_TRUE(SpoolFile::replace(spool(), in("page.bmp"), [](QIODevice& d) { return d.write("rotated") == 7; }));
    EXPECT_EQ(readFile(in("page.bmp")), QByteArray("rotated"));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(in("page.bmp")).constData(), &status), 0);
    // Masking with 07777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(SpoolFileTest, RemovesHardLinksAndRenamesOnlyRegularFiles)
{
    // The second call fails because the target name already exists, and the third because the
    // source is a symbolic link.
    ASSERT_TRUE(SpoolFile::hardLink(spool(), in("page.bmp"), in(".page.bmp.orig")));
    EXPECT_FALSE(SpoolFile::hardLink(spool(), in("page.bmp"), in(".page.bmp.orig")));
    EXPECT_FALSE(SpoolFile::hardLink(spool(), in("link.bmp"), in(".link.orig")));
    ASSERT_TRUE(SpoolFile::replace(spool(), in("page.bmp"), [](QIODevice& d) { return d.write("new") == 3; }));
    // The hard link still holds "page", so replace put a new file under the name rather than
    // writing through the old one.
    EXPECT_EQ(readFile(in(".page.bmp.orig")), QByteArray("page"));
    ASSERT_TRUE(SpoolFile::rename(spool(), in(".page.bmp.orig"), in("page.bmp")));
    EXPECT_EQ(readFile(in("page.bmp")), QByteArray("page"));
    EXPECT_FALSE(SpoolFile::rename(spool(), in("page.bmp"), in("link.bmp")));
    ASSERT_TRUE(SpoolFile::remove(spool(), in("page.bmp")));
    EXPECT_FALSE(QFileInfo::exists(in("page.bmp")));
}

// "/s/q/../q2" leaves the spool and "/s/qx" only shares a prefix, so both give an empty string, as
// does the spool directory itself.
TEST(SpoolFileRelativePath, IsLexicalAndStaysBelowTheSpool)
{
    EXPECT_EQ(SpoolFile::relativePath(QStringLiteral("/s/q"), QStringLiteral("/s/q/a/b.bmp")), QStringLiteral("a/b.bmp"));
    EXPECT_EQ(SpoolFile::relativePath(QStringLiteral("/s/q"), QStringLiteral("a//./b.bmp")), QStringLiteral("a/b.bmp"));
    EXPECT_EQ(SpoolFile::relativePath(QStringLiteral("/s/q"), QStringLiteral("/s/q/../q2/b.bmp")), QString());
    EXPECT_EQ(SpoolFile::relativePath(QStringLiteral("/s/q"), QStringLiteral("/s/qx/b.bmp")), QString());
    EXPECT_EQ(SpoolFile::relativePath(QStringLiteral("/s/q"), QStringLiteral("/s/q")), QString());
}

} // namespace
