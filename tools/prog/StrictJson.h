// A strict JSON reader for configuration files: exactly RFC 8259 (no comments, no trailing
// commas, one value), and no key twice in an object. Every value keeps its line and column,
// so a configuration error can point at the entry.
#pragma once

#include <string>
#include <vector>

namespace vardo::prog {

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool bBool = false;
    // Numbers: bWhole when written without fraction or exponent and within nWhole's range.
    bool bWhole = false;
    long long nWhole = 0;
    std::string sText;  // a string's value, a number's text
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // in file order
    int nLine = 1;
    int nColumn = 1;

    // The member named sKey of an object, or null.
    const JsonValue* Find(const std::string& sKey) const;
};

struct JsonMember {
    std::string sKey;
    JsonValue value;
};

// Parses the whole text; false with "line L, column C: ..." in *psError.
bool Json_Parse(const std::string& sText, JsonValue* pRoot, std::string* psError);

}  // namespace vardo::prog
