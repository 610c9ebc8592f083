// The number fields' rule: a finite number within the field's range, else a text that names the
// field, what was typed and the range.
#include "qtutils.h"

#include <gtest/gtest.h>

#include <cmath>

// The name "Period" is passed in for each row and opens each refusal text. Those texts are
// compared whole, so a change in wording or in the way a bound is printed (1e6 as 1000000) fails
// here.
TEST(FiniteNumberInRange, AcceptsFiniteNumbersInRangeAndNamesTheRestWithTheRange)
{
    struct Case {
        const char* text;
        double min, max;
        bool ok;
        double value;
        const char* error;
    };
    // An infinite bound means no limit on that side and selects the wording: 0.1 to inf gives "of
    // at least 0.1", -inf to 10 gives "of at most 10", and both infinite gives "a finite number".
    const double inf = INFINITY;
    const Case cases[] = {
        {"0.5", 0, 1, true, 0.5, ""},
        {" 1 ", 0, 1, true, 1, ""},
        {"0", 0, 1, true, 0, ""},
        {"1e2", 0, 1000, true, 100, ""},
        {"-3", -inf, inf, true, -3, ""},
        {"nan", 0, 1, false, 0, "Period: \"nan\" is not a number from 0 to 1"},
        {"-inf", -inf, inf, false, 0, "Period: \"-inf\" is not a finite number"},
        {"1e308", 0, 1e6, false, 0, "Period: \"1e308\" is not a number from 0 to 1000000"},
        {"1e999", -inf, inf, false, 0, "Period: \"1e999\" is not a finite number"},
        {"1.5", 0, 1, false, 0, "Period: \"1.5\" is not a number from 0 to 1"},
        {"abc", 0.1, inf, false, 0, "Period: \"abc\" is not a number of at least 0.1"},
        {"", -inf, 10, false, 0, "Period: \"\" is not a number of at most 10"},
        {"1,5", 0, 10, true, 1.5, ""}, // a decimal comma
        {"1,234.5", 0, 1e4, false, 0, "Period: \"1,234.5\" is not a number from 0 to 10000"},
        {"1.234,5", 0, 1e4, false, 0, "Period: \"1.234,5\" is not a number from 0 to 10000"},
    };
    for (const Case& c : cases) {
        // No accepted row has the value -7, so finding it afterwards proves that a refusal wrote
        // nothing.
        double value = -7;
        QString error;
        EXPECT_EQ(finiteNumberInRange(QString::fromUtf8(c.text), "Period", c.min, c.max, &value, &error), c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
            EXPECT_TRUE(error.isEmpty()) << c.text;
        } else {
            EXPECT_EQ(value, -7) << c.text;  // untouched on a refusal
            EXPECT_EQ(error.toStdString(), c.error);
        }
    }
    // Both output pointers may be null when only the verdict is wanted; this is shown here for an
    // accepted number.
    EXPECT_TRUE(finiteNumberInRange("2", "x", 0, 5, nullptr, nullptr));
}
