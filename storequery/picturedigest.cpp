#include "storequery/picturedigest.h"

#include "spool/jobstate.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// SHA-256 through OpenSSL, which uses the processor's SHA instructions where it has them: a third of the time
// of Qt's BLAKE2b over a large page, and a tenth of Qt's own SHA-256. Fetched once: an implicit fetch at each
// start costs more than the digest of a small page. The fetched digest may be used by several threads at once.
const EVP_MD* sha256()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

constexpr int sha256Length = 32;

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        ok_ = context_ != nullptr && sha256() != nullptr && EVP_DigestInit_ex(context_.get(), sha256(), nullptr) == 1;
    }

    void add(const void* data, size_t length) { ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, length) == 1; }

    // In hexadecimal; empty when the library failed.
    QByteArray hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
    bool ok_ = false;
};

// The pixels are hashed in pieces of 8 MiB, up to four at once on threads of their own, each joined before the
// digest goes on (a page of 64 MiB in about a third of the time where cores are free); the instance's digest
// then takes the pieces' digests in order. A page of one piece is hashed on the calling thread alone, and where
// a thread cannot be started, whatever the error (no thread left, no memory for its start), its pieces and
// those of every later one are hashed there too: no error leaves the function while a thread it started runs.
constexpr size_t pieceLength = size_t(8) << 20;
constexpr size_t mostThreads = 4;

std::thread startThread(std::function<void()> work)
{
    return std::thread(std::move(work));
}

DigestThreadStarter threadStarter = startThread;

bool hashPieces(const Uint8* pixels, size_t length, QByteArray& digests)
{
    const size_t pieces = std::max<size_t>(1, (length + pieceLength - 1) / pieceLength);
    digests.resize(qsizetype(pieces * sha256Length));
    unsigned char* out = reinterpret_cast<unsigned char*>(digests.data());
    // The processors are asked for only where there is more than one piece: the question reads a file of the system.
    const size_t workers =
        pieces == 1 ? 1 : std::min({pieces, mostThreads, size_t(std::max(1u, std::thread::hardware_concurrency()))});
    // One flag a worker, each written by its worker alone.
    std::vector<char> hashed(workers, 0);
    const auto work = [&](size_t worker) {
        bool ok = sha256() != nullptr;
        for (size_t piece = worker; ok && piece < pieces; piece += workers) {
            const size_t start = piece * pieceLength;
            ok = EVP_Digest(pixels + start, std::min(pieceLength, length - start), out + piece * sha256Length, nullptr,
                            sha256(), nullptr)
                == 1;
        }
        hashed[worker] = ok ? 1 : 0;
    };
    // Room for every thread before the first starts: a vector that grew while threads run could not be left
    // without ending the process.
    std::vector<std::thread> threads;
    size_t started = 1;
    try {
        threads.reserve(workers - 1);
        for (; started < workers; ++started)
            threads.push_back(threadStarter([&work, started] { work(started); }));
    } catch (...) {
        // The pieces of this worker and the later ones are hashed below, on this thread.
    }
    work(0);
    for (std::thread& thread : threads)
        thread.join();
    for (size_t worker = started; worker < workers; ++worker)
        work(worker);
    return std::all_of(hashed.cbegin(), hashed.cend(), [](char ok) { return ok != 0; });
}

// The UIDs that name the instance: the digest tells what goes out under them.
const DcmTagKey instanceUids[] = {DCM_SOPInstanceUID, DCM_StudyInstanceUID, DCM_SeriesInstanceUID};

// The pixel data as the page was encoded into it, before any compression for the transfer. Null when there is
// none or it is compressed.
const Uint8* uncompressedPixels(DcmElement& element, Uint32& length)
{
    if (element.ident() != EVR_PixelData)
        return nullptr;
    auto& pixelData = static_cast<DcmPixelData&>(element);
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData.getCurrentRepresentationKey(current, parameter);
    Uint8* bytes = nullptr;
    if (DcmXfer(current).isEncapsulated() || pixelData.getUint8Array(bytes).bad() || bytes == nullptr)
        return nullptr;
    length = pixelData.getLength();
    return bytes;
}

void appendNumber(QByteArray& out, quint64 number)
{
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((number >> (8 * i)) & 0xff);
    out.append(bytes, sizeof bytes);
}

// One attribute, item or sequence as the digest takes it: its depth, tag and value representation, then for
// an attribute its value's length and bytes (strings as held, other values little endian), for a sequence or an
// item its count of members. Each part has its length, so that no two datasets run together.
bool appendObject(QByteArray& out, DcmObject& object, size_t depth, QByteArray& buffer)
{
    const DcmTagKey tag = object.getTag();
    appendNumber(out, depth);
    appendNumber(out, (quint64(tag.getGroup()) << 16) | tag.getElement());
    appendNumber(out, quint64(object.ident()));
    if (!object.isLeaf()) {
        const auto* sequence = dynamic_cast<const DcmSequenceOfItems*>(&object);
        const auto* item = dynamic_cast<const DcmItem*>(&object);
        appendNumber(out, sequence != nullptr ? sequence->card() : item != nullptr ? item->card() : 0);
        return true;
    }
    auto& element = static_cast<DcmElement&>(object);
    if (element.isaString()) {
        char* value = nullptr;
        Uint32 length = 0;
        if (element.getString(value, length).bad())
            return false;
        appendNumber(out, length);
        out.append(value, value == nullptr ? 0 : qsizetype(length));
        return true;
    }
    const Uint32 length = element.getLength();
    buffer.resize(qsizetype(length));
    if (length > 0 && element.getPartialValue(buffer.data(), 0, length, nullptr, EBO_LittleEndian).bad())
        return false;
    appendNumber(out, length);
    out.append(buffer);
    return true;
}

} // namespace

void setDigestThreadStarter(DigestThreadStarter starter)
{
    threadStarter = starter != nullptr ? starter : startThread;
}

QByteArray instanceDigest(DcmDataset& dataset, const QList<DcmTagKey>& leftOut, const QByteArray& encoding)
{
    QByteArray attributes;
    attributes.reserve(4096);
    QByteArray buffer;
    const Uint8* pixels = nullptr;
    Uint32 pixelLength = 0;
    DcmStack stack;
    while (dataset.nextObject(stack, OFTrue).good()) {
        DcmObject& object = *stack.top();
        // The dataset itself is the stack's first entry.
        const size_t depth = stack.card() - 1;
        if (depth == 1) {
            const DcmTagKey tag = object.getTag();
            if (std::find(std::begin(instanceUids), std::end(instanceUids), tag) != std::end(instanceUids)
                || leftOut.contains(tag))
                continue;
            // The pixels are taken where they lie, after the attributes; only their place and length come here.
            if (tag == DCM_PixelData) {
                pixels = uncompressedPixels(static_cast<DcmElement&>(object), pixelLength);
                if (pixels == nullptr)
                    return QByteArray();
                appendNumber(attributes, depth);
                appendNumber(attributes, (quint64(tag.getGroup()) << 16) | tag.getElement());
                appendNumber(attributes, pixelLength);
                continue;
            }
        }
        if (!appendObject(attributes, object, depth, buffer))
            return QByteArray();
    }
    if (pixels == nullptr)
        return QByteArray();
    appendNumber(attributes, quint64(encoding.size()));
    attributes.append(encoding);
    QByteArray pieces;
    if (!hashPieces(pixels, pixelLength, pieces))
        return QByteArray();
    Sha256 hash;
    hash.add(attributes.constData(), size_t(attributes.size()));
    hash.add(pieces.constData(), size_t(pieces.size()));
    const QByteArray digest = hash.hex();
    static_assert(JobState::pictureDigestLength == 64, "a 256-bit digest in hexadecimal");
    return digest;
}
