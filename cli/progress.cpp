#include "progress.h"

#include <cstdio>

#include "platform.h"

namespace varnelcrypt {

progress_style choose_progress(const progress_wishes& wishes, std::uint64_t total)
{
    if (wishes.quiet) {
        return progress_style::none;
    }
    const auto filter = platform::environment("AXIS_PROGRESS_BAR");
    if (filter && !filter->empty()) {
        return progress_style::filter;
    }
    if (total >= progress::bar_threshold && platform::is_terminal(platform::stream::error) &&
        (!wishes.to_standard_output || wishes.asked)) {
        return progress_style::bar;
    }
    return progress_style::none;
}

progress::progress(progress_style style, const char* label, std::uint64_t total)
    : style_(style), label_(label), total_(total)
{
    update(0);
}

progress::~progress()
{
    finish(false);
}

void progress::update(std::uint64_t done)
{
    if (style_ == progress_style::none) {
        return;
    }
    if (done > total_) {
        done = total_;
    }
    const int percent = total_ == 0 ? 0 : static_cast<int>(done * 100 / total_);
    if (percent == shown_) {
        return;
    }
    shown_ = percent;
    if (style_ == progress_style::filter) {
        // The GUIs match ^FILTER_PROGRESS=(\d*)$ line by line: LF alone, always a number.
        std::fprintf(stderr, "FILTER_PROGRESS=%d\n", percent);
        std::fflush(stderr);
        return;
    }
    constexpr int width = 30;
    char bar[width + 1];
    const int filled = percent * width / 100;
    for (int i = 0; i < width; ++i) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[width] = '\0';
    const double mib = 1024.0 * 1024.0;
    std::fprintf(stderr, "\r%s [%s] %3d%% %.1f of %.1f MiB", label_, bar, percent,
                 static_cast<double>(done) / mib, static_cast<double>(total_) / mib);
    std::fflush(stderr);
}

void progress::finish(bool completed)
{
    if (style_ == progress_style::none) {
        return;
    }
    if (completed) {
        if (total_ == 0 && style_ == progress_style::filter) {
            shown_ = -1;
            total_ = 1;
        }
        update(total_);
    }
    if (style_ == progress_style::bar) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    style_ = progress_style::none;
}

} // namespace varnelcrypt
