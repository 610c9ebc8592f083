/*
 * Supplies the widget description of the device tests as a JSON document and can turn its settings
 * into read-only labels. The text is a constant compiled into the program, and jsonConfig parses
 * it anew on each call, so a caller may change its copy freely. For variant 0 the parsed document
 * goes through findAndAdjustSettings, which looks for "settings" objects and hands each to
 * adjustSettingsForCustomer to be rewritten in place.
 */
#include "testdescription.h"

#include <utility>
#include <vector>

#include "testparams.h"

namespace {

const char* const kDescription = R"({
    "tpx3": {
        "tests": [
            {
                "name": "DIGTEST",
                "settings": {
                    "maxCountBadPixels": {
                        "parent": "wgDigTestSetGen",
                        "type": "QSpinBox",
                        "label": "Max count of bad pixels",
                        "min": 0,
                        "max": 65536,
                        "default": 10,
                        "tip": "maximal count of bad pixels"
                    }
                },
                "results": {
                    "countBadPixels": {
                        "parent": "wgDigTestResGen",
                        "type": "QLabel",
                        "label": "Bad pixels",
                        "default": "-"
                    },
                    "countGoodPixels": {
                        "parent": "wgDigTestResGen",
                        "type": "QLabel",
                        "label": "Good pixels",
                        "default": "-"
                    }
                }
            }
        ]
    }
})";

} // namespace

nlohmann::json jsonConfig(int variant)
{
    // Parsed strictly: exceptions are on and comments in the text are not accepted, so a slip in
    // kDescription raises a parse error on the first call.
    nlohmann::json document = nlohmann::json::parse(kDescription, nullptr, true, false);
    if (variant == 0)
        findAndAdjustSettings(document);
    return document;
}

std::string jsonConfigAsString() { return kDescription; }

void findAndAdjustSettings(nlohmann::json& document)
{
    // A worklist rather than recursion: a document of any depth is walked without using up
    // the stack.
    std::vector<nlohmann::json*> pending{&document};
    // The stored pointers stay valid because only "settings" objects are changed during the walk,
    // and those are never put on the list themselves.
    while (!pending.empty()) {
        nlohmann::json* value = pending.back();
        pending.pop_back();
        std::vector<nlohmann::json*> children;
        if (value->is_object()) {
            for (auto& element : value->items()) {
                // A matching object is rewritten but not searched further, so a "settings" key
                // nested inside it is treated as one more widget entry.
                if (element.key() == "settings" && element.value().is_object())
                    adjustSettingsForCustomer(element.value());
                else if (element.value().is_structured())
                    children.push_back(&element.value());
            }
        } else if (value->is_array()) {
            for (auto& element : *value)
                if (element.is_structured())
                    children.push_back(&element);
        }
        // Walked in document order: the first child on top.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

void adjustSettingsForCustomer(nlohmann::json& settings)
{
    for (auto& entry : settings.items()) {
        nlohmann::json& widget = entry.value();
        widget["type"] = "QLabel";
        // A missing "default" is inserted here as null and then fails below as a non-text. With
        // the built-in entry maxCountBadPixels, type "QSpinBox" becomes "QLabel" and the number 10
        // becomes the text "10", while "min" and "max" stay.
        nlohmann::json& initial = widget["default"];
        if (initial.is_string())
            continue;
        // Reading a text out of anything else raises the library's type error.
        initial = initial.is_number() ? nlohmann::json(dt::convertToString(initial.get<double>()))
                                      : nlohmann::json(initial.get<std::string>());
    }
}

void adjustConfigForCustomer(nlohmann::json& document) { findAndAdjustSettings(document); }
