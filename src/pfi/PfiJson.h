#pragma once

#include <json-parser/json.h>

#include <cstddef>

// The JSON reader of the image files (json-parser with its default settings: a comma after
// the last array element is accepted). Parse errors are traced as "PfiJson: <message>".
json_value* PfiJson_Parse(const char* pText, std::size_t nLength);
void PfiJson_Free(json_value* pValue);
