// The built-in test description as stored and in its fixed-settings form, and the
// adjustment of "settings" objects at any depth.
#include <gtest/gtest.h>

#include "testdescription.h"

using nlohmann::json;

// Compares the two forms of the built-in description, then feeds small hand-written documents to
// the functions that turn the stored form into the fixed one. In the fixed form a setting becomes
// a QLabel whose default is text, and its other keys stay as they were. The tests share no state
// and need no device or core.
TEST(ProberigDescription, StoredAndFixedSettingsForms)
{
    const json stored = jsonConfig(1);
    EXPECT_EQ(stored, json::parse(jsonConfigAsString()));
    ASSERT_EQ(stored["tpx3"]["tests"].size(), 1u);
    const json& test = stored["tpx3"]["tests"][0];
    EXPECT_EQ(test["name"], "DIGTEST");
    EXPECT_EQ(test["settings"]["maxCountBadPixels"], json::parse(R"({"parent": "wgDigTestSetGen", "type": "QSpinBox",
              "label": "Max count of bad pixels", "min": 0, "max": 65536, "default": 10,
              "tip": "maximal count of bad pixels"})"));
    EXPECT_EQ(test["results"], json::parse(R"({
              "countBadPixels": {"parent": "wgDigTestResGen", "type": "QLabel", "label": "Bad pixels", "default": "-"},
              "countGoodPixels": {"parent": "wgDigTestResGen", "type": "QLabel", "label": "Good pixels", "default": "-"}})"));

    const json fixed = jsonConfig(0);
    const json& setting = fixed["tpx3"]["tests"][0]["settings"]["maxCountBadPixels"];
    EXPECT_EQ(setting["type"], "QLabel");
    // The number 10 has become the text "10", while min and max below remain numbers.
    EXPECT_EQ(setting["default"], "10");
    EXPECT_EQ(setting["min"], 0);
    EXPECT_EQ(setting["max"], 65536);
    EXPECT_EQ(setting["tip"], "maximal count of bad pixels");
    // Only "settings" objects are rewritten, so the results match the stored form.
    EXPECT_EQ(fixed["tpx3"]["tests"][0]["results"], test["results"]);
}

TEST(ProberigDescription, SettingsAtAnyDepthAreAdjusted)
{
    // Covers "settings" inside arrays, objects and nested arrays. Where "settings" is itself an
    // array, it is only searched: its element with an inner "settings" object changes, and "w"
    // keeps its number. "z" has no type and gains one.
    json document = json::parse(R"({
        "a": [{"settings": {"x": {"type": "QSpinBox", "default": 0.5, "min": 1}}}],
        "b": {"c": {"settings": {"y": {"type": "QSpinBox", "default": "text"}}}},
        "settings": [{"settings": {"z": {"default": 3}}}, {"w": {"default": 4}}],
        "other": {"x": {"type": "QSpinBox", "default": 1}},
        "deep": [[[{"settings": {"big": {"default": 3000000000}}}]]]
    })");
    findAndAdjustSettings(document);
    // Numbers become text with six significant digits at most, so 3000000000 turns into "3e+09"
    // and 0.5 into "0.5".
    EXPECT_EQ(document, json::parse(R"({
        "a": [{"settings": {"x": {"type": "QLabel", "default": "0.5", "min": 1}}}],
        "b": {"c": {"settings": {"y": {"type": "QLabel", "default": "text"}}}},
        "settings": [{"settings": {"z": {"type": "QLabel", "default": "3"}}}, {"w": {"default": 4}}],
        "other": {"x": {"type": "QSpinBox", "default": 1}},
        "deep": [[[{"settings": {"big": {"type": "QLabel", "default": "3e+09"}}}]]]
    })"));
    // A second pass changes nothing, because defaults that are already text are kept.
    json again = document;
    adjustConfigForCustomer(again);
    EXPECT_EQ(again, document);
}

TEST(ProberigDescription, DefaultsThatAreNeitherNumberNorTextFail)
{
    // The first text has no default at all, which fails in the same way as a boolean or an array.
    for (const char* text : {R"({"x": {"type": "QSpinBox"}})", R"({"x": {"default": true}})", R"({"x": {"default": [1]}})"}) {
        json settings = json::parse(text);
        EXPECT_THROW(adjustSettingsForCustomer(settings), json::type_error) << text;
    }
}
