/*
 * Parses a whole text into a JsonValue tree by recursive descent. Json_Parse resets the root and
 * hands the text to a Reader. The Reader's ParseDocument reads one value and then allows only
 * whitespace after it. ParseValue picks the object, array, string, word or number reader from the
 * first byte, and the container readers call back into ParseValue one level deeper, so nesting is
 * counted and capped. Every step forward goes through Advance, which keeps the line and column
 * that each value records and that Fail puts in front of the first error, where parsing stops and
 * leaves the partly filled tree as it is.
 */
#include "StrictJson.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vardo::prog {

namespace {

// Deep enough for any configuration, shallow enough for the stack.
constexpr int g_cnMaxDepth = 64;

// Holds only a reference to the text, so the string must outlive the Reader. Position, line and
// column are never reset, so each Reader parses one document.
class Reader {
public:
    explicit Reader(const std::string& sText) : m_sText(sText) {}

    bool ParseDocument(JsonValue* pRoot)
    {
        SkipSpace();
        if (AtEnd()) {
            return Fail("the file is empty; expected a JSON object");
        }
        if (!ParseValue(pRoot, 0)) {
            return false;
        }
        SkipSpace();
        return AtEnd() || Fail(Unexpected() + " after the end of the JSON value");
    }
    const std::string& Error() const { return m_sError; }

private:
    bool AtEnd() const { return m_nPos >= m_sText.size(); }
    // Returns '\0' past the end, so callers can compare against a wanted character without
    // checking AtEnd first.
    char Peek() const { return AtEnd() ? '\0' : m_sText[m_nPos]; }

    void Advance()
    {
        // Does not check for the end: callers advance only over a byte they have already seen with
        // Peek.
        const unsigned char c = static_cast<unsigned char>(m_sText[m_nPos++]);
        // Only '\n' starts a line, so "\r\n" counts as one line break and the '\r' just adds a
        // column.
        if (c == '\n') {
            ++m_nLine;
            m_nColumn = 1;
        } else if ((c & 0xC0) != 0x80) {
            // Columns count characters: UTF-8 continuation bytes add none.
            ++m_nColumn;
        }
    }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            Advance();
        }
    }

    bool Fail(const std::string& sWhat)
    {
        // Uses the current position, so callers that want the message to point elsewhere must set
        // m_nLine and m_nColumn before calling. A later Fail would overwrite the message, but
        // every caller returns at once.
        m_sError = "line " + std::to_string(m_nLine) + ", column " + std::to_string(m_nColumn) + ": " + sWhat;
        return false;
    }

    // What stands at the position, for messages.
    std::string Unexpected() const
    {
        if (AtEnd()) {
            return "unexpected end of file";
        }
        const unsigned char c = static_cast<unsigned char>(Peek());
        // Control bytes, DEL and each byte of a non-ASCII character are shown in hex; a tab gives
        // "unexpected byte 0x09".
        if (c < 0x20 || c >= 0x7F) {
            char sCode[8];
            std::snprintf(sCode, sizeof sCode, "0x%02X", c);
            return std::string("unexpected byte ") + sCode;
        }
        return std::string("unexpected '") + static_cast<char>(c) + "'";
    }

    bool Expect(char c, const char* sWhat)
    {
        SkipSpace();
        if (Peek() != c) {
            return Fail(Unexpected() + ", expected " + sWhat);
        }
        Advance();
        return true;
    }

    bool ParseValue(JsonValue* pValue, int nDepth)
    {
        SkipSpace();
        // The position is taken before anything else, so the value and any error about it point at
        // its first character.
        pValue->nLine = m_nLine;
        pValue->nColumn = m_nColumn;
        // The root is depth 0 and each array or object passes depth plus one to its children, so a
        // value inside 65 enclosing containers is refused.
        if (nDepth > g_cnMaxDepth) {
            return Fail("nested too deeply");
        }
        switch (Peek()) {
        case '{':
            return ParseObject(pValue, nDepth);
        case '[':
            return ParseArray(pValue, nDepth);
        case '"':
            pValue->kind = JsonValue::Kind::String;
            return ParseString(&pValue->sText);
        case 't':
            pValue->kind = JsonValue::Kind::Bool;
            pValue->bBool = true;
            return ParseWord("true");
        case 'f':
            pValue->kind = JsonValue::Kind::Bool;
            // For false, bBool keeps its default of false from the freshly made JsonValue.
            return ParseWord("false");
        case 'n':
            // Kind stays Null because the root is reset and each child is default-constructed
            // before it gets here.
            return ParseWord("null");
        default:
            // Only '-' or a digit can start a number, so "+1" and ".5" fail here.
            if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
                return ParseNumber(pValue);
            }
            return Fail(Unexpected() + ", expected a value");
        }
    }

    bool ParseWord(const char* sWord)
    {
        // Matches letter by letter and stops after the word, so "[truex]" passes this word and
        // then fails at 'x' with "expected ',' or ']'".
        for (const char* p = sWord; *p != '\0'; ++p) {
            if (Peek() != *p) {
                return Fail(Unexpected() + ", expected " + sWord);
            }
            Advance();
        }
        return true;
    }

    // Requires at least one digit, which rejects "-", "1." and "1e" at the byte after the sign,
    // point or exponent.
    bool Digits()
    {
        if (!(Peek() >= '0' && Peek() <= '9')) {
            return Fail(Unexpected() + ", expected a digit");
        }
        while (Peek() >= '0' && Peek() <= '9') {
            Advance();
        }
        return true;
    }

    bool ParseNumber(JsonValue* pValue)
    {
        pValue->kind = JsonValue::Kind::Number;
        const std::size_t nStart = m_nPos;
        if (Peek() == '-') {
            Advance();
        }
        if (Peek() == '0') {
            Advance();
            if (Peek() >= '0' && Peek() <= '9') {
                // Rewinds to the number's start so that "[012]" reports column 2, where the number
                // begins, not the digit after the zero.
                m_nLine = pValue->nLine;
                m_nColumn = pValue->nColumn;
                return Fail("a number must not start with 0");
            }
        } else if (!Digits()) {
            return false;
        }
        bool bWhole = true;
        if (Peek() == '.') {
            bWhole = false;
            Advance();
            if (!Digits()) {
                return false;
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            bWhole = false;
            Advance();
            if (Peek() == '+' || Peek() == '-') {
                Advance();
            }
            if (!Digits()) {
                return false;
            }
        }
        // Keeps the exact written text, sign, fraction and exponent included, for callers that
        // need more than nWhole.
        pValue->sText = m_sText.substr(nStart, m_nPos - nStart);
        // errno must be cleared first because strtoll only sets it on failure.
        errno = 0;
        // For "1.5" strtoll stops at the point and gives 1, so nWhole means something only when
        // bWhole is set. For "9223372036854775808" it clamps and sets ERANGE, which clears bWhole.
        pValue->nWhole = std::strtoll(pValue->sText.c_str(), nullptr, 10);
        pValue->bWhole = bWhole && errno == 0;
        return true;
    }

    // Reads exactly four hex digits in either case and builds the value most significant digit
    // first: "00e9" gives 0xE9.
    bool ParseHex4(unsigned* pn)
    {
        *pn = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Peek();
            const int nDigit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (nDigit < 0) {
                return Fail(Unexpected() + ", expected a hexadecimal digit");
            }
            *pn = *pn << 4 | static_cast<unsigned>(nDigit);
            Advance();
        }
        return true;
    }

    // Encodes in one to four bytes depending on the range. For example, 0xE9 becomes C3 A9: 0xC0 |
    // (0xE9 >> 6) and then 0x80 | (0xE9 & 0x3F).
    static void AppendUtf8(std::string* ps, unsigned n)
    {
        if (n < 0x80) {
            *ps += static_cast<char>(n);
        } else if (n < 0x800) {
            *ps += static_cast<char>(0xC0 | n >> 6);
            *ps += static_cast<char>(0x80 | (n & 0x3F));
        } else if (n < 0x10000) {
            *ps += static_cast<char>(0xE0 | n >> 12);
            *ps += static_cast<char>(0x80 | (n >> 6 & 0x3F));
            *ps += static_cast<char>(0x80 | (n & 0x3F));
        } else {
            *ps += static_cast<char>(0xF0 | n >> 18);
            *ps += static_cast<char>(0x80 | (n >> 12 & 0x3F));
            *ps += static_cast<char>(0x80 | (n >> 6 & 0x3F));
            *ps += static_cast<char>(0x80 | (n & 0x3F));
        }
    }

    bool ParseEscape(std::string* ps)
    {
        // The two tables run in parallel: the escape letter at index i stands for the character at
        // the same index in s_pTo.
        static const char s_pFrom[] = "\"\\/bfnrt";
        static const char s_pTo[] = "\"\\/\b\f\n\r\t";
        for (int i = 0; s_pFrom[i] != '\0'; ++i) {
            if (Peek() == s_pFrom[i]) {
                *ps += s_pTo[i];
                Advance();
                return true;
            }
        }
        if (Peek() != 'u') {
            return Fail(Unexpected() + " in an escape, expected one of \" \\ / b f n r t u");
        }
        Advance();
        unsigned n = 0;
        if (!ParseHex4(&n)) {
            return false;
        }
        if (n >= 0xD800 && n < 0xDC00) {
            unsigned nLow = 0;
            if (Peek() != '\\') {
                return Fail("a \\u escape of a high surrogate must be followed by its low surrogate");
            }
            Advance();
            if (Peek() != 'u') {
                return Fail("a \\u escape of a high surrogate must be followed by its low surrogate");
            }
            Advance();
            if (!ParseHex4(&nLow)) {
                return false;
            }
            if (nLow < 0xDC00 || nLow >= 0xE000) {
                return Fail("a \\u escape of a high surrogate must be followed by its low surrogate");
            }
            // Combines the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            n = 0x10000 + ((n - 0xD800) << 10) + (nLow - 0xDC00);
        } else if (n >= 0xDC00 && n < 0xE000) {
            return Fail("a low surrogate without its high surrogate");
        }
        AppendUtf8(ps, n);
        return true;
    }

    bool ParseString(std::string* ps)
    {
        // Callers reach here only on a '"', so Advance has a byte to pass.
        Advance();  // the opening quote
        ps->clear();
        for (;;) {
            if (AtEnd()) {
                return Fail("unexpected end of file in a string, expected '\"'");
            }
            const unsigned char c = static_cast<unsigned char>(Peek());
            if (c == '"') {
                Advance();
                return true;
            }
            // Raw bytes below 0x20 are refused. Bytes from 0x80 up are copied through as they
            // stand, one by one.
            if (c < 0x20) {
                return Fail(Unexpected() + " in a string (control characters must be escaped)");
            }
            if (c == '\\') {
                Advance();
                if (!ParseEscape(ps)) {
                    return false;
                }
                continue;
            }
            *ps += static_cast<char>(c);
            Advance();
        }
    }

    bool ParseArray(JsonValue* pValue, int nDepth)
    {
        pValue->kind = JsonValue::Kind::Array;
        Advance();
        SkipSpace();
        if (Peek() == ']') {
            Advance();
            return true;
        }
        for (;;) {
            // The element is appended first and then filled in place. On failure the partly parsed
            // element stays in items.
            pValue->items.emplace_back();
            if (!ParseValue(&pValue->items.back(), nDepth + 1)) {
                return false;
            }
            SkipSpace();
            if (Peek() == ']') {
                Advance();
                return true;
            }
            if (!Expect(',', "',' or ']'")) {
                return false;
            }
            SkipSpace();
            // Seen right after a comma, a closing bracket means a trailing comma. This check comes
            // before ParseValue, which would otherwise report a missing value.
            if (Peek() == ']') {
                return Fail("trailing comma before ']'");
            }
        }
    }

    bool ParseObject(JsonValue* pValue, int nDepth)
    {
        pValue->kind = JsonValue::Kind::Object;
        Advance();
        SkipSpace();
        if (Peek() == '}') {
            Advance();
            return true;
        }
        for (;;) {
            SkipSpace();
            if (Peek() != '"') {
                return Fail(Unexpected() + ", expected a key in double quotes");
            }
            // Saved before ParseString moves past the key, so a duplicate is reported at the key's
            // opening quote.
            const int nKeyLine = m_nLine;
            const int nKeyColumn = m_nColumn;
            std::string sKey;
            if (!ParseString(&sKey)) {
                return false;
            }
            if (pValue->Find(sKey) != nullptr) {
                m_nLine = nKeyLine;
                m_nColumn = nKeyColumn;
                return Fail("duplicate key \"" + sKey + "\"");
            }
            if (!Expect(':', "':'")) {
                return false;
            }
            // Appended with an empty value that ParseValue fills in place, as in ParseArray.
            pValue->members.push_back(JsonMember{sKey, JsonValue{}});
            if (!ParseValue(&pValue->members.back().value, nDepth + 1)) {
                return false;
            }
            SkipSpace();
            if (Peek() == '}') {
                Advance();
                return true;
            }
            if (!Expect(',', "',' or '}'")) {
                return false;
            }
            SkipSpace();
            if (Peek() == '}') {
                return Fail("trailing comma before '}'");
            }
        }
    }

    const std::string& m_sText;
    std::size_t m_nPos = 0;
    int m_nLine = 1;
    int m_nColumn = 1;
    std::string m_sError;
};

}  // namespace

// Linear scan that returns the first matching key. A non-object has no members, so the result is
// null.
const JsonValue* JsonValue::Find(const std::string& sKey) const
{
    for (const JsonMember& m : members) {
        if (m.sKey == sKey) {
            return &m.value;
        }
    }
    return nullptr;
}

bool Json_Parse(const std::string& sText, JsonValue* pRoot, std::string* psError)
{
    // The Reader refers to sText, which lives for the whole call.
    Reader reader(sText);
    *pRoot = JsonValue{};
    // *psError is written only on failure. On failure *pRoot keeps whatever was parsed before the
    // error.
    if (!reader.ParseDocument(pRoot)) {
        *psError = reader.Error();
        return false;
    }
    return true;
}

}  // namespace vardo::prog
