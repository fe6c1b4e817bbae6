#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelcrypt {

// How long work shows its progress on standard error.
enum class progress_style {
    none,
    bar,    // one line redrawn in place, on a terminal: the file, a bar, the rate, the time left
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

// What came of one file of many.
enum class outcome { done, skipped, failed };

// The work on many files: one progress line for them all, on a terminal whatever their size,
// which says which file of how many is at work; and at the end one line that counts what came
// of them. Its bytes are the sum of the files' work, as their progress counts it.
class batch {
public:
    batch(const char* label, const progress_wishes& wishes, std::size_t files, std::uint64_t bytes);
    // One file's line alone, in style.
    batch(const char* label, progress_style style, std::uint64_t bytes);
    ~batch();
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;

    // The next file begins; bytes is its share of the batch's bytes.
    void begin(std::uint64_t bytes);
    void count(outcome what);
    bool failed_any() const { return failed_ > 0; }
    // Ends the progress line and, where it was shown, says "3 files: 2 done, 1 skipped, 0 failed".
    void finish();
    // Ends the progress line where it stands, so that what follows on the terminal starts a
    // line of its own; the next file draws it anew.
    void end_line();

private:
    friend class progress;
    // part: of the file at work, 0 to 1.
    void draw(const std::string& name, double part, bool now);

    progress_style style_;
    const char* label_;
    bool many_;
    std::size_t files_;
    std::size_t at_ = 0;
    std::uint64_t total_;
    std::uint64_t before_ = 0; // the work of the files before this one
    std::uint64_t current_ = 0;
    std::size_t done_ = 0, skipped_ = 0, failed_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0; // the columns of the line on the terminal; 0: none there
    int shown_ = -1;
    std::chrono::steady_clock::time_point last_draw_;
    bool finished_ = false;
};

class progress {
public:
    // name: the file at work, as messages show it. Within many, the batch draws the line.
    progress(progress_style style, const char* label, std::uint64_t total,
             const std::string& name = std::string(), batch* many = nullptr);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    bool active() const { return style_ != progress_style::none; }
    void update(std::uint64_t done);
    // The full bar (or 100) and the end of its line; otherwise the bar's line is ended where it
    // stands, so that a message that follows starts on a line of its own. Within many, a file
    // done leaves the line to the next.
    void finish(bool completed);

    static constexpr std::uint64_t bar_threshold = 4u << 20;

private:
    double part(std::uint64_t done) const;

    progress_style style_;
    std::uint64_t total_;
    std::string name_;
    batch* many_;
    batch alone_; // the line of a single file
};

} // namespace varnelcrypt
