// The flat-field calibration images of the adaptive correction: a grid of images taken at
// every combination of three parameters v, t and e, loaded from one heap file, optionally
// with the midpoints between neighbouring values added and filled by 1-D linear
// interpolation. The correction engine owns one set, loads it once, walks it with a cursor
// and along the parameter axes, and reads its masks and writes text images through it.
//
// Every operation returns 0 or -1; searches put their outcome in a ResultType. Diagnostics
// go as single flushed lines to the owner's log stream, and only while it has a file open.
// Nothing throws for a bad file. No locking: one thread at a time.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "aicimage.h"

namespace PluginSieveworks {

// One grid point.
struct ImageContainer {
    AICImage image;            // empty while the point is missing or not yet interpolated
    float v = 0, t = 0, e = 0; // the point's parameter values
    bool interpolated = false; // added by the midpoint extension (stays true once computed)
};

class c_CalibrationImages {
public:
    // Fixed to int: callers and settings files may hand over values outside the names
    // (an unknown interpolation type loads like none).
    enum InterpolationType : int { InterpolationNone = 0, InterpolationLinear1D = 1 };
    enum ParamType : int { ParamV = 0, ParamT = 1, ParamE = 2, ParamNone = 3 };
    enum VectorsType : int { VectorsOther = 0, Vectors3x3x3 = 1, Vectors5x5x5 = 2 };
    enum ResultType : int {
        ResultOk = 0,
        ResultError = -1,
        ResultNoPrevious = -3,
        ResultNoNext = -4,
        ResultNoImage = -5,
    };

    using ImageList = std::vector<ImageContainer>;
    // Positions stay valid while the list is not appended to, that is after the load.
    using ImagePos = ImageList::iterator;

    // Loads the heap file at path (once per object; a load appends). The log stream is kept
    // by reference and must outlive the set. -1, or the failure of the interpolation.
    int Init(const std::string& path, InterpolationType interpolation, std::ofstream& log);
    // Only sets the log stream, for an owner that loads no images.
    int Init(std::ofstream& log);

    int GetSensorElementSize(int* size);
    int GetVectorType(VectorsType* type);
    // Records in the list, interpolated points included.
    int GetImagesNumber(int* count);
    // The dimensions of the first record's image; -1 for an empty list.
    int GetImagesSize(int* width, int* height);
    int CompensateMaskExists(bool* exists);
    int GetCompensateMask(AICImage* mask);

    // The cursor; each returns 0 and puts its outcome in result.
    int ResetToFirstImage();
    int GetFirstImage(ImagePos& pos, ResultType* result);
    int GetCurrentImage(ImagePos& pos, ResultType* result);
    // From the record after the cursor: the first with an image, or with includeEmpty simply
    // the next one; the cursor moves there. ResultNoNext leaves the cursor where it was.
    int GetNextImage(ImagePos& pos, ResultType* result, bool includeEmpty);

    // The list step of an axis; -1 (step 1) for ParamNone or any other value.
    int GetImageStep(ParamType axis, int* step);
    // The nearest record with an image along the axis, on the same line as start (for t the
    // same v, for e the same v and t); interpolated records only with includeInterpolated.
    // -1 only when the axis has no step or start is not a record of the list.
    int GetNextImage(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
                     bool includeInterpolated);
    int GetPreviousImage(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
                         bool includeInterpolated);
    // The axis with two bases around target whose score (|next| + |previous| of the axis'
    // parameter) is smallest, earlier axes winning ties; ParamNone when no axis has both.
    int GetBaseImages(ImagePos target, ImagePos& next, ImagePos& previous, ParamType* axis,
                      bool includeInterpolated);
    // target = a + (b - a) * (x - xa) / (xb - xa) along the axis; -1 for an empty base or
    // equal parameter values of a and b.
    int CombineLinear1D(ImagePos a, ImagePos b, ImagePos target, ParamType axis);
    int GetLinearInterpolatedImage1D(ImagePos target, bool* done, bool includeInterpolated);
    int GenerateLinearInterpolatedImages1D();
    int GenerateInterpolatedImages();

    // One image record from the stream's current place.
    int ReadImage(std::ifstream& file, AICImage* image);
    // A single-image binary file.
    int ReadImage(const char* path, AICImage* image);
    // One image record at the stream's current place; the stream stays open.
    int WriteImage(AICImage image, std::ofstream& file);
    // A text image: one row per line, the values of a row separated by white space.
    int ReadImageTxt(const char* path, AICImage* image);
    // Writes the image as text, replacing the file.
    int WriteImageTxt(AICImage image, const std::string& path);

private:
    void log(const std::string& line);
    void logPath(const char* text, const char* path);
    // Reads the count and the values of one parameter list; false for a short or absurd list.
    bool readValues(std::ifstream& file, std::vector<float>* values);
    int walk(ImagePos start, ImagePos& found, ParamType axis, ResultType* result,
             bool includeInterpolated, bool forward);

    std::ofstream* m_log = nullptr;
    int m_vStep = 0, m_tStep = 0, m_eStep = 0;
    int m_sensorElementSize = 0;
    int m_maskFlag = 0;
    AICImage m_compensateMask;
    ImageList m_images;
    // A list index rather than an iterator: it stays meaningful while the load appends, and
    // "past the last record" needs no singular iterator.
    size_t m_cursor = 0;
    InterpolationType m_interpolation = InterpolationNone;
    VectorsType m_vectorType = VectorsOther;
};

} // namespace PluginSieveworks
