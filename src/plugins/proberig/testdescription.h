// The built-in description of the device tests: per device family the tests it offers, and
// per test the widgets of its settings and results ("parent", "type", "label", "min", "max",
// "default", "tip"). The windows ask for the fixed-settings form, in which every setting is a
// read-only label holding its default as text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The description parsed; variant 0 gives the fixed-settings form (findAndAdjustSettings),
// any other value the description as stored.
nlohmann::json jsonConfig(int variant);
// The built-in text, unparsed.
std::string jsonConfigAsString();
// Turns every "settings" object found at any depth (also inside arrays) into fixed settings,
// in place; a "settings" value that is not an object is searched like any other.
void findAndAdjustSettings(nlohmann::json& document);
// Each entry becomes a "QLabel" whose numeric "default" is its display text (10 gives "10");
// a "default" that is neither number nor text fails with the JSON library's type error.
void adjustSettingsForCustomer(nlohmann::json& settings);
void adjustConfigForCustomer(nlohmann::json& document);
