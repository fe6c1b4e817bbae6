#pragma once

#include <cstdint>

namespace varnelcrypt {

// A bar on standard error for long work; silent unless standard error is a terminal and the
// work is large enough for the wait to be noticed.
class progress_bar {
public:
    progress_bar(const char* label, std::uint64_t total);
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    bool active() const { return active_; }
    void update(std::uint64_t done);
    // The full bar and the end of its line; otherwise the line is ended where it stands, so
    // that a message that follows starts on a line of its own.
    void finish(bool completed);

    static constexpr std::uint64_t threshold = 4u << 20;

private:
    const char* label_;
    std::uint64_t total_;
    bool active_;
    int shown_ = -1;
};

} // namespace varnelcrypt
