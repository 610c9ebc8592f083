/*
 * Adds a two-bit mode field to the base template's records and keeps one number, commonMode, that
 * speaks for the whole matrix. Partial setters go through modeChanged, which recomputes that
 * number from the records before the device is updated; loading and copying recompute it as well.
 * Setting all pixels stores the requested value directly, and the mode matrix setters leave it
 * untouched. Writers work inside altering, and single-value readers inside reading.
 */
#include "pixcfg/mpx2tpxpixcfg.h"

namespace zv {

namespace {
// Bits 0-5 set and the mode bits 6-7 clear, which matches the common mode 0 that setDefault
// stores.
constexpr uint8_t kTpxDefault = 0x3F;
}

Mpx2TpxPixCfg::Mpx2TpxPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                             const MultiChipLayout* layout)
    : PixCfgChip(std::move(chipIds), width, height, layout)
{
    // Fills the records first and attaches the owner afterwards, so the constructor's own fill
    // happens with no owner set.
    setDefault();
    ownerDevice = owner;
}

Mpx2TpxPixCfg::Mpx2TpxPixCfg(const IMpxPixCfg* source)
{
    copySource(source);
}

int Mpx2TpxPixCfg::copyFromPixCfg(const IMpxPixCfg* pixCfg)
{
    return holding([&] {
        const int rc = Base::copyFromPixCfg(pixCfg);
        // Runs whether or not the copy succeeded, so the common mode matches what the records hold
        // now; the caller still gets the copy's own code. The outer holding spans both steps.
        changing([&] {
            refreshCommonMode();
            return 0;
        });
        return rc;
    });
}

int Mpx2TpxPixCfg::loadFromFile(const char* fileName, uint32_t type)
{
    return altering([&] {
        const int rc = Base::loadFromFile(fileName, type);
        // The file may have replaced the mode bits, so the cached number is taken anew, also after
        // a failed load.
        refreshCommonMode();
        return rc;
    });
}

int Mpx2TpxPixCfg::loadFromSettings(const ISettings* settings)
{
    return altering([&] {
        const int rc = Base::loadFromSettings(settings);
        refreshCommonMode();
        return rc;
    });
}

int Mpx2TpxPixCfg::setDefault()
{
    return altering([&] {
        fillRecords(kTpxDefault);
        commonMode = 0;
        return setToDevice();
    });
}

bool Mpx2TpxPixCfg::hasDefault()
{
    return reading([&] {
        return recordsAre(kTpxDefault);
    });
}

void Mpx2TpxPixCfg::setBits(uint32_t kind, const uint8_t* data)
{
    // Changes only the records. Whoever passes mode data here has to refresh the common mode
    // afterwards, as the load methods do.
    if (kind == ZV_PIXCFG_TPXMODE)
        setFieldBits(data, MODE_FIELD);
    else
        Base::setBits(kind, data);
}

void Mpx2TpxPixCfg::getBits(uint32_t kind, uint8_t* data)
{
    if (kind == ZV_PIXCFG_TPXMODE)
        getFieldBits(data, MODE_FIELD);
    else
        Base::getBits(kind, data);
}

int Mpx2TpxPixCfg::modeChanged(int rc)
{
    // A failed walk returns its code with the common mode and the device left alone.
    if (rc < 0)
        return rc;
    // The mean is cut to an integer: half the pixels at 1 and half at 2 give 1.5, stored as 1. One
    // pixel set to 3 among 65536 at 0 leaves the common mode at 0.
    refreshCommonMode();
    return setToDevice();
}

int Mpx2TpxPixCfg::setModeAll(uint8_t mode)
{
    return altering([&] {
        // Asking for mode 5 makes modeAll() report 5 although a record has only two mode bits. The
        // next partial setter replaces that with the mean of the stored modes.
        forAll(store<MODE_FIELD>(mode));
        // Exactly what the caller asked for, even beyond the two bits the records keep.
        commonMode = mode;
        return setToDevice();
    });
}

int Mpx2TpxPixCfg::setModeAllChip(int32_t chip, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forChip(chip, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setMode(uint32_t pixel, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forImagePixel(pixel, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeChip(uint32_t pixel, int32_t chip, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forChipPixel(pixel, chip, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeColumn(uint32_t colIndex, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forImageColumn(colIndex, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeRow(uint32_t rowIndex, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forImageRow(rowIndex, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeColumnChip(uint32_t colIndex, int32_t chip, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forChipColumn(colIndex, chip, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeRowChip(uint32_t rowIndex, int32_t chip, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forChipRow(rowIndex, chip, store<MODE_FIELD>(mode)));
    });
}

int Mpx2TpxPixCfg::setModeRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t mode)
{
    return altering([&] {
        return modeChanged(forRect(x, y, width, height, store<MODE_FIELD>(mode)));
    });
}

uint8_t Mpx2TpxPixCfg::mode(uint32_t pixel)
{
    return reading([&] {
        // An invalid pixel reads as mode 0, the same as a pixel really in mode 0.
        return readImageField(pixel, MODE_FIELD, 0);
    });
}

uint8_t Mpx2TpxPixCfg::modeChip(uint32_t pixel, int32_t chip)
{
    return reading([&] {
        return readChipField(pixel, chip, MODE_FIELD, 0);
    });
}

double Mpx2TpxPixCfg::averageMode()
{
    return reading([&] {
        return averageField(MODE_FIELD);
    });
}

double Mpx2TpxPixCfg::averageModeChip(int32_t chip)
{
    return reading([&] {
        return averageFieldChip(chip, MODE_FIELD);
    });
}

int Mpx2TpxPixCfg::modeMatrix(IByteBuff* buff, bool isChipByChip)
{
    return changing([&] {
        return readMatrix(buff, isChipByChip, MODE_FIELD, [](uint8_t v) { return v; });
    });
}

int Mpx2TpxPixCfg::modeMatrixChip(IByteBuff* buff, int32_t chip)
{
    return changing([&] {
        return readMatrixChip(buff, chip, MODE_FIELD, [](uint8_t v) { return v; });
    });
}

int Mpx2TpxPixCfg::setModeMatrix(const uint8_t* matrix, bool chipByChip)
{
    return altering([&] {
        // The common mode stays: a matrix of mixed modes has none to report.
        return finish(writeMatrix(matrix, chipByChip, MODE_FIELD, [](uint8_t b) { return b; }));
    });
}

int Mpx2TpxPixCfg::setModeMatrixChip(int32_t chip, const uint8_t* buff)
{
    return altering([&] {
        // Like the whole-matrix form, this leaves the common mode as it was.
        return finish(writeMatrixChip(chip, buff, MODE_FIELD, [](uint8_t b) { return b; }));
    });
}

} // namespace zv
