// A directory of the private state that cannot be listed (the process out of descriptors) is not taken for an
// empty one: a spare that holds another job's files is never given a job's key, a job's state is not taken for
// one that keeps nothing, and a job's directory is not retired as the spare with its files still in it.

#include "common/testsupport.h"
#include "core/filedescriptor.h"
#include "spool/jobrecord.h"
#include "spool/privatestate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class UnlistableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        parent = FileDescriptor(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(parent.valid());
    }

    // A private directory under `name' holding an ended job's record and copy.
    void makeFilled(const QByteArray& name)
    {
        ASSERT_EQ(::mkdirat(parent.get(), name.constData(), 0700), 0);
        for (const char* file : {"record", "page.copy"}) {
            QFile kept(path(name) + QLatin1Char('/') + QLatin1String(file));
            ASSERT_TRUE(kept.open(QIODevice::WriteOnly) && kept.write("another job's") > 0);
        }
    }

    QString path(const QByteArray& name) const { return dir.path() + QLatin1Char('/') + QString::fromLatin1(name); }
    QStringList files(const QByteArray& name) const { return QDir(path(name)).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    FileDescriptor parent;
};

// The spare opens, but no descriptor is left to list it.
TEST_F(UnlistableTest, SpareThatCannotBeListedIsNotGivenTheKey)
{
    makeFilled(PrivateState::spareName);
    FileDescriptor made;
    {
        DescriptorLimit limit(1);
        ASSERT_TRUE(limit.set());
        made = PrivateState::makeSubdirectory(parent.get(), "key");
    }
    EXPECT_TRUE(made.valid());
    EXPECT_EQ(files("key"), QStringList());
    EXPECT_EQ(files(PrivateState::spareName), (QStringList{QStringLiteral("page.copy"), QStringLiteral("record")}));
}

TEST_F(UnlistableTest, StateThatCannotBeListedMayKeepFiles)
{
    makeFilled("key");
    const FileDescriptor state(::openat(parent.get(), "key", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(state.valid());
    bool kept = false;
    {
        DescriptorLimit limit(0);
        ASSERT_TRUE(limit.set());
        kept = JobRecord::keptBesides(state.get());
    }
    EXPECT_TRUE(kept);
}

// The job's directory opens, but no descriptor is left to list it: it stays under its name with its files, and
// does not become the spare.
TEST_F(UnlistableTest, DirectoryThatCannotBeListedIsNotRetired)
{
    makeFilled("key");
    bool retired = true;
    {
        DescriptorLimit limit(1);
        ASSERT_TRUE(limit.set());
        retired = PrivateState::retireDirectory(parent.get(), "key", "record");
    }
    EXPECT_FALSE(retired);
    EXPECT_EQ(files("key"), (QStringList{QStringLiteral("page.copy"), QStringLiteral("record")}));
    EXPECT_FALSE(QFileInfo::exists(path(PrivateState::spareName)));
}

} // namespace
