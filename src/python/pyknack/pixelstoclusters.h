// Timepix3 pixel events into finished clusters: every event of a pixel object goes to a new
// 256 x 256 clusterer in batches of at most 1,000,001 pixels, and all open clusters are
// finished whenever the time of arrival jumps back by more than 500000, so that events of
// separate runs never join one cluster. Afterwards every cluster lies in the clusterer's
// finished list; the caller reads and destroys them.
#pragma once

#include <cstddef>
#include <functional>

#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

namespace pyknack {

inline constexpr size_t kBatchCounterLimit = 1000000;
inline constexpr double kBackwardJump = 500000;
inline constexpr uint32_t kMatrixPixels = 256 * 256;

// Told of every hand-over to the clusterer: the batch's pixel count (0: the remaining pixels
// were processed) and whether it finished every cluster.
using BatchObserver = std::function<void(size_t pixels, bool finish)>;

// The events in their order. Events whose matrix index lies outside the 256 x 256 matrix are
// passed over. The batches go to the clusterer as its compact hit records, the form into which
// it turns a list of pixels itself, so the results are those of handing it pixel lists.
void eventsToClusters(const zv::_Tpx3Pixel* events, size_t count, t3cl::Tpx3Clusterer& clusterer,
                      const BatchObserver& observer = nullptr);
// The pixel object's events.
void pixelsToClusters(zv::ITpx3Pixels* pixels, t3cl::Tpx3Clusterer& clusterer);

} // namespace pyknack
