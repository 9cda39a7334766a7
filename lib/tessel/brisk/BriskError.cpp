/*
 * Keeps, for the whole process, the latest text recorded per error code and one error callback;
 * record stores the text, logs it with the caller's file and line, then calls the callback outside
 * the lock, so the callback may read text() without deadlock. An unrecorded code yields an empty
 * text.
 */
#include "brisk/BriskError.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

namespace tessel::brisk {

BriskError& BriskError::instance()
{
    static BriskError e;
    return e;
}

void BriskError::record(error_t code, const std::string& text, const char* file, int line)
{
    tessel_error_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> g(mutex_);
        texts_[code] = text;
        cb = callback_;
        user = user_;
    }
    Poco::Logger::get("tessel.brisk.error").error(text, file, line);
    if (cb) cb(code, user);
}

std::string BriskError::text(error_t code) const
{
    std::lock_guard<std::mutex> g(mutex_);
    auto it = texts_.find(code);
    return it == texts_.end() ? std::string() : it->second;
}

void BriskError::setCallback(tessel_error_callback cb, void* user)
{
    std::lock_guard<std::mutex> g(mutex_);
    callback_ = cb;
    user_ = cb ? user : nullptr;
}

}  // namespace tessel::brisk
