/*
 * Thin wrappers over json-parser: Parse returns null on failure after tracing the parser's
 * message, or a fixed text when it gives none; Free accepts null.
 */
#include "PfiJson.h"

#include "FwkTrace.h"

json_value* PfiJson_Parse(const char* pText, std::size_t nLength)
{
    json_settings sSettings{};
    char sError[json_error_max];
    sError[0] = '\0';
    json_value* pValue = json_parse_ex(&sSettings, pText, nLength, sError);
    if (pValue == nullptr) {
        FwkTrace_Printf(stderr, "PfiJson: %s\n", sError[0] != '\0' ? sError : "parse error");
    }
    return pValue;
}

void PfiJson_Free(json_value* pValue)
{
    if (pValue != nullptr) {
        json_value_free(pValue);
    }
}
