#include "actions/resize.h"

#include "actions/scalingmode.h"
#include "actions/pagesave.h"
#include "spool/job.h"
#include "core/log.h"

#include <QColorSpace>
#include <QDir>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace {

// The source pixels that one target pixel of a row or column is made of, each with its share, as smooth
// scaling places them: a larger target interpolates between the two source pixels nearest to the centre of
// its pixel (the first and last source pixels held at the edges), a smaller one averages the source pixels
// its pixel covers, each by the part it covers. The shares add up to one.
std::vector<std::pair<int, double>> sourcesOf(int target, int sourceSize, int targetSize)
{
    const double step = double(sourceSize) / targetSize;
    if (targetSize >= sourceSize) {
        const double at = (target + 0.5) * step - 0.5;
        if (at <= 0)
            return {{0, 1.0}};
        if (at >= sourceSize - 1)
            return {{sourceSize - 1, 1.0}};
        const int first = int(std::floor(at));
        const double part = at - first;
        return {{first, 1.0 - part}, {first + 1, part}};
    }
    const double start = target * step;
    const double end = std::min<double>(sourceSize, (target + 1) * step);
    std::vector<std::pair<int, double>> sources;
    for (int i = int(std::floor(start)); i < end && i < sourceSize; ++i) {
        const double covered = std::min<double>(i + 1, end) - std::max<double>(i, start);
        if (covered > 0)
            sources.emplace_back(i, covered / step);
    }
    return sources;
}

// A 16-bit grey page smoothly scaled to the size, every level computed in double precision and rounded once.
// Qt's own smooth scaling of 16-bit pixels truncates on the way and lowers levels by up to 2 (and more for
// some sizes of grey pages), so that a page of one level comes back a different level. A null image when
// memory runs out.
QImage scaledGrey16(const QImage& source, QSize size)
try {
    QImage result(size, QImage::Format_Grayscale16);
    if (result.isNull())
        return result;
    result.setDotsPerMeterX(source.dotsPerMeterX());
    result.setDotsPerMeterY(source.dotsPerMeterY());
    if (source.colorSpace().isValid())
        result.setColorSpace(source.colorSpace());
    for (const QString& key : source.textKeys())
        result.setText(key, source.text(key));
    const int width = size.width();
    std::vector<std::vector<std::pair<int, double>>> columns(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        columns[size_t(x)] = sourcesOf(x, source.width(), width);
    // The source rows scaled across, kept while the next target row still uses them.
    std::vector<std::pair<int, std::vector<double>>> rows;
    std::vector<double> sum(static_cast<size_t>(width));
    for (int y = 0; y < size.height(); ++y) {
        std::vector<std::pair<int, std::vector<double>>> used;
        std::fill(sum.begin(), sum.end(), 0.0);
        for (const auto& [row, share] : sourcesOf(y, source.height(), size.height())) {
            auto kept = std::find_if(rows.begin(), rows.end(), [row = row](const auto& r) { return r.first == row; });
            if (kept == rows.end()) {
                const quint16* line = reinterpret_cast<const quint16*>(source.constScanLine(row));
                std::vector<double> across(static_cast<size_t>(width));
                for (int x = 0; x < width; ++x) {
                    double value = 0;
                    for (const auto& [column, part] : columns[size_t(x)])
                        value += part * line[column];
                    across[size_t(x)] = value;
                }
                used.emplace_back(row, std::move(across));
            } else {
                used.push_back(std::move(*kept));
            }
            const std::vector<double>& across = used.back().second;
            for (int x = 0; x < width; ++x)
                sum[size_t(x)] += share * across[size_t(x)];
        }
        rows = std::move(used);
        quint16* out = reinterpret_cast<quint16*>(result.scanLine(y));
        for (int x = 0; x < width; ++x)
            out[x] = quint16(std::clamp(std::lround(sum[size_t(x)]), 0L, 65535L));
    }
    return result;
} catch (const std::bad_alloc&) {
    return QImage();
}

} // namespace

bool Resize::parse(const QDomElement& element)
{
    LogStep step(QStringLiteral("Parsing `Resize' action."), QStringLiteral("Parsing `Resize' action failed."));
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        bool ok = false;
        if (tag == QLatin1String("Width")) {
            width_ = text.toUInt(&ok, 10);
            if (!ok)
                return step.failWith(QStringLiteral("Wrong width value: `%1'.").arg(text));
            logInfo(QStringLiteral("Width: %1.").arg(width_));
        } else if (tag == QLatin1String("Height")) {
            height_ = text.toUInt(&ok, 10);
            if (!ok)
                return step.failWith(QStringLiteral("Wrong height value: `%1'.").arg(text));
            logInfo(QStringLiteral("Height: %1.").arg(height_));
        } else if (tag == QLatin1String("Aspect")) {
            aspectMode_ = readAspectMode(text);
        } else {
            logWarning(QStringLiteral("Unrecognized tag: `%1'.").arg(tag));
        }
    }
    if (!validate())
        return false;
    step.end(QStringLiteral("Parsing `Resize' action finished."));
    return true;
}

bool Resize::validate()
{
    if (height_ == 0) {
        logError(QStringLiteral("Height of the rescaled image cannot be set to zero."));
        return false;
    }
    if (width_ == 0) {
        logError(QStringLiteral("Width of the rescaled image cannot be set to zero."));
        return false;
    }
    return true;
}

bool Resize::perform(Job& job)
{
    LogStep step(QStringLiteral("Performing `Resize' action."), QStringLiteral("Performing `Resize' action failed."));
    for (const QFileInfo& file : job.imageFiles()) {
        const QString path = file.absoluteFilePath();
        const QString shown = QDir::toNativeSeparators(path);
        logInfo(QStringLiteral("Loading image file: `%1'.").arg(shown));
        QString reason;
        QImage image = loadJobPage(job, path, &reason);
        if (image.isNull())
            return step.failWith(QStringLiteral("Failed to load the image file: `%1'.").arg(shown), reason);
        // Smooth scaling makes palette and 1-bit pages 32-bit with alpha: the page goes back in the smallest
        // format that holds the scaled picture.
        const PageFormat format = pageFormatOf(image);
        scale(image);
        if (!savePageImage(job, inPageFormat(image, format), path, &reason)) {
            logError(QStringLiteral("Failed to save rescaled image to the file: `%1'.").arg(shown), reason);
            step.fail(QStringLiteral("Performin `Resize' action failed."), LogLevel::Error);
            return false;
        }
    }
    step.end(QStringLiteral("Resizing images finished."));
    return true;
}

void Resize::scale(QImage& image) const
{
    logInfo(QStringLiteral("Scaling image from %1x%2 to %3x%4.")
                .arg(image.width())
                .arg(image.height())
                .arg(width_)
                .arg(height_));
    // Image sizes are signed: a larger target cannot be made, and no image is left to save.
    if (width_ > quint32(INT_MAX) || height_ > quint32(INT_MAX)) {
        image = QImage();
        return;
    }
    if (image.format() != QImage::Format_Grayscale16) {
        image = image.scaled(int(width_), int(height_), aspectMode_, Qt::SmoothTransformation);
        return;
    }
    // The size that QImage::scaled gives.
    const QSize size = image.size().scaled(int(width_), int(height_), aspectMode_).expandedTo(QSize(1, 1));
    if (size != image.size())
        image = scaledGrey16(image, size);
}
