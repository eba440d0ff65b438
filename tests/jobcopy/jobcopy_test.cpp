// Copies of a job when memory runs out. This program's scalar operator new can be told to fail the allocation
// of a dataset after a number of them in the calling thread, and counts the blocks that thread has alive, so
// that a test sees what a failed copy left behind. Only whole datasets fail: the toolkit's constructors free
// nothing when an allocation inside them throws, and the job cannot mend that. The replaced operators are this
// program's alone: the other core tests keep the sanitizer's check of every new and delete.

#include "common/testsupport.h"
#include "spool/job.h"

#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local long datasetsBeforeFailure = -1;  // -1: allocations do not fail
thread_local long failedDatasets = 0;
thread_local long liveBlocks = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (size == sizeof(DcmDataset) && datasetsBeforeFailure >= 0) {
        if (datasetsBeforeFailure == 0) {
            ++failedDatasets;
            throw std::bad_alloc();
        }
        --datasetsBeforeFailure;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    ++liveBlocks;
    return block;
}

void operator delete(void* block) noexcept
{
    if (block == nullptr)
        return;
    --liveBlocks;
    std::free(block);
}

// The other forms go through the two above, so that every block is taken and given back the same way.
void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}

void operator delete[](void* block) noexcept
{
    operator delete(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    operator delete(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    operator delete(block);
}

namespace {

// A parsed job with two pages and a value in each dataset.
class JobCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString spool = tmp.path();
        const QString pages = spool + QStringLiteral("/page1.png\n") + spool + QStringLiteral("/page2.png\n");
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/page1.png"), "p1"));
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/page2.png"), "p2"));
        ASSERT_TRUE(writeFile(spool + QStringLiteral("/job.dxi"),
                              "Report.pdf\n12-31-2024\n23-59-58\nhost\n\\\\client\nuser\nuser\nA4\n600 x 600\nColor\n"
                                  + pages.toUtf8()));
        ASSERT_TRUE(job.parse(QFileInfo(spool + QStringLiteral("/job.dxi"))));
        job.dataset()->putAndInsertString(DCM_PatientID, "P1");
        job.imageDataset(0)->putAndInsertString(DCM_InstanceNumber, "1");
        job.imageDataset(1)->putAndInsertString(DCM_InstanceNumber, "2");
    }

    // Runs the step with the dataset allocations failing after 0, 1, 2, ... of them until it succeeds; after
    // each failure the check runs and no block allocated by the step may be left. A step that allocated no
    // dataset, so that no failure was ever made, fails.
    template <class Step, class Check>
    void failEachAllocation(Step step, Check check)
    {
        failedDatasets = 0;
        for (long failAfter = 0;; ++failAfter) {
            ASSERT_LT(failAfter, 100) << "the step never succeeded";
            const long before = liveBlocks;
            bool failed = false;
            datasetsBeforeFailure = failAfter;
            try {
                step();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            datasetsBeforeFailure = -1;
            if (!failed) {
                EXPECT_GT(failedDatasets, 0) << "no dataset allocation of the step was made to fail";
                return;
            }
            EXPECT_EQ(liveBlocks, before) << "blocks left after failing dataset " << failAfter;
            check();
            if (HasFailure())
                return;
        }
    }

    LogCapture log;
    QTemporaryDir tmp;
    Job job;
};

TEST_F(JobCopyTest, CopyThatRunsOutOfMemoryLeavesNothingBehind)
{
    failEachAllocation([this] { Job copy(job); }, [] {});
}

TEST_F(JobCopyTest, AssignmentThatRunsOutOfMemoryLeavesTheJobAsItWas)
{
    Job target;
    target.dataset()->putAndInsertString(DCM_PatientID, "TARGET");
    failEachAllocation([&] { target = job; },
                       [&] {
                           ASSERT_NE(target.dataset(), nullptr);
                           OFString value;
                           target.dataset()->findAndGetOFString(DCM_PatientID, value);
                           EXPECT_EQ(value, "TARGET");
                           EXPECT_TRUE(target.imageFiles().isEmpty());
                       });
    OFString value;
    target.imageDataset(1)->findAndGetOFString(DCM_InstanceNumber, value);
    EXPECT_EQ(value, "2");
}

} // namespace
