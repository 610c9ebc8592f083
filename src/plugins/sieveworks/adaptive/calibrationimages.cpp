/*
 * Loads calibration images recorded over a grid of three parameters v, t and e, fills grid points
 * without an image by linear interpolation, and lets callers step through the result. Init reads
 * the header, an optional mask, three value lists and the image records in file order into the
 * flat list m_images, then starts the interpolation. That asks GetBaseImages for neighbours, which
 * walk finds by index steps, and CombineLinear1D blends them into the target. One cursor is shared
 * by the browsing methods and the interpolation passes. Failures are logged and return -1, while a
 * search without a hit returns 0 and reports through its result.
 */
#include "calibrationimages.h"
#include "cnumbers.h"

#include "filesave.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace PluginSieveworks {

namespace {

// The smallest image record: width, height and one value.
constexpr int64_t kMinRecordBytes = 12;

// Bytes between the read position and the end of the file; 0 for a stream that cannot seek.
int64_t bytesLeft(std::ifstream& file)
{
    const std::streamoff pos = file.tellg();
    if (pos < 0)
        return 0;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(pos);
    return end > pos ? int64_t(end - pos) : 0;
}

// The files are little-endian; on a big-endian host every value is turned around.
template <typename T>
void fromLittle(T* values, size_t n)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char b[sizeof(T)];
            std::memcpy(b, &values[i], sizeof(T));
            std::reverse(b, b + sizeof(T));
            std::memcpy(&values[i], b, sizeof(T));
        }
    }
}

template <typename T>
bool readLittle(std::ifstream& file, T* values, size_t n = 1)
{
    // A short read sets the stream's fail state, so later reads on the same stream fail too. The
    // values may be partly filled by then, which is why Init resets its header fields.
    file.read(reinterpret_cast<char*>(values), std::streamsize(n * sizeof(T)));
    if (!file || size_t(file.gcount()) != n * sizeof(T))
        return false;
    fromLittle(values, n);
    return true;
}

template <typename T>
void writeLittle(std::ofstream& file, const T* values, size_t n)
{
    if constexpr (std::endian::native == std::endian::big) {
        std::vector<T> copy(values, values + n);
        fromLittle(copy.data(), n);
        file.write(reinterpret_cast<const char*>(copy.data()), std::streamsize(n * sizeof(T)));
    } else {
        file.write(reinterpret_cast<const char*>(values), std::streamsize(n * sizeof(T)));
    }
}

// A strict weak order for lists that may hold NaN (they sort last), so that a damaged
// file cannot break the sort.
bool ascending(float a, float b)
{
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

float param(const ImageContainer& record, c_CalibrationImages::ParamType axis)
{
    switch (axis) {
    case c_CalibrationImages::ParamV:
        return record.v;
    case c_CalibrationImages::ParamT:
        return record.t;
    default:
        return record.e;
    }
}

} // namespace

// The stream is borrowed from Init, so it must outlive every call that may log. Without an open
// stream the line is dropped.
void c_CalibrationImages::log(const std::string& line)
{
    if (!m_log || !m_log->is_open())
        return;
    *m_log << line << '\n';
    m_log->flush();
}

void c_CalibrationImages::logPath(const char* text, const char* path)
{
    log(std::string(text) + (path ? path : "") + ")");
}

bool c_CalibrationImages::readValues(std::ifstream& file, std::vector<float>* values)
{
    uint64_t count = 0;
    // A list that is not there at all is empty; the caller reports empty lists.
    if (!readLittle(file, &count))
        return true;
    // Dividing the bytes avoids the overflow that multiplying an arbitrary 64-bit count could
    // cause; with 20 bytes left, 5 values pass and 6 are refused.
    if (count > uint64_t(bytesLeft(file)) / sizeof(float))
        return false;
    values->resize(size_t(count));
    return count == 0 || readLittle(file, values->data(), values->size());
}

// A failed call may leave members filled from part of the file, so the loaded data counts only
// after a return of 0. The log stream is stored first, since the failures below report to it.
int c_CalibrationImages::Init(const std::string& path, InterpolationType interpolation, std::ofstream& logStream)
{
    m_log = &logStream;
    m_interpolation = interpolation;

    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        log("c_CalibrationImages::Init error opening ff heap file");
        return -1;
    }

    int32_t elementSize = 0, maskFlag = 0;
    // An empty file passes these two reads with zeros, then yields three empty lists, and so ends
    // at the message about missing vectors.
    if (!readLittle(file, &elementSize))
        elementSize = 0;
    if (!readLittle(file, &maskFlag))
        maskFlag = 0;
    m_sensorElementSize = elementSize;
    m_maskFlag = maskFlag;
    if (m_maskFlag != 0 && ReadImage(file, &m_compensateMask) != 0) {
        log("c_CalibrationImages::Init compensation mask reading error");
        return -1;
    }

    std::vector<float> v, t, e;
    if (!readValues(file, &v) || !readValues(file, &t) || !readValues(file, &e)) {
        log("c_CalibrationImages::Init calibration vectors reading error");
        return -1;
    }

    // Judged on the lists as stored. Once the midpoints are added, 3 values have become 5, and a 3
    // x 3 x 3 file would be taken for 5 x 5 x 5.
    if (v.size() == 3 && t.size() == 3 && e.size() == 3)
        m_vectorType = Vectors3x3x3;
    else if (v.size() == 5 && t.size() == 5 && e.size() == 5)
        m_vectorType = Vectors5x5x5;
    else
        m_vectorType = VectorsOther;

    if (m_interpolation == InterpolationLinear1D) {
        for (std::vector<float>* list : {&v, &t, &e}) {
            // The length is fixed before the loop because push_back lengthens the list. Stored
            // values 0, 10, 40 gain 5 and 25 and sort to 0, 5, 10, 25, 40. For a list stored in
            // ascending order, even positions are thus file values and odd ones midpoints, which
            // the grid loop below relies on.
            const size_t n = list->size();
            for (size_t i = 1; i < n; ++i)
                list->push_back(((*list)[i] + (*list)[i - 1]) * 0.5f);
            std::sort(list->begin(), list->end(), ascending);
        }
    } else {
        m_interpolation = InterpolationNone;
    }

    // Steps of 0 make walk find nothing, should one of the next checks end the load.
    m_vStep = m_tStep = m_eStep = 0;
    if (v.empty() || t.empty() || e.empty()) {
        log("c_CalibrationImages::Init no init vectors passed");
        return -1;
    }

    // Counts whose records the rest of the file cannot hold are refused before anything is
    // allocated for them (divisions, so that no product can overflow). The grid is at most
    // eight times the stored records, so its product is safe once these fit.
    const bool linear = m_interpolation == InterpolationLinear1D;
    const uint64_t nV = linear ? (v.size() + 1) / 2 : v.size();
    const uint64_t nT = linear ? (t.size() + 1) / 2 : t.size();
    const uint64_t nE = linear ? (e.size() + 1) / 2 : e.size();
    const uint64_t maxRecords = uint64_t(bytesLeft(file)) / kMinRecordBytes;
    // The lists are not empty here, so no divisor is 0, and each test bounds the product used by
    // the next. A 3 x 3 x 3 set has 27 records and needs at least 324 bytes.
    const bool storedFit = nV <= maxRecords && nT <= maxRecords / nV && nE <= maxRecords / (nV * nT);
    if (!storedFit || uint64_t(v.size()) * t.size() * e.size() > uint64_t(INT_MAX)) {
        log("c_CalibrationImages::Init calibration image reading error");
        return -1;
    }
    // The e index runs fastest and v slowest. In a 5 x 5 x 5 grid the steps are 1, 5 and 25, so
    // indices (1, 2, 3) lie at 25 + 10 + 3 = 38.
    m_eStep = 1;
    m_tStep = int(e.size());
    m_vStep = int(t.size() * e.size());

    m_images.reserve(m_images.size() + v.size() * t.size() * e.size());
    bool haveSize = false;
    int firstCols = 0, firstRows = 0;
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = 0; j < t.size(); ++j)
            for (size_t k = 0; k < e.size(); ++k) {
                ImageContainer record;
                record.v = v[i];
                record.t = t[j];
                record.e = e[k];
                // One odd index is enough to make a point a midpoint without a record in the file;
                // reading one for it would shift all later images. Of the 125 points in a 5 x 5 x
                // 5 grid, 27 are read.
                if (linear && (i % 2 || j % 2 || k % 2)) {
                    record.interpolated = true;
                    m_images.push_back(std::move(record));
                    continue;
                }
                AICImage image;
                if (ReadImage(file, &image) != 0) {
                    log("c_CalibrationImages::Init calibration image reading error");
                    return -1;
                }
                // A record one column wide stands for a missing calibration image.
                if (image.cols() >= 2) {
                    // Interpolation combines images element by element: one size for all.
                    if (!haveSize) {
                        haveSize = true;
                        firstCols = image.cols();
                        firstRows = image.rows();
                    } else if (image.cols() != firstCols || image.rows() != firstRows) {
                        log("c_CalibrationImages::Init calibration image reading error");
                        return -1;
                    }
                    record.image = std::move(image);
                }
                // Pushed even without an image: a left-out point would shift the positions that
                // the steps are computed for.
                m_images.push_back(std::move(record));
            }

    m_cursor = 0;
    const int r = GenerateInterpolatedImages();
    if (r != 0) {
        log("c_CalibrationImages::Init generating interpolated images error");
        return r;
    }
    return 0;
}

int c_CalibrationImages::Init(std::ofstream& logStream)
{
    m_log = &logStream;
    return 0;
}

int c_CalibrationImages::GetSensorElementSize(int* size)
{
    if (size)
        *size = m_sensorElementSize;
    return 0;
}

int c_CalibrationImages::GetVectorType(VectorsType* type)
{
    if (type)
        *type = m_vectorType;
    return 0;
}

int c_CalibrationImages::GetImagesNumber(int* count)
{
    if (count)
        *count = int(m_images.size());
    return 0;
}

// Takes the first record as representative, since Init admits one image size. That point has no
// lower neighbour on an axis and cannot be interpolated, so if its image is missing the size is 0
// x 0.
int c_CalibrationImages::GetImagesSize(int* width, int* height)
{
    if (m_images.empty())
        return -1;
    if (width)
        *width = m_images.front().image.cols();
    if (height)
        *height = m_images.front().image.rows();
    return 0;
}

int c_CalibrationImages::CompensateMaskExists(bool* exists)
{
    if (exists)
        *exists = m_maskFlag != 0;
    return 0;
}

int c_CalibrationImages::GetCompensateMask(AICImage* mask)
{
    m_compensateMask.copyTo(mask);
    return 0;
}

int c_CalibrationImages::ResetToFirstImage()
{
    m_cursor = 0;
    return 0;
}

// The first record is returned even if its image is empty. With no records pos stays unchanged, so
// result has to be looked at; the return value is 0 either way.
int c_CalibrationImages::GetFirstImage(ImagePos& pos, ResultType* result)
{
    m_cursor = 0;
    ResultType r = ResultNoImage;
    if (!m_images.empty()) {
        pos = m_images.begin();
        r = ResultOk;
    }
    if (result)
        *result = r;
    return 0;
}

int c_CalibrationImages::GetCurrentImage(ImagePos& pos, ResultType* result)
{
    ResultType r = ResultNoImage;
    if (m_cursor < m_images.size()) {
        pos = m_images.begin() + std::ptrdiff_t(m_cursor);
        r = ResultOk;
    }
    if (result)
        *result = r;
    return 0;
}

int c_CalibrationImages::GetNextImage(ImagePos& pos, ResultType* result, bool includeEmpty)
{
    ResultType r = ResultNoNext;
    // The cursor moves on a hit and stays on a miss, so after ResultNoNext GetCurrentImage still
    // gives the last position.
    for (size_t i = m_cursor + 1; i < m_images.size(); ++i)
        if (includeEmpty || !m_images[i].image.empty()) {
            m_cursor = i;
            pos = m_images.begin() + std::ptrdiff_t(i);
            r = ResultOk;
            break;
        }
    if (result)
        *result = r;
    return 0;
}

int c_CalibrationImages::GetImageStep(ParamType axis, int* step)
{
    int s = 1;
    int r = 0;
    switch (axis) {
    case ParamV:
        s = m_vStep;
        break;
    case ParamT:
        s = m_tStep;
        break;
    case ParamE:
        s = m_eStep;
        break;
    default:
        log("c_CalibrationImages::getImageStep setting vector type step error");
        r = -1;
        break;
    }
    if (step)
        *step = s;
    return r;
}

// Searches from start along one axis for the nearest record that has an image, passing over
// interpolated ones unless they are asked for. Finding nothing is no error: the return value is 0,
// result says which end was reached and found stays unchanged.
int c_CalibrationImages::walk(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
                              bool includeInterpolated, bool forward)
{
    const char* method = forward ? "c_CalibrationImages::GetNextImage" : "c_CalibrationImages::GetPreviousImage";
    if (result)
        *result = ResultError;
    int step = 1;
    if (GetImageStep(axis, &step) != 0) {
        log(std::string(method) + " setting vector type step error");
        return -1;
    }
    const std::ptrdiff_t count = std::ptrdiff_t(m_images.size());
    const std::ptrdiff_t s = start - m_images.begin();
    if (s < 0 || s >= count) {
        log(std::string(method) + " start position outside the image list");
        return -1;
    }
    const ResultType none = forward ? ResultNoNext : ResultNoPrevious;
    std::ptrdiff_t c = -1;
    // Before a load every step is 0: there is nothing to walk to.
    if (step > 0) {
        const std::ptrdiff_t delta = forward ? step : -std::ptrdiff_t(step);
        for (std::ptrdiff_t i = s + delta; i >= 0 && i < count; i += delta) {
            const ImageContainer& record = m_images[size_t(i)];
            if (!record.image.empty() && (includeInterpolated || !record.interpolated)) {
                c = i;
                break;
            }
        }
    }
    if (c < 0) {
        if (result)
            *result = none;
        return 0;
    }
    const ImageContainer& from = m_images[size_t(s)];
    const ImageContainer& to = m_images[size_t(c)];
    // A fixed stride can run past the end of a line: in a 5 x 5 x 5 grid, going up in e from index
    // 3 with 4 empty reaches 5, the first e at the next t. Hits further on would lie on other
    // lines too, so the search ends. Exact comparison works because values along a line are copies
    // of one list entry. Along v the stride leaves the list instead.
    const bool sameLine = axis == ParamV || (axis == ParamT && to.v == from.v)
                          || (axis == ParamE && to.v == from.v && to.t == from.t);
    if (!sameLine) {
        if (result)
            *result = none;
        return 0;
    }
    found = m_images.begin() + c;
    if (result)
        *result = ResultOk;
    return 0;
}

int c_CalibrationImages::GetNextImage(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
                                      bool includeInterpolated)
{
    return walk(start, found, axis, result, includeInterpolated, true);
}

int c_CalibrationImages::GetPreviousImage(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
                                          bool includeInterpolated)
{
    return walk(start, found, axis, result, includeInterpolated, false);
}

// Picks the axis for an interpolation; an axis qualifies when it has an image on both sides of
// target. If none does, the return value is still 0, axis becomes ParamNone, and next and previous
// stay unchanged.
int c_CalibrationImages::GetBaseImages(ImagePos target, ImagePos& next, ImagePos& previous, ParamType* axis,
                                       bool includeInterpolated)
{
    bool have = false;
    float best = 0;
    ParamType bestAxis = ParamNone;
    ImagePos bestNext{}, bestPrevious{};
    for (ParamType a : {ParamV, ParamT, ParamE}) {
        ImagePos n{}, p{};
        ResultType rn = ResultError, rp = ResultError;
        if (GetNextImage(target, n, a, &rn, includeInterpolated) != 0
            || GetPreviousImage(target, p, a, &rp, includeInterpolated) != 0) {
            log("c_CalibrationImages::GetBaseImage problem searching previous/next imagaes");
            return -1;
        }
        if (rn != ResultOk || rp != ResultOk)
            continue;
        // The sum of the neighbours' absolute values, not the width of the interval.
        const float score = std::fabs(param(*n, a)) + std::fabs(param(*p, a));
        // Neighbours 100 and 200 on v score 300, 1 and 3 on e score 4, so e is chosen. On a tie
        // the earlier axis stays, in the order v, t, e.
        if (!have || score < best) {
            have = true;
            best = score;
            bestAxis = a;
            bestNext = n;
            bestPrevious = p;
        }
    }
    if (axis)
        *axis = bestAxis;
    if (have) {
        next = bestNext;
        previous = bestPrevious;
    }
    return 0;
}

int c_CalibrationImages::CombineLinear1D(ImagePos a, ImagePos b, ImagePos target, ParamType axis)
{
    if (axis != ParamV && axis != ParamT && axis != ParamE) {
        log("c_CalibrationImages::CombineLinear1D setting vector type step error");
        return -1;
    }
    if (a->image.empty() || b->image.empty()) {
        log("c_CalibrationImages::CombineLinear1D problem getting image size");
        return -1;
    }
    const float x = param(*target, axis), xa = param(*a, axis), xb = param(*b, axis);
    // Equal values on both sides would give 0 / 0 weights: NaN images, silently.
    if (xa == xb) {
        log("c_CalibrationImages::CombineLinear1D problem equal parameter values on both sides");
        return -1;
    }
    // For xa = 20, xb = 10 and x = 12.5 the weight is -7.5 / -10 = 0.75; elements 8 in a and 4 in
    // b then give (4 - 8) * 0.75 + 8 = 5. The two sides may come in either order.
    const float w = (x - xa) / (xb - xa);
    // target receives the difference before a is added back, so a must not be the target itself;
    // walk starts one step away from it and so returns other records.
    AICImage::sub(b->image, a->image, &target->image);
    target->image.mul(w);
    target->image.add(a->image);
    return 0;
}

int c_CalibrationImages::GetLinearInterpolatedImage1D(ImagePos target, bool* done, bool includeInterpolated)
{
    if (done)
        *done = false;
    ImagePos next{}, previous{};
    ParamType axis = ParamNone;
    if (GetBaseImages(target, next, previous, &axis, includeInterpolated) != 0) {
        log("c_CalibrationImages::GetLinearInterpolatedImage1D getting next/previous image failed");
        return -1;
    }
    // No pair of neighbours yet: done stays false, and a later pass tries again.
    if (axis == ParamNone)
        return 0;
    if (CombineLinear1D(next, previous, target, axis) != 0) {
        log("c_CalibrationImages::GetLinearInterpolatedImage1D error counting linear combination of images");
        return -1;
    }
    if (done)
        *done = true;
    return 0;
}

int c_CalibrationImages::GenerateLinearInterpolatedImages1D()
{
    // With all stored images present, the first pass fills points with one odd grid index, the
    // second those with two and the third those with three. In a 5 x 5 x 5 grid that is 54, 36 and
    // 8 images on top of the 27 read. Points with three odd indices have to wait for the third
    // pass because their upper neighbours come later in the list.
    for (int pass = 0; pass < 3; ++pass) {
        // Only images read from the file serve as bases in the first pass.
        const bool includeInterpolated = pass > 0;
        for (size_t i = 0; i < m_images.size(); ++i) {
            // The browsing methods share this cursor, and it stays on the last record after the
            // passes; ResetToFirstImage or GetFirstImage brings it back.
            m_cursor = i;
            if (!m_images[i].image.empty())
                continue;
            bool done = false;
            const int r = GetLinearInterpolatedImage1D(m_images.begin() + std::ptrdiff_t(i), &done,
                                                       includeInterpolated);
            if (r != 0) {
                log("c_CalibrationImages::GenerateLinearInterpolatedImages1D error runing GetLinearInterpolatedImage1D");
                return r;
            }
        }
    }
    return 0;
}

int c_CalibrationImages::GenerateInterpolatedImages()
{
    switch (m_interpolation) {
    case InterpolationNone:
        return 0;
    case InterpolationLinear1D: {
        const int r = GenerateLinearInterpolatedImages1D();
        if (r != 0)
            log("c_CalibrationImages::GenerateInterpolatedImages error runing interpolation");
        return r;
    }
    default:
        log("c_CalibrationImages::GenerateInterpolatedImages interpolation mismatch");
        log("c_CalibrationImages::GenerateInterpolatedImages error runing interpolation");
        return -1;
    }
}

int c_CalibrationImages::ReadImage(std::ifstream& file, AICImage* image)
{
    int32_t size[2] = {0, 0};
    bool ok = image && readLittle(file, size, 2) && size[0] >= 0 && size[1] >= 0;
    const int64_t count = ok ? int64_t(size[0]) * size[1] : 0;
    // The values must be in the file before room is made for them.
    ok = ok && count > 0 && count <= bytesLeft(file) / int64_t(sizeof(float));
    // A refused header leaves image as it was; a value read that fails midway leaves it resized.
    if (ok) {
        image->zeros(size[0], size[1]);
        ok = readLittle(file, image->data(), size_t(count));
    }
    if (!ok) {
        log("c_CalibrationImages::ReadImage image reading error");
        return -1;
    }
    return 0;
}

int c_CalibrationImages::ReadImage(const char* path, AICImage* image)
{
    if (!path || !*path) {
        logPath("c_CalibrationImages::ReadImage image file name not passed (", path);
        return -1;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        logPath("c_CalibrationImages::ReadImage error opening file (", path);
        return -1;
    }
    if (ReadImage(file, image) != 0) {
        logPath("c_CalibrationImages::ReadImage error reading file (", path);
        return -1;
    }
    return 0;
}

int c_CalibrationImages::WriteImage(AICImage image, std::ofstream& file)
{
    const int64_t count = int64_t(image.cols()) * image.rows();
    // A record must hold width x height values; an image reshaped past its elements has
    // nothing to fill it with.
    if (image.empty() || count <= 0 || count > image.size()) {
        log("c_CalibrationImages::WriteImage image data not passed");
        return -1;
    }
    if (!file.is_open()) {
        log("c_CalibrationImages::WriteImage image file not opened");
        return -1;
    }
    const int32_t size[2] = {image.cols(), image.rows()};
    writeLittle(file, size, 2);
    writeLittle(file, image.data(), size_t(count));
    // Tests both writes at once. The caller owns the stream, and buffered bytes may still fail
    // when it is flushed or closed.
    if (!file) {
        log("c_CalibrationImages::WriteImage image writing error");
        return -1;
    }
    return 0;
}

int c_CalibrationImages::ReadImageTxt(const char* path, AICImage* image)
{
    if (!path || !*path) {
        logPath("c_CalibrationImages::ReadImageTxt image file name not passed (", path);
        return -1;
    }
    std::ifstream file(path);
    if (!file.is_open() || !image) {
        logPath("c_CalibrationImages::ReadImageTxt image file opening error (", path);
        return -1;
    }
    // push_back appends, so values from an earlier use must go first.
    image->release();
    int64_t lines = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++lines;
        std::istringstream numbers(line);
        float value;
        while (numbers >> value)
            image->push_back(value);
    }
    const int64_t n = image->size();
    if (n == 0) {
        logPath("c_CalibrationImages::ReadImageTxt image reading error (", path);
        return -1;
    }
    // lines is at least 1, since a value was read. 12 values on 3 lines pass as 4 columns, 11 do
    // not, and a single column is refused. On failure the image keeps its values as one row.
    if (n / lines < 2 || n % lines != 0) {
        logPath("c_CalibrationImages::ReadImageTxt image formating error (", path);
        return -1;
    }
    // push_back built one long row; this restores the lines. The cast fits, as there are at least
    // twice as many values as lines and push_back stops at INT_MAX.
    image->reshape_r(int(lines));
    return 0;
}

int c_CalibrationImages::WriteImageTxt(AICImage image, const std::string& path)
{
    const cnum::Scope numbers;
    if (path.empty()) {
        log("c_CalibrationImages::WriteImageTxt image file name not passed");
        return -1;
    }
    const int cols = image.cols(), rows = image.rows();
    if (image.empty() || cols <= 0 || rows <= 0 || int64_t(cols) * rows > image.size()) {
        log("c_CalibrationImages::WriteImageTxt image data not passed");
        return -1;
    }
    const float* p = image.data();
    std::string text;
    char number[32];
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Six significant digits, so 0.1234567 is written as 0.123457 and reading the file
            // back need not give the same floats. The longest such number stays well within 32
            // characters.
            std::snprintf(number, sizeof number, c ? " %g" : "%g", double(p[int64_t(r) * cols + c]));
            text += number;
        }
        text += '\n';
    }
    zv::SaveFile file(path);
    // Each step runs when the one before succeeded, so commit is not reached after a failed write.
    if (!file.open() || !file.write(text) || !file.commit()) {
        log("c_CalibrationImages::WriteImageTxt cannot write " + path + ": " + file.error());
        return -1;
    }
    return 0;
}

} // namespace PluginSieveworks
