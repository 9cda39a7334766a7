// The process-wide error store of the flat interface: the last text of each error code and
// the error callback.
#pragma once

#include "brisk/tessel_brisk.h"

#include <map>
#include <mutex>
#include <string>

namespace tessel::brisk {

class BriskError {
public:
    static BriskError& instance();
    // Stores the text, logs it on "tessel.brisk.error" and calls the error callback.
    void record(error_t code, const std::string& text, const char* file, int line);
    std::string text(error_t code) const;
    void setCallback(tessel_error_callback cb, void* user);

private:
    mutable std::mutex mutex_;
    std::map<error_t, std::string> texts_;
    tessel_error_callback callback_ = nullptr;
    void* user_ = nullptr;
};

// Runs f and maps every failure to its code (recorded); returns 0 or that code.
template <typename F>
error_t guarded(F&& f, const char* file, int line);

}  // namespace tessel::brisk

#include "utility/Exception.h"

namespace tessel::brisk {

template <typename F>
error_t guarded(F&& f, const char* file, int line)
{
    error_t c = 0;
    std::string text;
    try {
        f();
        return 0;
    } catch (const access::AccessPortException& e) {
        c = e.code();
        text = e.displayText();
    } catch (const Poco::RangeException& e) {
        c = access::code::Range;
        text = e.displayText();
    } catch (const Poco::DataFormatException& e) {
        c = access::code::DataFormat;
        text = e.displayText();
    } catch (const Poco::TimeoutException& e) {
        c = access::code::Timeout;
        text = e.displayText();
    } catch (const Poco::Exception& e) {
        c = access::code::Library;
        text = e.displayText();
    } catch (const std::exception& e) {
        c = access::code::Standard;
        text = e.what();
    } catch (...) {
        c = access::code::Standard;
        text = "Unknown Exception";
    }
    try {
        BriskError::instance().record(c, text, file, line);
    } catch (...) {
    }
    return c;
}

}  // namespace tessel::brisk

#define TESSEL_GUARD(body) ::tessel::brisk::guarded([&]() body, __FILE__, __LINE__)
