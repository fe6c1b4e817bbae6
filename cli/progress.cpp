#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "platform.h"
#include "report.h"

namespace varnelcrypt {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int bar_width = 20;
// Redrawn at most this often, but for a new percentage.
constexpr auto redraw_pause = std::chrono::milliseconds(200);
// Before this much has passed, a rate would say little.
constexpr auto rate_wait = std::chrono::milliseconds(500);

// bytes in units of 2^shift bytes, to one decimal.
std::string in_units(std::uint64_t bytes, int shift)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << shift));
    return text;
}

// "0:42", "1:02:03".
std::string duration(double seconds)
{
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
    return text;
}

// Columns a UTF-8 text takes, one a character.
std::size_t columns(const std::string& text)
{
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The end of name in at most room columns, "..." before it where it was cut: a file's own name
// is at the end of its path.
std::string cut_to(const std::string& name, std::size_t room)
{
    const std::size_t have = columns(name);
    if (have <= room) {
        return name;
    }
    std::size_t skip = have - room + 3;
    std::size_t at = 0;
    while (at < name.size() &&
           (skip > 0 || (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80)) {
        if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) {
            --skip;
        }
        ++at;
    }
    return "..." + name.substr(at);
}

} // namespace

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

batch::batch(const char* label, const progress_wishes& wishes, std::size_t files,
             std::uint64_t bytes)
    : style_(choose_progress(wishes, progress::bar_threshold)), label_(label), many_(true),
      files_(files), total_(bytes), start_(clock_type::now())
{
}

batch::batch(const char* label, progress_style style, std::uint64_t bytes)
    : style_(style), label_(label), many_(false), files_(1), at_(1), total_(bytes), current_(bytes),
      start_(clock_type::now())
{
}

batch::~batch()
{
    finish();
}

void batch::begin(std::uint64_t bytes)
{
    before_ += current_;
    current_ = bytes;
    ++at_;
}

void batch::count(outcome what)
{
    (what == outcome::done ? done_ : what == outcome::skipped ? skipped_ : failed_) += 1;
}

void batch::draw(const std::string& name, double part, bool now)
{
    if (style_ == progress_style::none) {
        return;
    }
    const auto share = static_cast<std::uint64_t>(static_cast<double>(current_) * part);
    const std::uint64_t whole = std::min(before_ + std::min(share, current_), total_);
    const int percent = total_ == 0 ? (now ? 100 : 0) : static_cast<int>(whole * 100 / total_);
    if (style_ == progress_style::filter) {
        if (percent != shown_) {
            shown_ = percent;
            // The GUIs match ^FILTER_PROGRESS=(\d*)$ line by line: LF alone, always a number.
            std::fprintf(stderr, "FILTER_PROGRESS=%d\n", percent);
            std::fflush(stderr);
        }
        return;
    }
    const auto moment = clock_type::now();
    if (!now && percent == shown_ && drawn_ > 0 && moment - last_draw_ < redraw_pause) {
        return;
    }
    shown_ = percent;
    last_draw_ = moment;
    std::string bar(bar_width, '.');
    std::fill_n(bar.begin(), percent * bar_width / 100, '#');
    // Work under a mebibyte in kibibytes, where it shows.
    const int shift = total_ >= (1u << 20) ? 20 : 10;
    std::string rest = " [" + bar + "] " + std::to_string(percent) + "% " + in_units(whole, shift) +
                       " of " + in_units(total_, shift) + (shift == 20 ? " MiB" : " KiB");
    const std::chrono::duration<double> elapsed = moment - start_;
    if (moment - start_ >= rate_wait && whole > 0) {
        const double rate = static_cast<double>(whole) / elapsed.count();
        rest += ", " + in_units(static_cast<std::uint64_t>(rate), 20) + " MiB/s, " +
                duration(static_cast<double>(total_ - whole) / rate) + " left";
    }
    std::string head = label_;
    if (many_) {
        head += " " + std::to_string(at_) + " of " + std::to_string(files_);
    }
    const int width = platform::terminal_columns(platform::stream::error);
    const std::size_t room = static_cast<std::size_t>(width > 0 ? width : 80) - 1;
    const std::size_t fixed = columns(head) + 1 + columns(rest);
    std::string line = head + " " + cut_to(name, room > fixed + 12 ? room - fixed : 12) + rest;
    const std::size_t length = columns(line);
    // Spaces over what is left of a longer line before it.
    if (length < drawn_) {
        line.append(drawn_ - length, ' ');
    }
    drawn_ = std::max<std::size_t>(length, 1);
    platform::write_error_text("\r" + line);
}

void batch::end_line()
{
    if (style_ == progress_style::bar && drawn_ > 0) {
        platform::write_error_text("\n");
    }
    drawn_ = 0;
}

void batch::finish()
{
    if (finished_) {
        return;
    }
    finished_ = true;
    end_line();
    if (many_ && style_ == progress_style::bar) {
        const std::size_t files = done_ + skipped_ + failed_;
        report(std::string(label_) + ": " + std::to_string(files) +
               (files == 1 ? " file: " : " files: ") + std::to_string(done_) + " done, " +
               std::to_string(skipped_) + " skipped, " + std::to_string(failed_) + " failed");
    }
}

progress::progress(progress_style style, const char* label, std::uint64_t total,
                   const std::string& name, batch* many)
    : style_(many != nullptr ? many->style_ : style), total_(total), name_(name), many_(many),
      alone_(label, many != nullptr ? progress_style::none : style, total)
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
    (many_ != nullptr ? *many_ : alone_).draw(name_, part(done), false);
}

double progress::part(std::uint64_t done) const
{
    return total_ == 0 ? 0.0
                       : static_cast<double>(std::min(done, total_)) / static_cast<double>(total_);
}

void progress::finish(bool completed)
{
    if (style_ == progress_style::none) {
        return;
    }
    batch& line = many_ != nullptr ? *many_ : alone_;
    if (completed) {
        line.draw(name_, 1.0, true);
    }
    if (!completed || many_ == nullptr) {
        line.end_line();
    }
    style_ = progress_style::none;
}

} // namespace varnelcrypt
