// Typed test parameters: their JSON files (exact bytes, the types values read back as,
// merging, refused values and broken files), their display texts and the comparison of
// measured with expected values.
#include <climits>
#include <cmath>
#include <limits>

#include "tempdir.h"
#include "testlog.h"
#include "testparams.h"

using namespace prbtest;
using dt::ParamMgr;

namespace {

using ProberigParams = InTempDir;

// The levels leading to the entries, outermost first: {"DIGTEST": {"results": { entries }}}.
const std::vector<std::string> kResults = {"DIGTEST", "results"};

// Tells the stored type without the exception getValue would throw on a mismatch. The name must
// exist, since get() throws otherwise.
template <typename T>
bool holds(const ParamMgr& list, const std::string& name)
{
    return dynamic_cast<dt::Param<T>*>(list.get(name)) != nullptr;
}

} // namespace

TEST_F(ProberigParams, SavedFileHasExactBytesAndReadsBackInTheSameTypes)
{
    ParamMgr list;
    list.create<int>("a", -3, "an int");
    // Written as 10.0 and not 10. The reader tells int from double by that form, so without the
    // decimal the value would come back as an int.
    list.create<double>("b", 10.0, "");
    list.create<bool>("c", true, "");
    list.create<std::string>("d", "Grüße", "");
    list.create<std::vector<int>>("e", {1, 2}, "");
    list.create<std::vector<double>>("f", {0.5}, "");
    list.create<std::vector<std::string>>("g", {"x"}, "");
    // An empty list is written as [], which has no first element to show its type. It is therefore
    // left out when reading.
    list.create<std::vector<double>>("h", {}, "");
    list.saveToJson(path("out.json"), kResults, false);
    // Fixes the layout byte for byte: four spaces per level, entries sorted by name, umlauts kept
    // as they are and no line end after the last brace.
    EXPECT_EQ(readText(path("out.json")), R"({
    "DIGTEST": {
        "results": {
            "a": -3,
            "b": 10.0,
            "c": true,
            "d": "Grüße",
            "e": [
                1,
                2
            ],
            "f": [
                0.5
            ],
            "g": [
                "x"
            ],
            "h": []
        }
    }
})");

    ParamMgr back;
    back.loadFromJson(path("out.json"), kResults);
    // The empty list is not read back.
    EXPECT_EQ(back.paramKeys(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(back.getValue<int>("a"), -3);
    EXPECT_EQ(back.getValue<double>("b"), 10.0);
    EXPECT_TRUE(back.getValue<bool>("c"));
    EXPECT_EQ(back.getValue<std::string>("d"), "Grüße");
    EXPECT_EQ(back.getValue<std::vector<int>>("e"), (std::vector<int>{1, 2}));
    EXPECT_EQ(back.getValue<std::vector<double>>("f"), (std::vector<double>{0.5}));
    EXPECT_EQ(back.getValue<std::vector<std::string>>("g"), (std::vector<std::string>{"x"}));
    // Descriptions are not part of the file, so "an int" comes back empty.
    EXPECT_EQ(back.get("a")->description, "");
    // A successful save leaves just the target behind, with no helper file beside it.
    EXPECT_EQ(files(), (std::vector<std::string>{"out.json"}));
}

TEST_F(ProberigParams, ValuesReadAsTheirJsonKind)
{
    struct Case {
        const char* value;
        const char* kind; // "int", "double", "ints", "doubles", "texts", "none" or an error text
    };
    // The first element decides the type of an array and the rest are converted to it: [1, 2.7]
    // gives ints, [2.7, 1] doubles. A first element that is neither number nor text makes the
    // entry be skipped, whereas null or an object as the value itself is an error.
    const std::vector<Case> cases = {
        {"10", "int"},
        {"10.0", "double"},
        {"2147483647", "int"},
        {"-2147483648", "int"},
        {"[1, 2.7]", "ints"},
        {"[2.7, 1]", "doubles"},
        {"[\"a\", \"b\"]", "texts"},
        {"[true, 1]", "none"},
        {"[null]", "none"},
        {"[[1]]", "none"},
        {"[]", "none"},
        {"null", "Unsupported parameter value type for parameter: v"},
        {"{\"x\": 1}", "Unsupported parameter value type for parameter: v"},
        // Beyond 32 bits: the library would cut them silently.
        {"2147483648", "Unsupported parameter value type for parameter: v"},
        {"-2147483649", "Unsupported parameter value type for parameter: v"},
        {"18446744073709551615", "Unsupported parameter value type for parameter: v"},
        {"[1, 3000000000]", "Unsupported parameter value type for parameter: v"},
        {"[1, 1e300]", "Unsupported parameter value type for parameter: v"},
        {"[1, -1e10]", "Unsupported parameter value type for parameter: v"},
        {"[1, \"a\"]", "[json.exception.type_error.302] type must be number, but is string"},
        {"[0.5, \"a\"]", "[json.exception.type_error.302] type must be number, but is string"},
        {"[\"a\", 1]", "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value goes in as raw JSON text, so the texts among the cases bring their own quotes.
        writeText("in.json", std::string(R"({"DIGTEST": {"results": {"v": )") + c.value + "}}}");
        ParamMgr list;
        const std::string error = thrownText([&] { list.loadFromJson(path("in.json"), kResults); });
        const std::string kind = c.kind;
        if (kind == "int" || kind == "double" || kind == "ints" || kind == "doubles" || kind == "texts" || kind == "none") {
            // This is what thrownText returns when the call throws nothing.
            ASSERT_EQ(error, "no exception");
            if (kind == "none") {
                EXPECT_EQ(list.size(), 0u);
                // A skipped entry is not in the list, so the type queries below would throw for
                // it.
                continue;
            }
            ASSERT_TRUE(list.hasParam("v"));
            // All five types are asked for, so that the entry has the expected one and none of the
            // others.
            EXPECT_EQ(holds<int>(list, "v"), kind == "int");
            EXPECT_EQ(holds<double>(list, "v"), kind == "double");
            EXPECT_EQ(holds<std::vector<int>>(list, "v"), kind == "ints");
            EXPECT_EQ(holds<std::vector<double>>(list, "v"), kind == "doubles");
            EXPECT_EQ(holds<std::vector<std::string>>(list, "v"), kind == "texts");
        } else {
            EXPECT_EQ(error, kind);
        }
    }
    writeText("in.json", R"({"DIGTEST": {"results": {"i": [1, 2.7], "d": [2.7, 1], "m": -2147483648}}})");
    ParamMgr list;
    list.loadFromJson(path("in.json"), kResults);
    // 2.7 is cut to 2, not rounded to 3, because the leading 1 made this an array of ints.
    EXPECT_EQ(list.getValue<std::vector<int>>("i"), (std::vector<int>{1, 2}));
    EXPECT_EQ(list.getValue<std::vector<double>>("d"), (std::vector<double>{2.7, 1.0}));
    // The lowest int still fits; one less is refused in the cases above.
    EXPECT_EQ(list.getValue<int>("m"), INT_MIN);
}

TEST_F(ProberigParams, NonFiniteDoublesAreWrittenAsNullAndRefusedWhenRead)
{
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        ParamMgr list;
        list.create<double>("v", value, "");
        list.saveToJson(path("nan.json"), kResults, false);
        // JSON has no notation for NaN or infinity, and the library writes null instead.
        EXPECT_EQ(readJson("nan.json")["DIGTEST"]["results"]["v"], nullptr);
        ParamMgr back;
        // The save succeeds without complaint but its file cannot be loaded again, because null
        // has no parameter type.
        EXPECT_EQ(thrownText([&] { back.loadFromJson(path("nan.json"), kResults); }),
                  "Unsupported parameter value type for parameter: v");
    }
}

TEST_F(ProberigParams, MissingLevelsAndNamesTakenTwiceFail)
{
    // "OTHER" holds a number, so the search for "results" inside it must report a missing level
    // and not fail on the type.
    writeText("in.json", R"({"DIGTEST": {"settings": {"b": 1, "a": 2}}, "OTHER": 5})");
    ParamMgr list;
    EXPECT_EQ(thrownText([&] { list.loadFromJson(path("in.json"), kResults); }), "Nesting level 'results' does not exist.");
    EXPECT_EQ(thrownText([&] { list.loadFromJson(path("in.json"), {"NONE", "results"}); }),
              "Nesting level 'NONE' does not exist.");
    EXPECT_EQ(thrownText([&] { list.loadFromJson(path("in.json"), {"OTHER", "results"}); }),
              "Nesting level 'results' does not exist.");
    list.loadFromJson(path("in.json"), {"DIGTEST", "settings"});
    // Sorted by name, although the file has b before a.
    EXPECT_EQ(list.paramKeys(), (std::vector<std::string>{"a", "b"}));
    // Loading adds to the list and does not replace entries. Reading the same section again stops
    // at its first name, so a reload needs a new list.
    EXPECT_EQ(thrownText([&] { list.loadFromJson(path("in.json"), {"DIGTEST", "settings"}); }),
              "Parameter a already exists.");
    EXPECT_EQ(thrownText([&] { list.loadFromJson(path("missing.json"), kResults); }),
              "Cannot open file: " + path("missing.json"));
}

TEST_F(ProberigParams, BrokenFilesAreRefused)
{
    struct Case {
        std::string text;
        std::string error; // its start
    };
    // Arrays nested 100000 deep, closed correctly: the file is refused for its depth and not for
    // its syntax.
    std::string deep = R"({"DIGTEST": {"results": {"v": )" + std::string(100000, '[') + std::string(100000, ']') + "}}}";
    const std::vector<Case> cases = {
        {"", "[json.exception.parse_error.101]"},
        {"hello", "[json.exception.parse_error.101]"},
        {R"({"DIGTEST": {"results": {"a": 1)", "[json.exception.parse_error.101]"},
        {"[1, 2]", "Nesting level 'DIGTEST' does not exist."},
        {R"({"DIGTEST": "text"})", "Nesting level 'results' does not exist."},
        {R"({"DIGTEST": {"results": [1, 2]}})", "Nesting level 'results' is not an object."},
        {R"({"DIGTEST": {"results": 7}})", "Nesting level 'results' is not an object."},
        {R"({"DIGTEST": {"results": {"v": {"x": 1}}}})", "Unsupported parameter value type for parameter: v"},
        {deep, "JSON nesting deeper than 512 levels in file: "},
    };
    for (const Case& c : cases) {
        // Shortened, because the deeply nested text would put some 200000 characters into each
        // failure message.
        SCOPED_TRACE(c.text.substr(0, 60));
        writeText("in.json", c.text);
        ParamMgr list;
        const std::string error = thrownText([&] { list.loadFromJson(path("in.json"), kResults); });
        // Only the start is compared: the library adds the position and the last token read, and
        // the depth message ends with the file's path.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // A refused file leaves no entries behind.
        EXPECT_EQ(list.size(), 0u);
    }
    // An entry nested within the depth is simply skipped.
    writeText("in.json", R"({"DIGTEST": {"results": {"v": )" + std::string(300, '[') + std::string(300, ']') + "}}}");
    ParamMgr list;
    list.loadFromJson(path("in.json"), kResults);
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(ProberigParams, HugeArraysLoadWhole)
{
    std::string text = R"({"DIGTEST": {"results": {"v": [)";
    // One million elements side by side: the limit on depth must not affect the length. The comma
    // goes before each element except the first.
    for (int i = 0; i < 1000000; ++i)
        text += (i ? ",1" : "1");
    writeText("in.json", text + "]}}}");
    ParamMgr list;
    list.loadFromJson(path("in.json"), kResults);
    EXPECT_EQ(list.getValue<std::vector<int>>("v").size(), 1000000u);
}

TEST_F(ProberigParams, MergeKeepsOtherSectionsTestsAndEntries)
{
    writeText("check.json", R"({"DIGTEST": {"intervals": {"n": 2}, "results": {"keep": 1, "old": "x"},
                                "settings": {"s": 10}}, "OTHER": {"results": {"o": 1}}})");
    ParamMgr list;
    // "keep" exists in the file with 1 and must become 5, "new" is added, and "old", which this
    // list does not know, must survive the merge.
    list.create<int>("keep", 5, "");
    list.create<double>("new", 1.5, "");
    list.saveToJson(path("check.json"), kResults, true);
    const nlohmann::json merged = readJson("check.json");
    EXPECT_EQ(merged, nlohmann::json::parse(R"({"DIGTEST": {"intervals": {"n": 2}, "results": {"keep": 5, "new": 1.5,
                                            "old": "x"}, "settings": {"s": 10}}, "OTHER": {"results": {"o": 1}}})"));
    // A missing or empty file merges into nothing.
    list.saveToJson(path("fresh.json"), kResults, true);
    writeText("empty.json", "");
    list.saveToJson(path("empty.json"), kResults, true);
    // Both start from nothing, so the two files must agree in every byte.
    EXPECT_EQ(readText(path("empty.json")), readText(path("fresh.json")));
    // Without merge only the path and this list are left.
    list.saveToJson(path("check.json"), kResults, false);
    EXPECT_EQ(readJson("check.json"), nlohmann::json::parse(R"({"DIGTEST": {"results": {"keep": 5, "new": 1.5}}})"));
}

TEST_F(ProberigParams, FailedSavesLeaveTheFileWhole)
{
    ParamMgr list;
    list.create<int>("a", 1, "");
    struct Case {
        std::string before;
        std::string error;
    };
    // The existing file is either cut off in the middle or has an array or a number where the
    // merge needs an object. Error 305 is the library's refusal to index such a value by name.
    const std::vector<Case> cases = {
        {R"({"DIGTEST": {"results": {"a": 1)", "[json.exception.parse_error.101]"},
        {R"({"DIGTEST": [1]})", "[json.exception.type_error.305]"},
        {R"({"DIGTEST": {"results": 5}})", "[json.exception.type_error.305]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        writeText("keep.json", c.before);
        const std::string error = thrownText([&] { list.saveToJson(path("keep.json"), kResults, true); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // The old content must survive byte for byte, even if it is broken, so the target may be
        // touched only after the merge has succeeded.
        EXPECT_EQ(readText(path("keep.json")), c.before);
    }
    // A text that is no UTF-8 cannot be written: the merged file stays as it was.
    writeText("keep.json", R"({"DIGTEST": {"settings": {"s": 1}}})");
    ParamMgr bad;
    // The bytes 0xff and 0xfe do not occur in UTF-8, so the library throws while turning the
    // merged document into text.
    bad.create<std::string>("t", "\xff\xfe", "");
    const std::string error = thrownText([&] { bad.saveToJson(path("keep.json"), kResults, true); });
    // 31 is the length of the bracketed error name; the details after it are not compared.
    EXPECT_EQ(error.substr(0, 31), "[json.exception.type_error.316]") << error;
    EXPECT_EQ(readText(path("keep.json")), R"({"DIGTEST": {"settings": {"s": 1}}})");
    // A folder that does not exist cannot take the file.
    EXPECT_EQ(thrownText([&] { list.saveToJson(path("no/out.json"), kResults, false); }),
              "Cannot save file: " + path("no/out.json") + ": No such file or directory");
    // A folder in the target's place is not replaced.
    std::filesystem::create_directory(path("taken.json"));
    EXPECT_EQ(thrownText([&] { list.saveToJson(path("taken.json"), kResults, false); }),
              "Cannot save file: " + path("taken.json") + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(path("taken.json")));
    // None of the failed saves leaves a helper file, and the folder "no" was not created on the
    // way.
    EXPECT_EQ(files(), (std::vector<std::string>{"keep.json", "taken.json"}));
}

TEST_F(ProberigParams, ListOperations)
{
    ParamMgr list;
    list.create<int>("n", 7, "seven");
    EXPECT_EQ(thrownText([&] { list.create<double>("n", 1.0, ""); }), "Parameter n already exists.");
    EXPECT_EQ(thrownText([&] { list.get("x"); }), "Parameter x not found.");
    // A wrong type and an unknown name give different errors, so a caller can tell them apart.
    EXPECT_EQ(thrownText([&] { list.getValue<bool>("n"); }), "Parameter type mismatch or invalid cast for parameter: n");
    EXPECT_EQ(thrownText([&] { list.getValue<int>("x"); }), "Parameter x not found.");
    EXPECT_EQ(list.get("n")->description, "seven");
    // Updating changes the value only; the description from create() stays.
    list.updateParam<int>("n", 9);
    EXPECT_EQ(list.getValue<int>("n"), 9);
    EXPECT_EQ(list.get("n")->description, "seven");
    EXPECT_EQ(thrownText([&] { list.updateParam<std::string>("n", "x"); }),
              "Parameter type mismatch or invalid cast for parameter: n");
    // An unknown name is no error here: it is created, with an empty description.
    list.updateParam<std::string>("a", "text");
    EXPECT_EQ(list.get("a")->description, "");
    EXPECT_EQ(list.paramKeys(), (std::vector<std::string>{"a", "n"}));
}

TEST(ProberigParamTexts, DisplayTexts)
{
    ParamMgr list;
    // Numbers are shown with up to six significant digits and no trailing zeros: 3.14159265
    // becomes 3.14159 and 10.0 becomes 10. In the JSON file the same value keeps its decimal.
    list.create<double>("d10", 10.0, "");
    list.create<double>("dhalf", 0.5, "");
    list.create<double>("dbig", 3000000000.0, "");
    list.create<double>("dpi", 3.14159265, "");
    list.create<double>("dneg", -2.0, "");
    // Inside a vector a tiny number such as 1e-60 is shown as a plain 0, and elements are joined
    // with a semicolon.
    list.create<std::vector<double>>("vd", {1e-60, 2.5}, "");
    list.create<std::vector<double>>("vbig", {1234567.0}, "");
    list.create<std::vector<double>>("vempty", {}, "");
    list.create<std::vector<std::string>>("vs", {"a", "b"}, "");
    list.create<std::string>("empty", "", "");
    list.create<int>("i", -5, "");
    list.create<bool>("b", false, "");
    // A list of ints has no display text and throws, although it can be stored and saved.
    list.create<std::vector<int>>("vi", {1}, "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"d10", "10"},   {"dhalf", "0.5"},     {"dbig", "3e+09"}, {"dpi", "3.14159"}, {"dneg", "-2"},
        {"vd", "0;2.5"}, {"vbig", "1.23457e+06"}, {"vempty", ""},  {"vs", "a;b"},      {"empty", ""},
        {"i", "-5"},     {"b", "false"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(list.getParamValueAsString(name), text) << name;
    EXPECT_EQ(thrownText([&] { list.getParamValueAsString("vi"); }),
              "Unsupported parameter type or invalid cast for parameter: vi");
    EXPECT_EQ(dt::convertToString(1e10), "1e+10");
    EXPECT_EQ(dt::convertToString(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(dt::convertVectorToString(std::vector<std::string>{"x", "y", "z"}, ", "), "x, y, z");
    // Leading blanks are skipped and reading stops at the first character that does not fit: "
    // 42abc" gives 42 and "12.9" gives 12. A text without a number gives 0, the same as a real
    // zero.
    const std::vector<std::pair<std::string, int>> numbers = {{" 42abc", 42}, {"-7", -7}, {"abc", 0}, {"", 0}, {"12.9", 12}};
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(dt::convertToNumber<int>(text), value) << text;
}

TEST_F(ProberigParams, ComparisonsMatchWithinIntervalsAndWarnOtherwise)
{
    using P = const dt::IParam*;
    // The lists and intervals below are all plain locals. The cases keep only their addresses, so
    // they must live until the end of the test.
    dt::Param<int> i7("n", 7, ""), i9("n", 9, ""), i10("n", 10, ""), iTol("n", 2, ""), iMax("n", INT_MAX, ""),
        iMinus("n", -1, ""), iTol5("n", 5, "");
    // Without an interval doubles still have a small tolerance: a difference of 1e-11 passes, one
    // of 1e-9 does not.
    dt::Param<double> d1("x", 1.0, ""), dNear("x", 1.0 + 1e-11, ""), dFar("x", 1.0 + 1e-9, ""), d15("x", 1.5, ""),
        d2("x", 2.0, ""), dTol("x", 0.5, ""), dNan("x", std::nan(""), ""), dHuge("x", 1e300, "");
    dt::Param<std::string> sA("s", "abc", ""), sB("s", "abd", ""), sTol("s", "zzz", "");
    // vTol is far larger than the difference between v3 and v3b, yet that pair must fail: the
    // interval does not loosen the comparison of int vectors.
    dt::Param<std::vector<int>> v3("v", {1, 2, 3}, ""), v4("v", {1, 2, 3, 4}, ""), v3b("v", {1, 2, 4}, ""),
        vEmpty("v", {}, ""), vTol("v", {100}, "");
    dt::Param<std::vector<double>> w3("w", {1, 2, 3}, ""), w4("w", {1, 2, 3, 4}, "");
    dt::Param<std::vector<std::string>> tAB("t", {"a", "b"}, ""), tAB2("t", {"a", "b"}, ""), tAC("t", {"a", "c"}, ""),
        tA("t", {"a"}, "");
    dt::Param<bool> bT("b", true, ""), bT2("b", true, ""), bF("b", false, "");
    struct Case {
        // Measured value, expected value and allowed difference, in the order compareParams takes
        // them. A null interval is allowed, a null value is not.
        P a, b, interval;
        bool match;
        std::string warning; // in the log, "" for none
    };
    // The bound is inclusive: 7 and 9 pass with an interval of 2, 7 and 10 do not. NaN fails even
    // against itself, since comparisons with it are false. The message prints doubles with six
    // decimals, so a difference of 1e-9 is rejected and yet shown as 0.000000. Unequal texts and
    // bools fail without a warning.
    const std::vector<Case> cases = {
        {&i7, &i9, &iTol, true, ""},
        {&i7, &i10, &iTol, false, "different numbers: 7|10| diff=3"},
        {&i7, &i7, nullptr, true, ""},
        {&i7, &i9, nullptr, false, "different numbers: 7|9| diff=2"},
        // In 32 bits the difference wraps to a negative number and passes any tolerance.
        {&iMax, &iMinus, &iTol5, false, "different numbers: 2147483647|-1| diff=2147483648"},
        {&d1, &dNear, nullptr, true, ""},
        {&d1, &dFar, nullptr, false, "different numbers: 1.000000|1.000000| diff=0.000000"},
        {&d15, &d2, nullptr, false, "different numbers: 1.500000|2.000000| diff=0.500000"},
        {&d15, &d2, &dTol, true, ""},
        {&dNan, &dNan, &dTol, false, "different numbers: nan|nan| diff=nan"},
        {&dHuge, &d1, nullptr, false, "different numbers: 1"},
        {&sA, &sA, &sTol, true, ""},
        {&sA, &sB, nullptr, false, ""},
        {&v3, &v3, &vTol, true, ""},
        {&v3, &v3b, &vTol, false, "different numbers: 3|4| diff=1"},
        {&vEmpty, &vEmpty, nullptr, true, ""},
        {&tAB, &tAB2, nullptr, true, ""},
        {&tAB, &tAC, nullptr, false, ""},
        {&bT, &bT2, nullptr, true, ""},
        {&bT, &bF, nullptr, false, ""},
        // Values or intervals of other types never match and never fail a cast.
        {&i7, &d1, nullptr, false, "Proberig::compareParams - param n and its expected value are of different types"},
        {&bT, &i7, nullptr, false, "Proberig::compareParams - param b and its expected value are of different types"},
        {&i7, &i7, &dTol, false, "Proberig::compareParams - interval of param n is of another type"},
    };
    // Length of the log already examined, so that each case sees only the lines it added itself.
    size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a->name + " / " + c.warning);
        EXPECT_EQ(dt::compareParams(c.a, c.b, c.interval), c.match);
        const std::string added = logText().substr(logged);
        // Moved on before the checks, so a failing case does not pass its lines on to the next
        // one.
        logged = logText().size();
        if (c.warning.empty())
            EXPECT_EQ(added, "");
        else
            EXPECT_NE(added.find("  -  WARNING  -  " + c.warning), std::string::npos) << added;
    }

    // Different sizes throw instead of returning false, so callers that want to go on with other
    // parameters have to catch this.
    EXPECT_EQ(thrownText([&] { dt::compareParams(&v3, &v4, nullptr); }),
              "compareVectorNumbers - can not campare vector, becase they are of different size: 3|4");
    EXPECT_EQ(thrownText([&] { dt::compareParams(&w3, &w4, nullptr); }),
              "compareVectorNumbers - can not campare vector, becase they are of different size: 3|4");
    EXPECT_EQ(thrownText([&] { dt::compareParams(&tAB, &tA, nullptr); }),
              "compareVectorString - can not campare vector, becase they are of different size: 2|1");
    // Throws where a mismatch of types only returns false: a missing value is treated as an error
    // by the caller and is logged as one.
    EXPECT_EQ(thrownText([&] { dt::compareParams(nullptr, &i7, nullptr); }),
              "Proberig::compareParams - paramA or paramB are nullptr");
    EXPECT_NE(logText().find("ERROR  -  throwAndLogRunTime  -  Proberig::compareParams - paramA or paramB are nullptr"),
              std::string::npos);
    int tolerance = 2;
    EXPECT_TRUE(dt::compare<int>(7, 9, &tolerance));
    // Two empty vectors have nothing that differs and count as equal.
    EXPECT_TRUE(dt::compareVectorNumbers(std::vector<double>{}, std::vector<double>{}, nullptr));
}
