// Clusters: their pixel chain, their parameters, and the operations on lists of finished
// clusters (coincidence groups, fluorescence and Compton pair corrections).
#include <algorithm>
#include <cmath>

#include "tpx3clusterer.h"

namespace t3cl {

// ---- The pixel chain ----

Cluster::~Cluster() = default;

// Only the chain and the ToA range are reset; size, volume, centroids and the cached roundness
// keep their last values.
void Cluster::clear(bool returnPixels)
{
    DoubleLinkedList<Tpx3Pixel>::clear(returnPixels);
    minToa = maxToa = 0;
}

// Called after the base class has linked the item, so count already includes it: 1 means this
// pixel is the whole cluster.
void Cluster::noteInserted(const Tpx3Pixel* item)
{
    // The first pixel sets both, so a ToA of 0 counts like any other.
    if (count == 1) {
        minToa = maxToa = item->toa;
        return;
    }
    if (item->toa < minToa)
        minToa = item->toa;
    if (item->toa > maxToa)
        maxToa = item->toa;
}

void Cluster::insertAfter(Tpx3Pixel* position, Tpx3Pixel* item)
{
    DoubleLinkedList<Tpx3Pixel>::insertAfter(position, item);
    noteInserted(item);
}

void Cluster::insertBefore(Tpx3Pixel* position, Tpx3Pixel* item)
{
    DoubleLinkedList<Tpx3Pixel>::insertBefore(position, item);
    noteInserted(item);
}

// The base hands a non-empty list on to the virtual insertBefore, so noteInserted can run twice
// for one pixel. That is harmless, because taking a minimum and maximum again changes nothing.
void Cluster::insertAsFirst(Tpx3Pixel* item)
{
    DoubleLinkedList<Tpx3Pixel>::insertAsFirst(item);
    noteInserted(item);
}

void Cluster::insertAsLast(Tpx3Pixel* item)
{
    DoubleLinkedList<Tpx3Pixel>::insertAsLast(item);
    noteInserted(item);
}

// Does not unlink the cluster from a cluster list, so callers do that first (removeItem,
// finishCluster). Once pushed, the object may be handed out again as a new cluster. Without a pool
// it is emptied but not freed.
void Cluster::destroy()
{
    clear(true);
    if (pool)
        pool->clusterPool.push(this);
}

// Merges two chains that must each be in ascending ToA order, by relinking alone: the pixel
// objects stay where they are, so pointers to them from the map remain valid. Example: 10, 20, 30
// taking in 20, 25 becomes 10, 20 (incoming), 20, 25, 30. The other cluster is left empty but
// still in its list.
void Cluster::movePixelsAndSort(Cluster* other)
{
    if (!other || other == this || other->count == 0)
        return;
    // An empty cluster's range is 0 to 0, which would pull the minimum down to 0 if it were
    // merged.
    if (count == 0) {
        minToa = other->minToa;
        maxToa = other->maxToa;
    } else {
        minToa = std::min(minToa, other->minToa);
        maxToa = std::max(maxToa, other->maxToa);
    }
    // From the back of both chains: each incoming pixel goes after the last pixel that is
    // strictly earlier, that is before existing pixels of equal ToA. Both clusters are recent,
    // so the walk back is short.
    Tpx3Pixel* at = last;
    Tpx3Pixel* q = other->last;
    while (q) {
        // The link is saved first because q->prev is overwritten below. The position `at` only
        // moves towards the front, as the incoming ToAs do not rise, so the whole merge is one
        // walk.
        Tpx3Pixel* before = q->prev;
        while (at && at->toa >= q->toa)
            at = at->prev;
        q->list = this;
        q->prev = at;
        q->next = at ? at->next : first;
        if (q->next)
            q->next->prev = q;
        else
            last = q;
        if (at)
            at->next = q;
        else
            first = q;
        q = before;
    }
    count += other->count;
    // Not clear(), which would walk the chain and cut links that now belong to this cluster.
    other->clearPointers();
    other->minToa = other->maxToa = 0;
}

// ---- Parameters ----

void Cluster::analyze()
{
    // volume, both pixel counts, maxX and maxY are added to or raised below without being set
    // here, so they rely on this call for their start values.
    clearParameters();
    size = count;
    maxHeight = -1e100;
    minHeight = 1e100;
    minX = minY = 4294967295u;
    double sx = 0, sy = 0, svx = 0, svy = 0;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        const double v = p->value;
        maxHeight = std::max(maxHeight, v);
        minHeight = std::min(minHeight, v);
        minX = std::min<uint64_t>(minX, p->x);
        minY = std::min<uint64_t>(minY, p->y);
        maxX = std::max<uint64_t>(maxX, p->x);
        maxY = std::max<uint64_t>(maxY, p->y);
        volume += v;
        // Inner means that every kEdgeNeighbours bit is set; one missing neighbour makes it a
        // border pixel. The clustering pass fills these flags as it places pixels.
        const bool inner = (p->neighbourFlags & kEdgeNeighbours) == kEdgeNeighbours;
        p->border = !inner;
        ++(inner ? innerPixCount : borderPixCount);
        sx += p->x;
        sy += p->y;
        svx += v * p->x;
        svy += v * p->y;
    }
    // An empty cluster leaves with the start values: maxHeight -1e100, minHeight 1e100, minX and
    // minY 4294967295.
    if (size == 0)
        return;
    centroidX = sx / double(size);
    centroidY = sy / double(size);
    // Example: x = 2 with value 1 and x = 4 with value 3 give centroidX 3 but volCentroidX 14 / 4
    // = 3.5. A zero volume divides by 1 instead.
    const double vol = volume != 0 ? volume : 1.0;
    volCentroidX = svx / vol;
    volCentroidY = svy / vol;
}

// The cheaper pass for the pair corrections: it refreshes size, volume and the two centroids, and
// leaves heights, bounds, border marks and the cached roundness alone.
void Cluster::analyzeBasics()
{
    volume = 0;
    size = count;
    double sx = 0, sy = 0, svx = 0, svy = 0;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        const double v = p->value;
        volume += v;
        sx += p->x;
        sy += p->y;
        svx += v * p->x;
        svy += v * p->y;
    }
    const double n = size ? double(size) : 1.0;
    centroidX = sx / n;
    centroidY = sy / n;
    const double vol = volume != 0 ? volume : 1.0;
    volCentroidX = svx / vol;
    volCentroidY = svy / vol;
}

// Needs volume and the volume centroid, so analyze or analyzeBasics must have run on the present
// pixels. It finds the main axis, then measures the spread along and across it. Example: equal
// pixels at (0,0), (1,1), (2,2) give an angle of 45 degrees (in radians), length about 2.83, width
// about 0 and linearity about 1.
void Cluster::analyzeAdvanced()
{
    double sxy = 0, sxx = 0, syy = 0;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        const double dx = p->x - volCentroidX, dy = p->y - volCentroidY;
        // The axis uses square-root weights, so a few high pixels dominate it less; the spreads
        // below use the plain values. Values not above zero get no weight.
        const double w = p->value > 1e-300 ? std::sqrt(double(p->value)) : 0.0;
        sxy += w * dx * dy;
        sxx += w * dx * dx;
        syy += w * dy * dy;
    }
    angle = count ? 0.5 * std::atan2(2 * sxy, sxx - syy) : 0.0;
    const double c = std::cos(angle), s = std::sin(angle);
    double sumPerp = 0, sumAlong = 0;
    double minAlong = 1e300, maxAlong = -1e300, minPerp = 1e300, maxPerp = -1e300;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        const double dx = p->x - volCentroidX, dy = p->y - volCentroidY;
        const double along = c * dx + s * dy, perp = c * dy - s * dx;
        sumPerp += p->value * perp * perp;
        sumAlong += p->value * along * along;
        minAlong = std::min(minAlong, along);
        maxAlong = std::max(maxAlong, along);
        minPerp = std::min(minPerp, perp);
        maxPerp = std::max(maxPerp, perp);
    }
    if (count < 3) {
        linearity = 1.0;
    } else {
        // The -1 for zero volume fails the test below, so both sigmas and the linearity become 0.
        const double radPerp = volume != 0 ? sumPerp / volume : -1.0;
        const double radAlong = volume != 0 ? sumAlong / volume : -1.0;
        const double sigmaPerp = radPerp > 1e-300 ? std::sqrt(radPerp) : 0.0;
        const double sigmaAlong = radAlong > 1e-300 ? std::sqrt(radAlong) : 0.0;
        linearity = sigmaAlong > 0 ? std::max(1.0 - sigmaPerp / sigmaAlong, 0.0) : 0.0;
    }
    // Measured between pixel centres: a row of five pixels has length 4, a single pixel 0.
    length = count ? maxAlong - minAlong : 0.0;
    width = count ? maxPerp - minPerp : 0.0;
}

// The diameter of a circle covering as many pixels; it reads size, not count, so an analysis must
// come first.
double Cluster::diameter()
{
    return 2.0 * std::sqrt(double(size) / M_PI);
}

// The radius of the circle of equal area divided by the distance from the volume centroid to the
// farthest border pixel. It can exceed 1: a 2 x 2 block of equal border pixels gives 1.128 /
// 0.707, about 1.6.
double Cluster::roundness()
{
    // A negative cache means not yet computed. A stored value is returned even if the pixels have
    // changed since.
    if (roundnessCache >= 0)
        return roundnessCache;
    // A lone pixel lies on its own centroid, so the division below would be by zero.
    if (count == 1)
        return 1.0;
    if (count == 0)
        return 0.0;
    double r2 = 0;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        if ((p->neighbourFlags & kEdgeNeighbours) == kEdgeNeighbours)
            continue;
        const double dx = p->x - volCentroidX, dy = p->y - volCentroidY;
        r2 = std::max(r2, dx * dx + dy * dy);
    }
    roundnessCache = std::sqrt(double(count) / M_PI) / std::sqrt(r2);
    return roundnessCache;
}

// Of equal highest values the first in the chain counts; with no value above 0 the result is 0.
double Cluster::maxPixToa()
{
    float best = 0;
    double toa = 0;
    for (Tpx3Pixel* p = first; p; p = p->next) {
        if (p->value > best) {
            best = p->value;
            toa = p->toa;
        }
    }
    return toa;
}

// ---- Operations on cluster lists ----

void Tpx3Clusterer::findClusterCoincGroups(DoubleLinkedList<Cluster>& clusters, double maxToaDiff)
{
    findClusterCoincGroups(clusters, maxToaDiff, &groupCounter);
}

// Every cluster gets a group, also one that stands alone. Example: difference 10, counter at 5,
// minToa 0, 6, 12, 15 give groups 5, 5, 6, 6 and leave the counter at 7. A difference of exactly
// 10 starts a new group.
void Tpx3Clusterer::findClusterCoincGroups(DoubleLinkedList<Cluster>& clusters, double maxToaDiff, int* counter)
{
    Cluster* anchor = clusters.first;
    if (!anchor || !counter)
        return;
    anchor->group = uint32_t((*counter)++);
    for (Cluster* c = anchor->next; c; c = c->next) {
        // Measured from the group's first cluster, so a slow drift starts a new group.
        if (std::fabs(c->minToa - anchor->minToa) < maxToaDiff) {
            c->group = anchor->group;
        } else {
            c->group = uint32_t((*counter)++);
            anchor = c;
        }
    }
}

namespace {

// Every pixel value v of the cluster becomes v + v / volume x added, so its volume grows by
// added.
void scaleToAbsorb(Cluster* cluster, double volume, double added)
{
    if (volume == 0)
        return;
    // Example: pixels 30 and 10 (volume 40) absorbing 20 become 45 and 15. The cluster's volume
    // field is not updated here.
    for (Tpx3Pixel* p = cluster->first; p; p = p->next)
        p->value = float(p->value + double(p->value) / volume * added);
}

// The pair walk shared by both corrections. decide(c, p) returns what to do with the pair:
// Skip (try the next partner), Keep (stop trying partners of c), RemoveBoth, or Absorb with
// the cluster that stays in *keeper.
enum class PairAction { Skip, Keep, RemoveBoth, Absorb };

// Expects the list in minToa order, since the inner loop stops at the first partner beyond
// maxToaDiff. Partners are sought only forwards, and c takes part in at most one removal before
// the walk moves on.
template <typename Decide>
void walkPairs(DoubleLinkedList<Cluster>& clusters, double maxToaDiff, Decide&& decide)
{
    Cluster* c = clusters.first;
    while (c && c->next) {
        Cluster* following = c->next;
        Cluster* nextC = following;
        for (Cluster* p = following; p && std::fabs(c->minToa - p->minToa) <= maxToaDiff; p = p->next) {
            Cluster* keeper = nullptr;
            const PairAction action = decide(c, p, &keeper);
            if (action == PairAction::Skip)
                continue;
            if (action == PairAction::Keep)
                break;
            // Go on with c's successor as it was, or past p when p was that successor and
            // does not stay.
            if (action == PairAction::RemoveBoth) {
                // p->next must be read before the removals, which clear the links and give the
                // objects back.
                nextC = p == following ? p->next : following;
                clusters.removeItem(c, true);
                clusters.removeItem(p, true);
            } else {
                Cluster* gone = keeper == c ? p : c;
                // When c is the one absorbed, its partner is visited later as c and may absorb or
                // be absorbed again.
                nextC = (gone == p && p == following) ? p->next : following;
                // The pixels of the absorbed cluster go back to their pool, not to the keeper,
                // which gains only in value.
                clusters.removeItem(gone, true);
            }
            break;
        }
        c = nextC;
    }
}

} // namespace

void Tpx3Clusterer::correctXRFClusters(DoubleLinkedList<Cluster>& clusters, double minVolume, double maxVolume,
                                       double maxToaDiff, double maxDistance, bool remove)
{
    walkPairs(clusters, maxToaDiff, [&](Cluster* c, Cluster* p, Cluster** keeper) {
        c->analyzeBasics();
        p->analyzeBasics();
        const bool cIn = c->volume >= minVolume && c->volume <= maxVolume;
        const bool pIn = p->volume >= minVolume && p->volume <= maxVolume;
        if (!cIn && !pIn)
            return PairAction::Skip;
        if (std::hypot(c->centroidX - p->centroidX, c->centroidY - p->centroidY) > maxDistance)
            return PairAction::Skip;
        if (remove)
            return PairAction::RemoveBoth;
        // At equal volumes p stays.
        Cluster* larger = c->volume > p->volume ? c : p;
        Cluster* smaller = larger == c ? p : c;
        scaleToAbsorb(larger, larger->volume, smaller->volume);
        *keeper = larger;
        return PairAction::Absorb;
    });
}

void Tpx3Clusterer::correctCompton(DoubleLinkedList<Cluster>& clusters, double minVolume, double maxVolume,
                                   double maxToaDiff, bool remove)
{
    walkPairs(clusters, maxToaDiff, [&](Cluster* c, Cluster* p, Cluster** keeper) {
        c->analyzeBasics();
        p->analyzeBasics();
        const double e1 = c->volume, e2 = p->volume;
        // The reverse of the fluorescence test: a pair with either volume inside the range is left
        // alone.
        if ((e1 >= minVolume && e1 <= maxVolume) || (e2 >= minVolume && e2 <= maxVolume))
            return PairAction::Skip;
        // Scattering angles in degrees for either cluster being the scattered photon; 511 keV
        // is the electron's rest energy.
        const double a1 = std::acos(1 - 511 * e1 / (e2 * (e1 + e2))) / 3.1415 * 0.5 * 360;
        const double a2 = std::acos(1 - 511 * e2 / ((e1 + e2) * e1)) / 3.1415 * 0.5 * 360;
        // Only whether an angle exists matters: acos gives NaN outside -1 to 1. Example: e1 = 100,
        // e2 = 500 give the arguments 0.83 and -3.26, so only a1 exists and p absorbs c, reaching
        // 600.
        const bool ok1 = !std::isnan(a1), ok2 = !std::isnan(a2);
        if (ok1 != ok2) {
            if (ok1) {
                scaleToAbsorb(p, e2, e1);
                *keeper = p;
            } else {
                scaleToAbsorb(c, e1, e2);
                *keeper = c;
            }
            return PairAction::Absorb;
        }
        // Both angles exist or neither does, so the energies cannot tell which cluster should
        // absorb the other. Two clusters of 400 each give 0.36 twice.
        return remove ? PairAction::RemoveBoth : PairAction::Keep;
    });
}

} // namespace t3cl
