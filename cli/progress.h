#pragma once

#include <cstdint>

namespace varnelcrypt {

// How long work shows its progress on standard error.
enum class progress_style {
    none,
    bar,    // a bar redrawn in place, on a terminal
    filter, // LinuxCNC's filter protocol: "FILTER_PROGRESS=N" lines, N from 0 to 100
};

struct progress_wishes {
    bool quiet = false;              // --quiet
    bool asked = false;              // --progress
    bool to_standard_output = false; // a bar would draw over a pager reading the output
};

// The filter protocol when AXIS_PROGRESS_BAR is set (LinuxCNC sets it for its filters), else a
// bar when standard error is a terminal and the work is long enough to notice.
progress_style choose_progress(const progress_wishes& wishes, std::uint64_t total);

class progress {
public:
    progress(progress_style style, const char* label, std::uint64_t total);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    bool active() const { return style_ != progress_style::none; }
    void update(std::uint64_t done);
    // The full bar (or 100) and the end of its line; otherwise the bar's line is ended where it
    // stands, so that a message that follows starts on a line of its own.
    void finish(bool completed);

    static constexpr std::uint64_t bar_threshold = 4u << 20;

private:
    progress_style style_;
    const char* label_;
    std::uint64_t total_;
    int shown_ = -1;
};

} // namespace varnelcrypt
