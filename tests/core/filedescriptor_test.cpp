#include "core/filedescriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors (the ends of a pipe) to hand to the owners under test; what they leave open is closed
// at the end.
class FileDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    void TearDown() override
    {
        for (const int fd : ends_) {
            if (fd >= 0 && isOpen(fd))
                ::close(fd);
        }
    }
    int first() const { return ends_[0]; }
    int second() const { return ends_[1]; }

private:
    int ends_[2] = {-1, -1};
};

TEST_F(FileDescriptorTest, ClosesItsDescriptorWhenItGoes)
{
    {
        const FileDescriptor owner(first());
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), first());
        EXPECT_TRUE(isOpen(first()));
    }
    EXPECT_FALSE(isOpen(first()));
}

TEST_F(FileDescriptorTest, ResetClosesTheOldDescriptorOnceAndOwnsTheNewOne)
{
    {
        FileDescriptor owner(first());
        owner.reset(second());
        EXPECT_FALSE(isOpen(first()));
        EXPECT_TRUE(isOpen(second()));
        // The number freed is taken again, as the next open takes it: the owner must leave it alone now.
        ASSERT_EQ(::dup2(second(), first()), first());
    }
    EXPECT_FALSE(isOpen(second()));
    EXPECT_TRUE(isOpen(first()));
}

TEST_F(FileDescriptorTest, ReleaseGivesTheDescriptorUpUnclosed)
{
    {
        FileDescriptor owner(first());
        EXPECT_EQ(owner.release(), first());
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(isOpen(first()));
}

TEST_F(FileDescriptorTest, MoveHandsTheDescriptorOnAndLeavesTheSourceEmpty)
{
    FileDescriptor target(second());
    {
        FileDescriptor source(first());
        FileDescriptor moved(std::move(source));
        EXPECT_FALSE(source.valid());
        EXPECT_EQ(moved.get(), first());
        target = std::move(moved);
        EXPECT_FALSE(moved.valid());
        // The descriptor that the target held went with the assignment.
        EXPECT_FALSE(isOpen(second()));
    }
    EXPECT_EQ(target.get(), first());
    EXPECT_TRUE(isOpen(first()));
}

TEST_F(FileDescriptorTest, CloseReturnsTheResultAndLeavesTheOwnerEmpty)
{
    FileDescriptor owner(first());
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(isOpen(first()));

    // A close that fails (the descriptor closed behind the owner's back) says so, with its errno.
    FileDescriptor stale(second());
    ::close(second());
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.valid());
}

TEST_F(FileDescriptorTest, ClosingOnDestructionKeepsErrno)
{
    {
        const FileDescriptor owner(first());
        // Its close fails now (EBADF); the error of an earlier call must still be there after it.
        ::close(first());
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
