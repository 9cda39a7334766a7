/*
 * Implements the logging part of the flat interface on top of the Poco logger. Each target
 * function builds a channel (console, file, syslog or callback), wraps it in a pattern formatter
 * and a guard that swallows exceptions, opens it, and sets it on the root logger and every
 * existing logger. Messages from the flat functions all go to the logger "tessel.brisk". The
 * callback lives in an atomic that the callback channel reads on each message. Every exported
 * function catches all exceptions so none reaches a C caller.
 */
#include "brisk/tessel_brisk.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/Format.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SyslogChannel.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%i %q [%s] %t";

std::mutex g_formatMutex;
// Shared by all callers of tessel_logger_ex under g_formatMutex; vsnprintf cuts longer text to
// 1023 characters.
char g_formatBuffer[1024];
// Atomic because logging threads read it while tessel_logger_set_callback may replace it.
std::atomic<tessel_logger_callback> g_callback{nullptr};

Poco::Message::Priority priorityOf(uint8_t level)
{
    // The header's levels 1 fatal .. 8 trace equal Poco's priority values, so clamping is the
    // whole mapping: 0 becomes 1 (fatal), 12 becomes 8 (trace).
    if (level < 1) level = 1;
    if (level > 8) level = 8;
    return static_cast<Poco::Message::Priority>(level);
}

// Keeps a failing target (a full disk, a callback that throws) from reaching the code that
// logged: library threads and the flat interface log everywhere.
class GuardChannel : public Poco::Channel {
public:
    explicit GuardChannel(Poco::AutoPtr<Poco::Channel> inner) : inner_(std::move(inner)) {}
    void open() override { inner_->open(); }
    void close() override
    {
        try {
            inner_->close();
        } catch (...) {
        }
    }
    void log(const Poco::Message& msg) override
    {
        try {
            inner_->log(msg);
        } catch (...) {
        }
    }

private:
    Poco::AutoPtr<Poco::Channel> inner_;
};

// Hands each formatted line to the callback set by tessel_logger_set_callback.
class CallbackChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        // A null callback makes this channel drop every line, which is how a null callback goes
        // silent without reinstalling a target.
        auto cb = g_callback.load();
        if (cb) cb(static_cast<uint8_t>(msg.getPriority()), msg.getText().c_str());
    }
};

// Formats with `pattern` in local time, opens the target (so a file that cannot be created
// fails here, not at the first message) and installs it on the root logger and on every
// existing logger.
void install(Poco::AutoPtr<Poco::Channel> target, const char* pattern = kPattern)
{
    Poco::AutoPtr<Poco::PatternFormatter> fmt(new Poco::PatternFormatter(pattern));
    fmt->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(fmt, target));
    Poco::AutoPtr<Poco::Channel> channel(new GuardChannel(formatting));
    channel->open();
    Poco::Logger::root().setChannel(channel);
    std::vector<std::string> names;
    Poco::Logger::names(names);
    // Existing loggers hold their own channel, so each must be reset; a logger created later takes
    // its parent's.
    for (const auto& n : names) Poco::Logger::get(n).setChannel(channel);
}

void installFile(const std::string& path)
{
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    install(file);
}
}  // namespace

extern "C" {

void tessel_logger_set_level(uint8_t level)
{
    try {
        Poco::Logger::root().setLevel(static_cast<int>(priorityOf(level)));
    } catch (...) {
    }
}

void tessel_logger_console(void)
{
    try {
        install(Poco::AutoPtr<Poco::Channel>(new Poco::ConsoleChannel));
        // The start line is written only if the root level lets information through, i.e. level 6
        // or higher.
        if (Poco::Logger::root().getLevel() >= Poco::Message::PRIO_INFORMATION) {
            Poco::Logger::get("tessel.brisk").information("Console Logger Started");
        }
    } catch (...) {
    }
}

void tessel_logger_file(void)
{
    try {
        // The name carries the process id, for example process 4321 writes logfile_4321.txt.
        installFile(Poco::format("logfile_%d.txt", static_cast<int>(::getpid())));
    } catch (...) {
    }
}

void tessel_logger_file_ex(const char* path)
{
    try {
        // A null or empty path changes nothing; the previous target stays.
        if (!path || !*path) return;
        installFile(path);
    } catch (...) {
    }
}

void tessel_logger_syslog(void)
{
    try {
        // Syslog stamps time and level itself; the line keeps the logger name.
        Poco::AutoPtr<Poco::SyslogChannel> syslog(new Poco::SyslogChannel(program_invocation_short_name));
        // The shorter pattern replaces kPattern for this target only.
        install(syslog, "[%s] %t");
    } catch (...) {
    }
}

void tessel_logger_set_callback(tessel_logger_callback cb)
{
    try {
        // Stored before the channel is installed so the first line after install already reaches
        // the new callback.
        g_callback.store(cb);
        if (cb) install(Poco::AutoPtr<Poco::Channel>(new CallbackChannel));
    } catch (...) {
    }
}

void tessel_logger(uint8_t level, const char* text)
{
    try {
        if (!text) return;
        auto& log = Poco::Logger::get("tessel.brisk");
        log.log(Poco::Message(log.name(), text, priorityOf(level)));
    } catch (...) {
    }
}

void tessel_logger_ex(uint8_t level, const char* format, ...)
{
    try {
        if (!format) return;
        std::string text;
        {
            std::lock_guard<std::mutex> g(g_formatMutex);
            va_list args;
            va_start(args, format);
            std::vsnprintf(g_formatBuffer, sizeof(g_formatBuffer), format, args);
            va_end(args);
            // The text is copied out before the lock is released, so the shared buffer can be
            // reused while this line is logged outside the lock.
            text = g_formatBuffer;
        }
        tessel_logger(level, text.c_str());
    } catch (...) {
    }
}

void tessel_logger_dump(uint8_t level, const char* text, const uint8_t* data, uint32_t length)
{
    try {
        // A null text logs as empty and null data dumps zero bytes whatever the length says.
        Poco::Logger::get("tessel.brisk").dump(text ? text : "", data, data ? length : 0, priorityOf(level));
    } catch (...) {
    }
}

}  // extern "C"
