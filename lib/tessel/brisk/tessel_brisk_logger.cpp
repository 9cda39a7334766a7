#include "brisk/tessel_brisk.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_formatMutex;
char g_formatBuffer[1024];

Poco::Message::Priority priorityOf(uint8_t level)
{
    if (level < 1) level = 1;
    if (level > 8) level = 8;
    return static_cast<Poco::Message::Priority>(level);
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
        Poco::AutoPtr<Poco::PatternFormatter> fmt(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %q [%s] %t"));
        fmt->setProperty("times", "local");
        Poco::AutoPtr<Poco::Channel> console(new Poco::ConsoleChannel);
        Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(fmt, console));
        Poco::Logger::root().setChannel(channel);
        std::vector<std::string> names;
        Poco::Logger::names(names);
        for (const auto& n : names) Poco::Logger::get(n).setChannel(channel);
        if (Poco::Logger::root().getLevel() >= Poco::Message::PRIO_INFORMATION) {
            Poco::Logger::get("tessel.brisk").information("Console Logger Started");
        }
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
            text = g_formatBuffer;
        }
        tessel_logger(level, text.c_str());
    } catch (...) {
    }
}

}  // extern "C"
