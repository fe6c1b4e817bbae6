#include "progress.h"

#include <cstdio>

#include "platform.h"

namespace varnelcrypt {

progress_bar::progress_bar(const char* label, std::uint64_t total)
    : label_(label), total_(total),
      active_(total >= threshold && platform::is_terminal(platform::stream::error))
{
    update(0);
}

progress_bar::~progress_bar()
{
    finish(false);
}

void progress_bar::update(std::uint64_t done)
{
    if (!active_) {
        return;
    }
    if (done > total_) {
        done = total_;
    }
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == shown_) {
        return;
    }
    shown_ = percent;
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

void progress_bar::finish(bool completed)
{
    if (!active_) {
        return;
    }
    if (completed) {
        update(total_);
    }
    std::fputs("\n", stderr);
    active_ = false;
}

} // namespace varnelcrypt
