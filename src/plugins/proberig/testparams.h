// Typed parameters of the device tests (settings, measured and expected results, check
// intervals, check outcomes), their lists and the JSON files they are kept in.
//
// A list is stored in a JSON document under a path of object keys (test key, then section).
// Failures throw std::runtime_error with a fixed text; the JSON library's own parse and type
// errors pass through unchanged. A list is used by one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace dt {

// One parameter; its value type is its dynamic type, one of the seven Param<T> below.
class IParam {
public:
    IParam(std::string name, std::string description) : name(std::move(name)), description(std::move(description)) {}
    virtual ~IParam() = default;

    std::string name;
    // Empty for parameters made by loading or updating.
    std::string description;
};

template <typename T>
class Param : public IParam {
public:
    Param(std::string name, T value, std::string description)
        : IParam(std::move(name), std::move(description)), value(std::move(value))
    {
    }
    T value;
};

template <typename T>
inline constexpr bool isParamType =
    std::is_same_v<T, int> || std::is_same_v<T, double> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<int>> ||
    std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<std::string>>;

// Parameters by name, in ascending byte order of their names; the list owns them.
class ParamMgr {
public:
    ParamMgr() = default;
    ParamMgr(const ParamMgr&) = delete;
    ParamMgr& operator=(const ParamMgr&) = delete;
    virtual ~ParamMgr() = default;

    // Fails with "Parameter <name> already exists." when the name is taken.
    template <typename T>
    void create(const std::string& name, T value, const std::string& description)
    {
        static_assert(isParamType<T>, "not a parameter value type");
        if (hasParam(name))
            throw std::runtime_error("Parameter " + name + " already exists.");
        params.emplace(name, std::make_unique<Param<T>>(name, std::move(value), description));
    }
    // Not owned by the caller. Fails with "Parameter <name> not found.".
    IParam* get(const std::string& name) const;
    bool hasParam(const std::string& name) const { return params.count(name) != 0; }
    std::vector<std::string> paramKeys() const;
    size_t size() const { return params.size(); }

    template <typename T>
    T getValue(const std::string& name) const
    {
        auto* typed = dynamic_cast<Param<T>*>(get(name));
        if (!typed)
            throw std::runtime_error("Parameter type mismatch or invalid cast for parameter: " + name);
        return typed->value;
    }
    // Sets an existing parameter of type T, or creates it with an empty description.
    template <typename T>
    void updateParam(const std::string& name, T value)
    {
        auto found = params.find(name);
        if (found == params.end()) {
            create<T>(name, std::move(value), "");
            return;
        }
        auto* typed = dynamic_cast<Param<T>*>(found->second.get());
        if (!typed)
            throw std::runtime_error("Parameter type mismatch or invalid cast for parameter: " + name);
        typed->value = std::move(value);
    }
    // The value as display text; a list of ints has none ("Unsupported parameter type or
    // invalid cast for parameter: <name>").
    std::string getParamValueAsString(const std::string& name) const;

    // Writes the list under keys into the JSON file at path (4 spaces, keys sorted, no final
    // newline). With merge the file's other content stays. The new content goes to a
    // temporary file beside path that then replaces it, so a failed write leaves the old file
    // whole. "Cannot open file: <path>" when it cannot be written.
    void saveToJson(const std::string& path, const std::vector<std::string>& keys, bool merge) const;
    // Adds the entries found under keys. "Cannot open file: <path>"; "Nesting level '<key>'
    // does not exist."; "Nesting level '<key>' is not an object." for a section of another
    // kind; "Unsupported parameter value type for parameter: <name>" for a value
    // no parameter type holds (null, an object, an integer beyond 32 bits). Entries added
    // before a failure stay.
    void loadFromJson(const std::string& path, const std::vector<std::string>& keys);
    void loadFromJson(const nlohmann::json& document, const std::vector<std::string>& keys);

private:
    std::map<std::string, std::unique_ptr<IParam>> params;
};

// Whether the measured paramA matches the expected paramB, within interval (may be null)
// for ints and doubles. Values (or an interval) of other types than paramA's do not match
// and leave a warning in the test log.
bool compareParams(const IParam* paramA, const IParam* paramB, const IParam* interval);

// Two ints, the difference taken in 64 bits; a mismatch leaves the warning
// "different numbers: a|b| diff=d". Without tolerance the values must be equal.
bool compareNumbers(int a, int b, const int* tolerance);
// Two doubles: without tolerance they match when they differ by less than 1e-10; NaN never
// matches.
bool compareNumbers(double a, double b, const double* tolerance);
// Element by element; lists of different sizes fail through throwAndLogRunTime.
bool compareVectorNumbers(const std::vector<int>& a, const std::vector<int>& b, const int* tolerance);
bool compareVectorNumbers(const std::vector<double>& a, const std::vector<double>& b, const double* tolerance);
bool compareVectorString(const std::vector<std::string>& a, const std::vector<std::string>& b);

int convertTextToInt(const std::string& text);

// The comparison of one value type that compareParams dispatches to.
template <typename T>
bool compare(const T& a, const T& b, const T* tolerance)
{
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>)
        return compareNumbers(a, b, tolerance);
    else if constexpr (std::is_same_v<T, std::vector<int>> || std::is_same_v<T, std::vector<double>>)
        return compareVectorNumbers(a, b, nullptr);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return compareVectorString(a, b);
    else if constexpr (std::is_same_v<T, std::string>)
        return a == b;
    else
        static_assert(std::is_same_v<T, std::string>, "no comparison for this type");
}

// Display text of a double: a whole number within 32 bits as that number (10.0 gives 10),
// else the general form with 6 significant digits (0.5, 3.14159, 1e+10).
std::string convertDoubleToString(double value);
std::string convertDoubleVectorToString(const std::vector<double>& values, const std::string& separator);
std::string convertStringVectorToString(const std::vector<std::string>& values, const std::string& separator);

template <typename T>
std::string convertToString(T value)
{
    static_assert(std::is_same_v<T, double>, "display text is made for doubles");
    return convertDoubleToString(value);
}
// Each value in the general form with 6 digits (magnitudes below 1e-50 as 0; no whole-number
// form), or each text, joined by separator; an empty list gives "".
template <typename T>
std::string convertVectorToString(const std::vector<T>& values, const std::string& separator)
{
    if constexpr (std::is_same_v<T, double>)
        return convertDoubleVectorToString(values, separator);
    else {
        static_assert(std::is_same_v<T, std::string>, "display text is made for doubles and texts");
        return convertStringVectorToString(values, separator);
    }
}
// The integer at the start of text as a stream extraction reads it (white space skipped,
// reading stops at the first character that is no part of it); 0 when there is none.
template <typename T>
T convertToNumber(const std::string& text)
{
    static_assert(std::is_same_v<T, int>, "numbers are read as ints");
    return convertTextToInt(text);
}

} // namespace dt
