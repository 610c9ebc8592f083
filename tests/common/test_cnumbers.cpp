// Numbers written and read by the shared routines are the same in every locale of the
// process: the C locale's text ("0.250000", never "0,250000") under a German locale set at any
// moment, values read back in the other locale, and the caller's own locale left as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <stdlib.h>

#include "cnumbers.h"
#include "exactdouble.h"
#include "fileutils.h"
#include "strutils.h"
#include "typedvalues.h"

namespace {

constexpr const char* kGerman = "de_DE.UTF-8";

// Sets the process's locale (all categories) for the test and puts the C locale back after it.
class ProcessLocale
{
public:
    explicit ProcessLocale(const char* name) : mOk(std::setlocale(LC_ALL, name) != nullptr) {}
    ~ProcessLocale() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return mOk; }

private:
    bool mOk;
};

// Every text form the shared routines give, for one set of values.
struct Texts {
    std::string format;
    std::string exact;
    std::string typed;
    std::string precise;
    std::string matrix;
};

Texts textsOf(const std::string& folder)
{
    Texts t;
    t.format = str::format("%f %g %.3e %s", 0.25, 12.5, 1234.5, "x");
    char exact[64];
    formatDoubleExact(exact, sizeof exact, 0.1 + 0.2);
    t.exact = exact;
    const double doubles[] = {0.25, -12.5, 1e-7};
    char typed[256];
    getStringFromData(DT_DOUBLE, doubles, 3, typed, sizeof typed, false);
    t.typed = typed;
    getStringFromData(DT_DOUBLE, doubles, 3, typed, sizeof typed, true);
    t.precise = typed;
    const std::string path = folder + "/matrix.txt";
    const double matrix[] = {0.5, 1.25, -3.75, 1000.125};
    EXPECT_EQ(writeAsciiMatrix(path.c_str(), DT_DOUBLE, matrix, 4, 2, false), 0);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    t.matrix = all.str();
    return t;
}

std::string tempFolder(const char* name)
{
    std::string pattern = ::testing::TempDir() + "cnumbers_" + name + "_XXXXXX";
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

} // namespace

TEST(CNumbers, TextsUnderAGermanLocaleAreThoseOfTheCLocale)
{
    const std::string folder = tempFolder("texts");
    const Texts plain = textsOf(folder);
    EXPECT_EQ(plain.format, "0.250000 12.5 1.234e+03 x");
    EXPECT_EQ(plain.precise, "0.250000 -12.5 1e-07 ");
    EXPECT_EQ(plain.matrix, "0.500000 1.250000\n-3.750000 1000.125000\n");
    ProcessLocale german(kGerman);
    if (!german.ok())
        GTEST_SKIP() << "the locale " << kGerman << " is not installed (scripts/deps.sh generates it)";
    char own[32];
    std::snprintf(own, sizeof own, "%.2f", 0.25);
    ASSERT_STREQ(own, "0,25") << "the German locale is in force for the process";
    const Texts got = textsOf(folder);
    EXPECT_EQ(got.format, plain.format);
    EXPECT_EQ(got.exact, plain.exact);
    EXPECT_EQ(got.typed, plain.typed);
    EXPECT_EQ(got.precise, plain.precise);
    EXPECT_EQ(got.matrix, plain.matrix);
    // The caller's own formatting is still German afterwards.
    std::snprintf(own, sizeof own, "%.2f", 0.25);
    EXPECT_STREQ(own, "0,25");
}

TEST(CNumbers, ValuesReadBackInEitherLocale)
{
    const std::string folder = tempFolder("values");
    const std::string path = folder + "/matrix.txt";
    const double matrix[] = {0.5, 1.25, -3.75, 1000.125};
    struct Round {
        const char* write;
        const char* read;
    };
    for (const Round& r : {Round{"C", kGerman}, Round{kGerman, "C"}, Round{kGerman, kGerman}}) {
        SCOPED_TRACE(std::string(r.write) + " then " + r.read);
        {
            ProcessLocale at(r.write);
            if (!at.ok())
                GTEST_SKIP() << "the locale " << r.write << " is not installed (scripts/deps.sh generates it)";
            ASSERT_EQ(writeAsciiMatrix(path.c_str(), DT_DOUBLE, matrix, 4, 2, false), 0);
        }
        ProcessLocale at(r.read);
        ASSERT_TRUE(at.ok());
        double back[4] = {};
        ASSERT_EQ(readAsciiMatrix(path.c_str(), DT_DOUBLE, 4, back), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(back[i], matrix[i]) << i;
        uint32_t columns = 0, rows = 0;
        ASSERT_EQ(getAsciiMatrixDimensions(path.c_str(), &columns, &rows), 0);
        EXPECT_EQ(columns, 2u);
        EXPECT_EQ(rows, 2u);
        double values[3] = {};
        EXPECT_EQ(getDataFromString(DT_DOUBLE, values, 3, "0.25 -12.5 1e-7"), 0);
        EXPECT_DOUBLE_EQ(values[0], 0.25);
        EXPECT_DOUBLE_EQ(values[1], -12.5);
        EXPECT_DOUBLE_EQ(values[2], 1e-7);
        float single[2] = {};
        EXPECT_EQ(getDataFromString(DT_FLOAT, single, 2, "12.5 0.125"), 0);
        EXPECT_FLOAT_EQ(single[0], 12.5f);
        EXPECT_FLOAT_EQ(single[1], 0.125f);
        EXPECT_DOUBLE_EQ(str::toNumDef<double>("0.25", -1), 0.25);
        char* end = nullptr;
        EXPECT_DOUBLE_EQ(cnum::toDouble("2.5,1", &end), 2.5);
        EXPECT_STREQ(end, ",1");
    }
}

TEST(CNumbers, AScopeTouchesOnlyItsOwnThreadAndGivesItsLocaleBack)
{
    ProcessLocale german(kGerman);
    if (!german.ok())
        GTEST_SKIP() << "the locale " << kGerman << " is not installed (scripts/deps.sh generates it)";
    // Only the numbers change: the system's messages keep the user's language in the scope,
    // on a thread that follows the process's locale and on one with a locale of its own.
    const std::string message = std::strerror(ENOENT);
    char text[32];
    {
        const cnum::Scope numbers;
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        EXPECT_STREQ(text, "1.5");
        EXPECT_EQ(std::strerror(ENOENT), message);
    }
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1,5");
    const locale_t mine = newlocale(LC_ALL_MASK, kGerman, static_cast<locale_t>(nullptr));
    ASSERT_NE(mine, static_cast<locale_t>(nullptr));
    const locale_t before = uselocale(mine);
    {
        const cnum::Scope outer;
        {
            const cnum::Scope inner;
            std::snprintf(text, sizeof text, "%.1f", 1.5);
            EXPECT_STREQ(text, "1.5");
            EXPECT_EQ(std::strerror(ENOENT), message);
        }
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        EXPECT_STREQ(text, "1.5");
        // Another thread keeps the process's German locale meanwhile.
        std::string other;
        std::thread([&] {
            char t[32];
            std::snprintf(t, sizeof t, "%.1f", 1.5);
            other = t;
        }).join();
        EXPECT_EQ(other, "1,5");
    }
    EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), mine);
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1,5");
    uselocale(before);
    freelocale(mine);
}
