// The digest kept with a SOP Instance UID tells one instance from another by all that the instance says: a
// change anywhere in its attributes, nested ones too, or in any piece of its pixels is another instance; what
// each run makes anew (its UIDs, a content date and time the run set) is not.

#include "storequery/picturedigest.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

namespace {

// More than two pieces of 8 MiB, the last one short.
constexpr Uint32 pixelLength = (20u << 20) + 6;

// An instance with a nested attribute and pixels of several pieces.
std::unique_ptr<DcmDataset> instance()
{
    auto dataset = std::make_unique<DcmDataset>();
    dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.1");
    dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.2");
    dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.3");
    dataset->putAndInsertString(DCM_ContentDate, "20240101");
    dataset->putAndInsertString(DCM_AccessionNumber, "ACC1");
    dataset->putAndInsertString(DCM_StudyDescription, "CHEST");
    DcmItem* item = nullptr;
    dataset->findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2);
    item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4");
    auto pixelData = std::make_unique<DcmPixelData>(DCM_PixelData);
    Uint8* pixels = nullptr;
    pixelData->createUint8Array(pixelLength, pixels);
    for (Uint32 i = 0; i < pixelLength; ++i)
        pixels[i] = Uint8(i * 7 + (i >> 13));
    dataset->insert(pixelData.release());
    return dataset;
}

void setPixel(DcmDataset& dataset, Uint32 offset)
{
    DcmElement* element = nullptr;
    Uint8* pixels = nullptr;
    dataset.findAndGetElement(DCM_PixelData, element);
    element->getUint8Array(pixels);
    pixels[offset] ^= 1;
}

struct DigestCase {
    const char* name;
    std::function<void(DcmDataset&)> change;
    bool contentDateLeftOut;
    QByteArray encoding;
    bool same;  // the digest is the unchanged instance's
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class InstanceDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(InstanceDigestTest, TellsAnotherInstance)
{
    const DigestCase& c = GetParam();
    const QList<DcmTagKey> leftOut = c.contentDateLeftOut ? QList<DcmTagKey>{DCM_ContentDate} : QList<DcmTagKey>{};
    const auto original = instance();
    const QByteArray before = instanceDigest(*original, leftOut);
    ASSERT_EQ(before.size(), 64);
    ASSERT_EQ(instanceDigest(*original, leftOut), before);

    const auto changed = instance();
    c.change(*changed);
    const QByteArray after = instanceDigest(*changed, leftOut, c.encoding);
    EXPECT_EQ(after == before, c.same) << after.constData();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InstanceDigestTest,
    ::testing::Values(
        DigestCase{"nothing", [](DcmDataset&) {}, true, {}, true},
        DigestCase{"theUids",
                   [](DcmDataset& d) {
                       d.putAndInsertString(DCM_SOPInstanceUID, "1.2.9.1");
                       d.putAndInsertString(DCM_StudyInstanceUID, "1.2.9.2");
                       d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.9.3");
                   },
                   true, {}, true},
        DigestCase{"contentDateTheRunMade", [](DcmDataset& d) { d.putAndInsertString(DCM_ContentDate, "20250101"); },
                   true, {}, true},
        DigestCase{"contentDateTheJobGave", [](DcmDataset& d) { d.putAndInsertString(DCM_ContentDate, "20250101"); },
                   false, {}, false},
        DigestCase{"aText", [](DcmDataset& d) { d.putAndInsertString(DCM_AccessionNumber, "ACC2"); }, true, {}, false},
        DigestCase{"aNewAttribute", [](DcmDataset& d) { d.putAndInsertString(DCM_PatientID, ""); }, true, {}, false},
        // The same bytes in all, one character moved from one value into the next.
        DigestCase{"aCharacterMovedToTheNextValue",
                   [](DcmDataset& d) {
                       d.putAndInsertString(DCM_AccessionNumber, "ACC");
                       d.putAndInsertString(DCM_StudyDescription, "1CHEST");
                   },
                   true, {}, false},
        DigestCase{"aNestedValue",
                   [](DcmDataset& d) {
                       DcmItem* item = nullptr;
                       d.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, 0);
                       item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.5");
                   },
                   true, {}, false},
        DigestCase{"theFirstPixel", [](DcmDataset& d) { setPixel(d, 0); }, true, {}, false},
        DigestCase{"aPixelOfTheSecondPiece", [](DcmDataset& d) { setPixel(d, (8u << 20) + 5); }, true, {}, false},
        DigestCase{"theLastPixel", [](DcmDataset& d) { setPixel(d, pixelLength - 1); }, true, {}, false},
        DigestCase{"aLossyCompression", [](DcmDataset&) {}, true, "1.2.840.10008.1.2.4.50 quality 90", false}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

// A thread that cannot be started, by any error, while one started before hashes its pieces: the pieces left
// are hashed on the calling thread, the started thread is joined, and the digest is the same.
std::atomic<int> threadsAsked{0};

std::thread failingAtTheSecondThread(std::function<void()> work)
{
    if (++threadsAsked == 2)
        throw std::bad_alloc();
    return std::thread(std::move(work));
}

TEST(InstanceDigestThreadsTest, AThreadThatCannotStartChangesNothing)
{
    // Three pieces: the calling thread and two more, where the machine has the processors for them.
    if (std::thread::hardware_concurrency() < 3)
        GTEST_SKIP() << "fewer than three processors: the digest starts no second thread";
    const auto dataset = instance();
    const QByteArray whole = instanceDigest(*dataset);
    ASSERT_EQ(whole.size(), 64);

    threadsAsked = 0;
    setDigestThreadStarter(failingAtTheSecondThread);
    const QByteArray withoutTheSecond = instanceDigest(*dataset);
    setDigestThreadStarter(nullptr);
    EXPECT_EQ(threadsAsked, 2);
    EXPECT_EQ(withoutTheSecond, whole);
}

} // namespace
