#include "params/param.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "eventmgr.h"
#include "params/lebytes.h"
#include "typedvalues.h"
#include "zv/IDataBuff.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

// Fixed part of a record: total size (4), name length (2), description length (2), type (1)
// and item count (4); the two terminating zeros make the 15 of serializeSize.
constexpr uint64_t kRecordFixed = 13;
// Name and description lengths travel as length + 1 in 16 bits.
constexpr uint64_t kMaxTextLength = 65534;

// A refused read returns the change function's code in the getter's own type.
template <typename T>
T codeAs(int code)
{
    return static_cast<T>(code);
}

// Alias values are doubles; an integer parameter takes them truncated towards zero, and
// values beyond the type's range stop at its ends rather than wrap unpredictably.
template <typename T>
T truncatedTo(double v)
{
    if (std::isnan(v))
        return T(0);
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Text of at most room bytes from a field, up to its first zero.
std::string fieldText(const uint8_t* field, uint64_t room)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, room));
}

// A 64-bit value that did not fit the 32-bit integer item was saved whole, as decimal text.
// True with its bits when the item holds such a text; false for a value within the 32-bit
// range (read through getInt as before) or anything else.
// currentText stands in for a missing item, so that a missing key keeps a wide value whole.
bool readWideValue(const ISettings* settings, const char* section, const char* key, const std::string& currentText,
                   bool isUnsigned, uint64_t& bits)
{
    std::string text = settings->getString(section, key, currentText.c_str());
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    if (*begin == '-') {
        long long v = std::strtoll(begin, &end, 10);
        if (errno != 0 || *end != '\0' || end == begin || v >= INT32_MIN)
            return false;
        bits = static_cast<uint64_t>(v);
        return true;
    }
    if (!std::isdigit(static_cast<unsigned char>(*begin)))
        return false;
    unsigned long long v = std::strtoull(begin, &end, 10);
    if (errno != 0 || *end != '\0' || v <= uint64_t(INT32_MAX))
        return false;
    if (!isUnsigned && v > uint64_t(INT64_MAX))
        return false;
    bits = v;
    return true;
}

} // namespace

Param::Param(const char* name, const char* description, uint32_t type, uint32_t count, const void* value,
             ParamChangeFunc func, long user, EventMgrN* events, uint32_t eventId)
    : mName(name ? name : ""), mDescription(description ? description : ""), mType(type), mCount(count),
      mChangeFunc(func), mChangeUser(user), mEvents(events), mEventId(eventId)
{
    if (mType == DT_STRING && value) {
        const char* text = static_cast<const char*>(value);
        mValue.assign(text, text + std::strlen(text) + 1);
        mCount = 1;
        return;
    }
    mValue.assign(uint64_t(count) * sizeofType[mType], 0);
    if (value && !mValue.empty())
        std::memcpy(mValue.data(), value, mValue.size());
}

Param::~Param() = default;

int Param::consultChange(bool read)
{
    if (!mChangeFunc || !mChangeEnabled)
        return 0;
    mChangeEnabled = false;
    int rc = mChangeFunc(this, read, mChangeUser);
    mChangeEnabled = true;
    return rc;
}

void Param::fireChanged()
{
    if (mEvents && mEventing)
        mEvents->setEvent(mEventId, reinterpret_cast<long>(static_cast<IParam*>(this)));
}

uint64_t Param::heldItems() const
{
    return std::min<uint64_t>(mCount, mValue.size() / sizeofType[mType]);
}

std::string Param::textValue() const
{
    return mValue.empty() ? std::string() : fieldText(mValue.data(), mValue.size());
}

void* Param::getRaw()
{
    if (consultChange(true) != 0)
        return nullptr;
    return mValue.empty() ? nullptr : mValue.data();
}

int Param::getRawCopy(IByteBuff* buffer)
{
    if (!buffer)
        return ZV_ERR_INVALID_ARG;
    buffer->resizeByte(mValue.size());
    if (!mValue.empty())
        std::memcpy(buffer->dataByte(), mValue.data(), mValue.size());
    return 0;
}

template <typename T>
T Param::readSingle(uint32_t type)
{
    if (mType != type || mCount > 1 || mValue.size() < sizeof(T))
        return T(0);
    int rc = consultChange(true);
    if (rc != 0)
        return codeAs<T>(rc);
    // The change function may have replaced the whole record.
    if (mType != type || mValue.size() < sizeof(T))
        return T(0);
    T v;
    std::memcpy(&v, mValue.data(), sizeof(T));
    return v;
}

char Param::getChar() { return readSingle<char>(DT_CHAR); }
uint8_t Param::getByte() { return readSingle<uint8_t>(DT_BYTE); }
int16_t Param::getI16() { return readSingle<int16_t>(DT_I16); }
uint16_t Param::getU16() { return readSingle<uint16_t>(DT_U16); }
int32_t Param::getI32() { return readSingle<int32_t>(DT_I32); }
uint32_t Param::getU32() { return readSingle<uint32_t>(DT_U32); }
int64_t Param::getI64() { return readSingle<int64_t>(DT_I64); }
uint64_t Param::getU64() { return readSingle<uint64_t>(DT_U64); }
float Param::getFloat() { return readSingle<float>(DT_FLOAT); }
double Param::getDouble() { return readSingle<double>(DT_DOUBLE); }

bool Param::getBOOL()
{
    if (mType != DT_BOOL || mCount > 1 || mValue.size() < sizeof(int32_t))
        return false;
    int32_t v;
    std::memcpy(&v, mValue.data(), sizeof(v));
    return v != 0;
}

int Param::getIString(IString* value)
{
    if (!value)
        return ZV_ERR_INVALID_ARG;
    if (mCount == 0)
        return 0;
    int rc = consultChange(true);
    if (rc != 0)
        return rc;
    if (mType == DT_STRING && mCount == 1) {
        value->set(textValue().c_str());
        return 0;
    }
    const uint64_t items = heldItems();
    std::vector<char> text(items * sizeofType[mType] * 3 + 10, '\0');
    if (mType == DT_STRING) {
        // Text items are printed up to their zero, which a raw write may have removed.
        std::string held(reinterpret_cast<const char*>(mValue.data()), mValue.size());
        getStringFromData(_DataType(mType), held.c_str(), items, text.data(), text.size());
    } else {
        getStringFromData(_DataType(mType), mValue.data(), items, text.data(), text.size());
    }
    value->set(text.data());
    return 0;
}

int Param::setRaw(const void* bytes, uint64_t length)
{
    if (!bytes || length != mValue.size())
        return ZV_ERR_INVALID_ARG;
    if (length)
        std::memmove(mValue.data(), bytes, length);
    fireChanged();
    return 0;
}

template <typename T>
int Param::writeSingle(uint32_t type, T value)
{
    if (mType != type || mCount > 1)
        return ZV_ERR_WRONG_TYPE;
    if (mValue.empty())
        return 0;
    // A record read from outside may bring fewer bytes than one item.
    if (mValue.size() < sizeof(T))
        return ZV_ERR_WRONG_TYPE;
    T previous;
    std::memcpy(&previous, mValue.data(), sizeof(T));
    std::memcpy(mValue.data(), &value, sizeof(T));
    // Listeners hear of the write before the owner decides: they may see a value that is
    // then refused.
    fireChanged();
    int rc = consultChange(false);
    if (rc != 0) {
        if (mValue.size() >= sizeof(T))
            std::memcpy(mValue.data(), &previous, sizeof(T));
        return rc;
    }
    return 0;
}

int Param::setChar(char value) { return writeSingle<char>(DT_CHAR, value); }
int Param::setByte(uint8_t value) { return writeSingle<uint8_t>(DT_BYTE, value); }
int Param::setBOOL(bool value) { return writeSingle<int32_t>(DT_BOOL, value ? 1 : 0); }
int Param::setI16(int16_t value) { return writeSingle<int16_t>(DT_I16, value); }
int Param::setU16(uint16_t value) { return writeSingle<uint16_t>(DT_U16, value); }
int Param::setI32(int32_t value) { return writeSingle<int32_t>(DT_I32, value); }
int Param::setU32(uint32_t value) { return writeSingle<uint32_t>(DT_U32, value); }
int Param::setI64(int64_t value) { return writeSingle<int64_t>(DT_I64, value); }
int Param::setU64(uint64_t value) { return writeSingle<uint64_t>(DT_U64, value); }
int Param::setFloat(float value) { return writeSingle<float>(DT_FLOAT, value); }
int Param::setDouble(double value) { return writeSingle<double>(DT_DOUBLE, value); }

int Param::setString(const char* text)
{
    if (!text)
        return ZV_ERR_INVALID_ARG;
    std::vector<uint8_t> previous = mValue;
    if (mType == DT_STRING && mCount == 1) {
        // text may point into our own buffer (a caller echoing getRaw()).
        std::string copy(text);
        if (copy.size() + 1 != mValue.size())
            mValue.assign(copy.size() + 1, 0);
        std::memcpy(mValue.data(), copy.c_str(), copy.size() + 1);
        fireChanged();
    } else {
        // Text items are counted in bytes, the others in whole elements the buffer holds.
        uint64_t items = (mType == DT_CHAR || mType == DT_STRING) ? std::min<uint64_t>(mCount, mValue.size())
                                                                   : heldItems();
        // A text that does not parse keeps the items read before the fault, as typed input
        // in a browser field does.
        getDataFromString(_DataType(mType), mValue.data(), items, text);
    }
    int rc = consultChange(false);
    if (rc != 0) {
        mValue = std::move(previous);
        return rc;
    }
    return 0;
}

void Param::setChangeFunction(ParamChangeFunc func, long user)
{
    mChangeFunc = func;
    mChangeUser = user;
}

void Param::changeFunction(ParamChangeFunc* func, long* user)
{
    if (func)
        *func = mChangeFunc;
    if (user)
        *user = mChangeUser;
}

void Param::getAliasValuesList(IStrList* list)
{
    if (!list)
        return;
    for (const std::string& alias : mAliasOrder)
        list->add(alias.c_str());
}

int Param::addAliasValue(const char* name, double value)
{
    if (!name || mAliases.count(name))
        return ZV_ERR_INVALID_ARG;
    mAliases.emplace(name, value);
    mAliasOrder.emplace_back(name);
    return 0;
}

int Param::setAliasValue(const char* name)
{
    if (!name)
        return ZV_ERR_INVALID_ARG;
    auto it = mAliases.find(name);
    if (it == mAliases.end())
        return ZV_ERR_INVALID_ARG;
    if (mAliasFunc) {
        // The function gets a writable buffer of the usual size even though it only reads it.
        std::vector<char> alias(std::max<size_t>(std::strlen(name) + 1, ZV_PAR_ALIAS_LEN), '\0');
        std::memcpy(alias.data(), name, std::strlen(name));
        return mAliasFunc(this, alias.data(), false, mAliasUser) != 0 ? ZV_ERR_OPERATION_FAILED : 0;
    }
    const double v = it->second;
    switch (mType) {
    case DT_CHAR:
        return setChar(truncatedTo<char>(v));
    case DT_BYTE:
        return setByte(truncatedTo<uint8_t>(v));
    case DT_I16:
        return setI16(truncatedTo<int16_t>(v));
    case DT_U16:
        return setU16(truncatedTo<uint16_t>(v));
    case DT_I32:
        return setI32(truncatedTo<int32_t>(v));
    case DT_U32:
        return setU32(truncatedTo<uint32_t>(v));
    case DT_I64:
        return setI64(truncatedTo<int64_t>(v));
    case DT_U64:
        return setU64(truncatedTo<uint64_t>(v));
    case DT_FLOAT:
        return setFloat(static_cast<float>(v));
    case DT_DOUBLE:
        return setDouble(v);
    case DT_BOOL:
        return setBOOL(v != 0.0);
    case DT_STRING:
        return setString(std::to_string(v).c_str());
    default:
        return 0;
    }
}

double Param::valueAsDouble()
{
    switch (mType) {
    case DT_CHAR:
        return getChar();
    case DT_BYTE:
        return getByte();
    case DT_I16:
        return getI16();
    case DT_U16:
        return getU16();
    case DT_I32:
        return getI32();
    case DT_U32:
        return getU32();
    case DT_I64:
        return double(getI64());
    case DT_U64:
        return double(getU64());
    case DT_FLOAT:
        return getFloat();
    case DT_DOUBLE:
        return getDouble();
    case DT_BOOL:
        return getBOOL() ? 1.0 : 0.0;
    case DT_STRING:
        return double(std::strtoll(getString().c_str(), nullptr, 10));
    default:
        return 0.0;
    }
}

int Param::getAliasValueStr(IString* value)
{
    if (!value)
        return ZV_ERR_INVALID_ARG;
    if (mAliasFunc) {
        // One byte beyond the advertised size stays zero, so a function that fills the whole
        // buffer still hands back a terminated text.
        std::vector<char> alias(ZV_PAR_ALIAS_LEN + 1, '\0');
        if (mAliasFunc(this, alias.data(), true, mAliasUser) != 0)
            return ZV_ERR_OPERATION_FAILED;
        alias[ZV_PAR_ALIAS_LEN] = '\0';
        value->set(alias.data());
        return 0;
    }
    const double current = valueAsDouble();
    for (const auto& [alias, aliasValue] : mAliases) {
        if (aliasValue == current) {
            value->set(alias.c_str());
            return 0;
        }
    }
    return ZV_ERR_INVALID_ARG;
}

void Param::setAliasFunction(ParamAliasFunc func, long user)
{
    mAliasFunc = func;
    mAliasUser = user;
}

uint64_t Param::serializeSize() const
{
    return mName.size() + mDescription.size() + mValue.size() + kRecordFixed + 2;
}

int Param::serializeToBuffer(void* buffer, uint64_t length) const
{
    const uint64_t size = serializeSize();
    if (length < size)
        return ZV_ERR_BUFFER_SMALL;
    // The length fields cannot describe longer texts or records; a cut record would be
    // read back as a different parameter.
    if (!buffer || mName.size() > kMaxTextLength || mDescription.size() > kMaxTextLength || size > UINT32_MAX)
        return ZV_ERR_INVALID_ARG;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, size);
    const uint64_t n = mName.size() + 1;
    const uint64_t d = mDescription.size() + 1;
    le::writeU32(out, uint32_t(size));
    le::writeU16(out + 4, uint16_t(n));
    std::memcpy(out + 6, mName.data(), mName.size());
    le::writeU16(out + 6 + n, uint16_t(d));
    std::memcpy(out + 8 + n, mDescription.data(), mDescription.size());
    out[8 + n + d] = uint8_t(mType);
    le::writeU32(out + 9 + n + d, mCount);
    if (!mValue.empty())
        std::memcpy(out + 13 + n + d, mValue.data(), mValue.size());
    return 0;
}

int Param::deserializeFromBuffer(const void* buffer, uint64_t length)
{
    if (!buffer || length < 4)
        return ZV_ERR_BUFFER_SMALL;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    const uint64_t total = le::readU32(in);
    if (length < total)
        return ZV_ERR_BUFFER_SMALL;
    // Every field is checked against the declared total before it is read, so a record
    // never reaches into the next one or past the caller's buffer.
    if (total < 6)
        return ZV_ERR_CORRUPT_DATA;
    const uint64_t n = le::readU16(in + 4);
    if (total < n + 8)
        return ZV_ERR_CORRUPT_DATA;
    const uint64_t d = le::readU16(in + 6 + n);
    if (total < n + d + kRecordFixed)
        return ZV_ERR_CORRUPT_DATA;
    const uint8_t type = in[8 + n + d];
    if (type >= DT_UNKNOWN)
        return ZV_ERR_CORRUPT_DATA;
    // The last byte of each text field stands for its terminating zero whatever it holds.
    std::string name = n ? fieldText(in + 6, n - 1) : std::string();
    std::string description = d ? fieldText(in + 8 + n, d - 1) : std::string();
    std::vector<uint8_t> value(in + n + d + kRecordFixed, in + total);

    mName = std::move(name);
    mDescription = std::move(description);
    mType = type;
    mCount = le::readU32(in + 9 + n + d);
    mValue = std::move(value);
    return 0;
}

int Param::enableEventing(bool enable)
{
    mEventing = enable;
    return 0;
}

int Param::saveToSettings(ISettings* settings, const char* section)
{
    if (!settings || !(mFlags & ZV_PAR_SAVETOSTG))
        return 0;
    const char* key = mName.c_str();
    switch (mType) {
    case DT_CHAR:
        settings->setInt(section, key, getChar());
        break;
    case DT_BYTE:
        settings->setInt(section, key, getByte());
        break;
    case DT_I16:
        settings->setInt(section, key, getI16());
        break;
    case DT_U16:
        settings->setInt(section, key, getU16());
        break;
    case DT_I32:
        settings->setInt(section, key, getI32());
        break;
    case DT_U32:
        settings->setInt(section, key, static_cast<int32_t>(getU32()));
        break;
    case DT_I64: {
        // Values that survive the 32-bit integer item keep that form; larger ones would be
        // cut to their low bits there, so they are kept whole as decimal text.
        const int64_t v = getI64();
        if (v >= INT32_MIN && v <= INT32_MAX)
            settings->setInt(section, key, static_cast<int32_t>(v));
        else
            settings->setString(section, key, std::to_string(v).c_str());
        break;
    }
    case DT_U64: {
        // The integer item is read back sign-extended, so only values up to 2^31 - 1 fit it.
        const uint64_t v = getU64();
        if (v <= uint64_t(INT32_MAX))
            settings->setInt(section, key, static_cast<int32_t>(v));
        else
            settings->setString(section, key, std::to_string(v).c_str());
        break;
    }
    case DT_FLOAT:
        settings->setDouble(section, key, getFloat());
        break;
    case DT_DOUBLE:
        settings->setDouble(section, key, getDouble());
        break;
    case DT_BOOL:
        settings->setBool(section, key, getBOOL());
        break;
    case DT_STRING:
        settings->setString(section, key, getString().c_str());
        break;
    default:
        break;
    }
    return 0;
}

int Param::loadFromSettings(ISettings* settings, const char* section)
{
    if (!settings || !(mFlags & ZV_PAR_SAVETOSTG))
        return 0;
    const char* key = mName.c_str();
    // Every branch writes through the setter, also with the current value as default for a
    // missing key: the owner and the listeners see each load.
    switch (mType) {
    case DT_CHAR:
        setChar(static_cast<char>(settings->getInt(section, key, getChar())));
        break;
    case DT_BYTE:
        setByte(static_cast<uint8_t>(settings->getInt(section, key, getByte())));
        break;
    case DT_I16:
        setI16(static_cast<int16_t>(settings->getInt(section, key, getI16())));
        break;
    case DT_U16:
        setU16(static_cast<uint16_t>(settings->getInt(section, key, getU16())));
        break;
    case DT_I32:
        setI32(settings->getInt(section, key, getI32()));
        break;
    case DT_U32:
        setU32(static_cast<uint32_t>(settings->getInt(section, key, static_cast<int32_t>(getU32()))));
        break;
    case DT_I64: {
        const int64_t current = getI64();
        uint64_t wide = 0;
        if (readWideValue(settings, section, key, std::to_string(current), false, wide))
            setI64(static_cast<int64_t>(wide));
        else
            setI64(int64_t(settings->getInt(section, key, static_cast<int32_t>(current))));
        break;
    }
    case DT_U64: {
        const uint64_t current = getU64();
        uint64_t wide = 0;
        if (readWideValue(settings, section, key, std::to_string(current), true, wide))
            setU64(wide);
        else
            setU64(static_cast<uint64_t>(int64_t(settings->getInt(section, key, static_cast<int32_t>(current)))));
        break;
    }
    case DT_FLOAT:
        setFloat(static_cast<float>(settings->getDouble(section, key, getFloat())));
        break;
    case DT_DOUBLE:
        setDouble(settings->getDouble(section, key, getDouble()));
        break;
    case DT_BOOL:
        setBOOL(settings->getBool(section, key, getBOOL()));
        break;
    case DT_STRING:
        setString(settings->getString(section, key, getString().c_str()).c_str());
        break;
    default:
        break;
    }
    return 0;
}

} // namespace zv
