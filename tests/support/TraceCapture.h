#pragma once

#include "PfiTrace.h"

#include <cstdio>
#include <mutex>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// Collects everything the trace writes to stderr and stdout while it is alive. Repeated lines
// are not held back unless bLimitRepeats is set: tests assert each step's exact lines on a
// clock that often stands still.
class TraceCapture {
public:
    explicit TraceCapture(bool bLimitRepeats = false)
    {
        PfiTrace_SetWriterForTest(&TraceCapture::Write);
        PfiTrace_SetRepeatLimitForTest(bLimitRepeats);
        Text().clear();
    }
    ~TraceCapture()
    {
        PfiTrace_SetWriterForTest(nullptr);
        PfiTrace_SetRepeatLimitForTest(true);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What has been written so far, left in place.
    static std::string Peek()
    {
        std::lock_guard lock(Mutex());
        return Text();
    }
    std::string Take()
    {
        std::lock_guard lock(Mutex());
        std::string s;
        s.swap(Text());
        return s;
    }

private:
    static std::string& Text() { static std::string s; return s; }
    static std::mutex& Mutex() { static std::mutex m; return m; }
    static void Write(FILE*, const char* pText, std::size_t nLength)
    {
        std::lock_guard lock(Mutex());
        Text().append(pText, nLength);
    }
};

// Runs the framework's option parsing on a made-up command line.
class CommandLine {
public:
    explicit CommandLine(std::initializer_list<const char*> words)
        : CommandLine(std::vector<const char*>(words.begin(), words.end())) {}
    explicit CommandLine(const std::vector<const char*>& words);
    char** Argv() { return m_argv.data(); }
    int Argc() const { return static_cast<int>(m_argv.size()) - 1; }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

inline CommandLine::CommandLine(const std::vector<const char*>& words) : m_words(words.begin(), words.end())
{
    for (auto& w : m_words) {
        m_argv.push_back(w.data());
    }
    m_argv.push_back(nullptr);
}
