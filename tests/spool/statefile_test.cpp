// The private state's small files: a file written anew, written over or copied holds its bytes under its name
// or is not there at all, and nothing else is left beside it, whichever way the file system lets it be made.

#include "common/testsupport.h"
#include "core/filedescriptor.h"
#include "spool/statefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

class StateFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        StateFile::setUnnamedFiles(GetParam());
        directory = FileDescriptor(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(directory.valid());
    }
    void TearDown() override { StateFile::setUnnamedFiles(true); }

    QString path(const char* name) const { return dir.path() + QLatin1Char('/') + QLatin1String(name); }

    QTemporaryDir dir;
    FileDescriptor directory;
};

TEST_P(StateFileTest, FilesHoldTheirBytesOrAreNotThere)
{
    ASSERT_TRUE(StateFile::writeFileAt(directory.get(), "record", "first\n", nullptr));
    ASSERT_TRUE(StateFile::writeFileAt(directory.get(), "record", "second\n", nullptr, false));
    EXPECT_EQ(contents(path("record")), QByteArray("second\n"));
    EXPECT_EQ(QFile::permissions(path("record")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    ASSERT_TRUE(writeFile(path("page"), "the page's bytes"));
    FileDescriptor page(::open(QFile::encodeName(path("page")).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(page.valid());
    QString reason;
    ASSERT_TRUE(StateFile::copyInto(page.get(), 16, directory.get(), "page.copy", &reason)) << reason.toStdString();
    EXPECT_EQ(contents(path("page.copy")), QByteArray("the page's bytes"));

    // A writer that fails (a full disk) leaves no new file, and an old one as it was.
    const auto fails = [](int fd) {
        StateFile::writeAll(fd, "part", 4);
        errno = ENOSPC;
        return false;
    };
    reason.clear();
    EXPECT_FALSE(StateFile::writeNewFileAt(directory.get(), "uids", fails, &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(StateFile::writeNewFileAt(directory.get(), "record", fails, nullptr));
    EXPECT_EQ(contents(path("record")), QByteArray("second\n"));

    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("page"), QStringLiteral("page.copy"), QStringLiteral("record")}));
}

INSTANTIATE_TEST_SUITE_P(Ways, StateFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "unnamedThenLinked" : "temporaryNameThenRenamed");
                         });

} // namespace
