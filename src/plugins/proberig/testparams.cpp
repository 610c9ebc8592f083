/*
 * Keeps named, typed parameters, moves them between memory and JSON files, compares measured
 * values with expected ones and turns values into text. Loading walks a path of keys to one
 * section and lets each entry's JSON kind choose the parameter type; saving walks the same kind of
 * path and can merge into an existing file. That stored type matters later, because compareParams
 * picks its rule by it and does not convert between types. Comparison mismatches are logged and
 * returned as false, whereas lists of different lengths and missing parameters raise exceptions.
 */
#include "testparams.h"


#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "filesave.h"
#include "testlog.h"

namespace dt {

namespace {

using json = nlohmann::json;

// Deeper documents are refused when a file is read: writing one back (a merge) would recurse
// as deep as the document.
constexpr int kMaxFileDepth = 512;

// Malformed text raises the library's parse error; too deep a document is reported once the parser
// has finished.
json parseFile(std::istream& in, const std::string& path)
{
    bool tooDeep = false;
    json::parser_callback_t guard = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxFileDepth)
            tooDeep = true;
        // Returning false makes the parser discard values, so the deep part is not built up in
        // memory while the rest of the text is read.
        return !tooDeep;
    };
    json document = json::parse(in, guard);
    if (tooDeep)
        throw std::runtime_error("JSON nesting deeper than " + std::to_string(kMaxFileDepth) + " levels in file: " + path);
    return document;
}

// Matches the exact type only: a Param<int> asked for as double gives null, as does a null param.
// The pointer refers to the value inside the parameter and lives no longer than it.
template <typename T>
const T* valueOf(const IParam* param)
{
    auto* typed = dynamic_cast<const Param<T>*>(param);
    return typed ? &typed->value : nullptr;
}

json toJson(const IParam* param)
{
    if (auto* v = valueOf<int>(param))
        return *v;
    // The library writes a whole double such as 5.0 with its decimal point, so it is loaded again
    // as a double and not as an int.
    if (auto* v = valueOf<double>(param))
        return *v;
    if (auto* v = valueOf<bool>(param))
        return *v;
    if (auto* v = valueOf<std::string>(param))
        return *v;
    if (auto* v = valueOf<std::vector<int>>(param))
        return *v;
    if (auto* v = valueOf<std::vector<double>>(param))
        return *v;
    if (auto* v = valueOf<std::vector<std::string>>(param))
        return *v;
    // A parameter of a type not listed above is written as JSON null.
    return nullptr;
}

[[noreturn]] void unsupportedValue(const std::string& name)
{
    throw std::runtime_error("Unsupported parameter value type for parameter: " + name);
}

// A JSON integer as an int; one beyond 32 bits would be cut silently by the library.
int intOf(const json& value, const std::string& name)
{
    // Tested before the signed case because is_number_integer is also true for unsigned values.
    // Read as int64_t, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > uint64_t(INT_MAX))
            unsupportedValue(name);
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < INT_MIN || number > INT_MAX)
            unsupportedValue(name);
    } else if (value.is_number_float()) {
        // Truncated by the library like a cast, which is undefined beyond the int range.
        const double number = value.get<double>();
        // The limits are one wider than int since the fraction is cut: 2147483647.5 still gives
        // 2147483647. The negated form also refuses NaN, for which both comparisons are false.
        if (!(number > double(INT_MIN) - 1.0 && number < double(INT_MAX) + 1.0))
            unsupportedValue(name);
    }
    // Floats get here from lists that start with an integer; text among the numbers raises the
    // library's type error.
    return value.get<int>();
}

// Adds the parameter an entry describes; empty arrays and arrays of other kinds add none.
void addEntry(ParamMgr& list, const std::string& name, const json& value)
{
    if (value.is_number_integer()) {
        list.create<int>(name, intOf(value, name), "");
    } else if (value.is_number_float()) {
        list.create<double>(name, value.get<double>(), "");
    } else if (value.is_boolean()) {
        list.create<bool>(name, value.get<bool>(), "");
    } else if (value.is_string()) {
        list.create<std::string>(name, value.get<std::string>(), "");
    } else if (value.is_array()) {
        // Without a first element there is nothing to tell the list's type from.
        if (value.empty())
            return;
        // The first element decides for the whole list: [1, 2.5] becomes the ints 1 and 2, while
        // [1.5, 2] becomes the doubles 1.5 and 2.0.
        const json& first = value.front();
        if (first.is_number_integer()) {
            std::vector<int> numbers;
            numbers.reserve(value.size());
            for (const json& element : value)
                numbers.push_back(intOf(element, name));
            list.create(name, std::move(numbers), "");
        } else if (first.is_number_float()) {
            list.create(name, value.get<std::vector<double>>(), "");
        } else if (first.is_string()) {
            list.create(name, value.get<std::vector<std::string>>(), "");
        }
    } else {
        // Null and nested objects end here, so the keys given for loading must lead down to the
        // level that holds plain values.
        unsupportedValue(name);
    }
}

// Uses the stream's default of six significant digits: 0.25 stays "0.25", 1234567 becomes
// "1.23457e+06".
std::string generalForm(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

// The list keeps ownership of the returned parameter. An unknown name raises an exception, so
// callers need no null check.
IParam* ParamMgr::get(const std::string& name) const
{
    auto found = params.find(name);
    if (found == params.end())
        throw std::runtime_error("Parameter " + name + " not found.");
    return found->second.get();
}

std::vector<std::string> ParamMgr::paramKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(params.size());
    for (const auto& entry : params)
        keys.push_back(entry.first);
    return keys;
}

std::string ParamMgr::getParamValueAsString(const std::string& name) const
{
    const IParam* param = get(name);
    if (auto* v = valueOf<int>(param))
        return std::to_string(*v);
    if (auto* v = valueOf<double>(param))
        return convertToString(*v);
    if (auto* v = valueOf<bool>(param))
        return *v ? "true" : "false";
    if (auto* v = valueOf<std::string>(param))
        return *v;
    if (auto* v = valueOf<std::vector<double>>(param))
        return convertVectorToString(*v, ";");
    if (auto* v = valueOf<std::vector<std::string>>(param))
        return convertVectorToString(*v, ";");
    throw std::runtime_error("Unsupported parameter type or invalid cast for parameter: " + name);
}

void ParamMgr::saveToJson(const std::string& path, const std::vector<std::string>& keys, bool merge) const
{
    json document;
    if (merge) {
        // A missing or empty file counts as an empty document; parsing empty input would raise an
        // error instead.
        std::ifstream in(path);
        if (in.is_open() && in.peek() != std::ifstream::traits_type::eof())
            document = parseFile(in, path);
    }
    json* level = &document;
    for (const std::string& key : keys) {
        // Keys {"a", "b"} lead to {"a": {"b": {...}}}, with absent levels created on the way. A
        // number or list standing where a level should be raises the library's type error, before
        // the file is touched.
        if (!level->is_object() || !level->contains(key))
            (*level)[key] = json::object();
        level = &(*level)[key];
    }
    // Entries of the same name are replaced; with merge, other entries already in this section
    // stay.
    for (const auto& entry : params)
        (*level)[entry.first] = toJson(entry.second.get());
    // Serialised before the file is touched: the library refuses texts that are not UTF-8.
    const std::string text = document.dump(4);

    // Written beside the target and renamed over it, so that a failed write never leaves a
    // truncated file (with merge it held the other sections and tests).
    zv::SaveFile out(path, true);
    // Each step runs only if the one before it succeeded, and the error text comes from the step
    // that failed.
    if (!out.open() || !out.write(text) || !out.commit())
        throw std::runtime_error("Cannot save file: " + path + ": " + out.error());
}

void ParamMgr::loadFromJson(const std::string& path, const std::vector<std::string>& keys)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("Cannot open file: " + path);
    loadFromJson(parseFile(in, path), keys);
}

void ParamMgr::loadFromJson(const nlohmann::json& document, const std::vector<std::string>& keys)
{
    const json* level = &document;
    for (const std::string& key : keys) {
        // The check must precede the lookup: on a const document, operator[] with an absent key is
        // undefined behaviour.
        if (!level->is_object() || !level->contains(key))
            throw std::runtime_error("Nesting level '" + key + "' does not exist.");
        level = &(*level)[key];
    }
    // Only an object holds named entries: a section of another kind is a broken file, not an
    // empty list.
    if (!level->is_object())
        throw std::runtime_error("Nesting level '" + (keys.empty() ? std::string() : keys.back()) + "' is not an object.");
    // Entries are added one by one, so if one is refused, those before it are already in the list.
    // With no keys, the document's top level is loaded.
    for (const auto& entry : level->items())
        addEntry(*this, entry.key(), entry.value());
}

bool compareNumbers(int a, int b, const int* tolerance)
{
    // Widened first, as the difference of two ints can exceed int: INT_MAX and INT_MIN are
    // 4294967295 apart.
    const int64_t diff = std::llabs(int64_t(a) - int64_t(b));
    // The tolerance is inclusive: 10 and 12 match with a tolerance of 2 but not with 1. Without
    // one, the values must be equal.
    const bool match = tolerance ? diff <= int64_t(*tolerance) : a == b;
    if (!match)
        logWarning("different numbers: " + std::to_string(a) + "|" + std::to_string(b) + "| diff=" + std::to_string(diff));
    return match;
}

bool compareNumbers(double a, double b, const double* tolerance)
{
    const double diff = std::fabs(a - b);
    // Without a tolerance, a small absolute margin absorbs rounding, so 0.1 + 0.2 matches 0.3. NaN
    // on either side never matches, because the comparison is false.
    const bool match = tolerance ? diff <= *tolerance : diff < 1e-10;
    if (!match)
        logWarning("different numbers: " + std::to_string(a) + "|" + std::to_string(b) + "| diff=" + std::to_string(diff));
    return match;
}

namespace {

template <typename T>
bool compareNumberLists(const std::vector<T>& a, const std::vector<T>& b, const T* tolerance)
{
    if (a.size() != b.size())
        throwAndLogRunTime("compareVectorNumbers - can not campare vector, becase they are of different size: " +
                           std::to_string(a.size()) + "|" + std::to_string(b.size()));
    // Stops at the first pair that differs, so the log names that pair alone. Two empty lists
    // match.
    for (size_t i = 0; i < a.size(); ++i)
        if (!compareNumbers(a[i], b[i], tolerance))
            return false;
    return true;
}

// The rule of one value type; expected value and interval of another type never match.
template <typename T>
bool compareTyped(const T& a, const IParam* paramA, const IParam* paramB, const IParam* interval)
{
    // An int result of 5 does not match an expected 5.0, so the check file must write a number in
    // the same kind as the result.
    const T* b = valueOf<T>(paramB);
    if (!b) {
        logWarning("Proberig::compareParams - param " + paramA->name + " and its expected value are of different types");
        return false;
    }
    const T* tolerance = nullptr;
    // Intervals apply to single numbers only; for lists and texts a given interval is ignored and
    // tolerance stays null.
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) {
        if (interval) {
            tolerance = valueOf<T>(interval);
            if (!tolerance) {
                logWarning("Proberig::compareParams - interval of param " + paramA->name + " is of another type");
                return false;
            }
        }
    }
    return compare<T>(a, *b, tolerance);
}

} // namespace

bool compareVectorNumbers(const std::vector<int>& a, const std::vector<int>& b, const int* tolerance)
{
    return compareNumberLists(a, b, tolerance);
}

bool compareVectorNumbers(const std::vector<double>& a, const std::vector<double>& b, const double* tolerance)
{
    return compareNumberLists(a, b, tolerance);
}

bool compareVectorString(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    if (a.size() != b.size())
        throwAndLogRunTime("compareVectorString - can not campare vector, becase they are of different size: " +
                           std::to_string(a.size()) + "|" + std::to_string(b.size()));
    return a == b;
}

// The type of paramA selects the rule. A null interval means no tolerance, but a null paramA or
// paramB is logged and raised.
bool compareParams(const IParam* paramA, const IParam* paramB, const IParam* interval)
{
    if (!paramA || !paramB)
        throwAndLogRunTime("Proberig::compareParams - paramA or paramB are nullptr");
    if (auto* a = valueOf<int>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<double>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<std::string>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<std::vector<int>>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<std::vector<double>>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<std::vector<std::string>>(paramA))
        return compareTyped(*a, paramA, paramB, interval);
    if (auto* a = valueOf<bool>(paramA)) {
        const bool* b = valueOf<bool>(paramB);
        if (!b) {
            logWarning("Proberig::compareParams - param " + paramA->name + " and its expected value are of different types");
            return false;
        }
        return *a == *b;
    }
    logWarning("Proberig::compareParams - unknown type of param");
    return false;
}

std::string convertDoubleToString(double value)
{
    // The range test comes first: the cast of NaN or of a value beyond the int range is
    // undefined.
    if (value > double(INT_MIN) - 1.0 && value < double(INT_MAX) + 1.0 && double(int(value)) == value)
        return std::to_string(int(value));
    return generalForm(value);
}

std::string convertDoubleVectorToString(const std::vector<double>& values, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += separator;
        // Values this close to zero are written as "0", which also keeps a negative zero from
        // showing as "-0". Other elements take the general form even when whole, unlike in
        // convertDoubleToString.
        text += std::fabs(values[i]) < 1e-50 ? generalForm(0.0) : generalForm(values[i]);
    }
    return text;
}

std::string convertStringVectorToString(const std::vector<std::string>& values, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += separator;
        text += values[i];
    }
    return text;
}

// Reads a leading number and ignores what follows: "12 px" gives 12. Text without one gives 0, and
// a number beyond the int range gives the nearest int limit.
int convertTextToInt(const std::string& text)
{
    std::istringstream in(text);
    int value = 0;
    in >> value;
    return value;
}

} // namespace dt
