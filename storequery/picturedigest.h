#pragma once

// The digest that tells one instance from another under a SOP Instance UID kept for a run of the job again.

#include <QByteArray>
#include <QList>

#include <dcmtk/dcmdata/dctagkey.h>

#include <functional>
#include <thread>

class DcmDataset;

// The digest of what the instance that the dataset makes says: every attribute of the dataset, nested ones
// included (tag, value representation and value), its uncompressed pixel data as it is (by the SHA-256 of each
// piece of 8 MiB, hashed on up to four threads), and `encoding' (what the transfer gives the pixels besides, a
// lossy compression), in hexadecimal (JobState::pictureDigestLength digits; SHA-256). The Study, Series and SOP
// Instance UIDs are left out, and so are the top-level attributes of `leftOut' (those the service makes anew at
// each run). Empty when the dataset holds no uncompressed pixel data.
QByteArray instanceDigest(DcmDataset& dataset, const QList<DcmTagKey>& leftOut = {},
                          const QByteArray& encoding = QByteArray());

// Test seam: starts each thread that hashes pieces of the pixels; whatever it throws stands for a thread that
// cannot be started. Null puts back the default, which starts a std::thread.
using DigestThreadStarter = std::thread (*)(std::function<void()> work);
void setDigestThreadStarter(DigestThreadStarter starter);
