#include "testkit/guarded.h"

#include <cstring>

#include "VarnelEncrypt.h"

namespace varnel_testkit {

guarded::guarded(std::size_t size) : storage_(new unsigned char[size]), size_(size)
{
    std::memset(storage_.get(), canary, size);
}

bool guarded::untouched_from(std::size_t from) const
{
    for (std::size_t i = from; i < size_; ++i) {
        if (storage_[i] != canary) {
            return false;
        }
    }
    return true;
}

std::string caller_message::text() const
{
    if (untouched()) {
        return "(untouched)";
    }
    const auto* start = storage_.bytes_at(0);
    const auto* end = static_cast<const unsigned char*>(std::memchr(start, 0, VARNEL_MESSAGE_SIZE));
    if (end == nullptr) {
        return "(fault: no terminator in the " + std::to_string(VARNEL_MESSAGE_SIZE) +
               "-byte message buffer)";
    }
    const auto length = static_cast<std::size_t>(end - start);
    const std::string message(reinterpret_cast<const char*>(start), length);
    if (!storage_.untouched_from(length + 1)) {
        return "(fault: bytes written behind the message \"" + message + "\")";
    }
    return message;
}

} // namespace varnel_testkit
