#include "text.h"

#include <algorithm>
#include <cstdio>

namespace varnelcrypt::text {

namespace {

// The length of the UTF-8 sequence at bytes[0], or 0 when none starts there.
std::size_t sequence_length(const unsigned char* bytes, std::size_t size)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // overlong below
        } else if (lead == 0xED) {
            high = 0x9F; // surrogates above
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // past U+10FFFF above
        }
    } else {
        return 0;
    }
    if (size < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Whether the character bytes[0, length) changes how a terminal shows what follows it, or ends
// a line for some readers: C1 controls, the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), the line and paragraph separators.
bool shown_escaped(const unsigned char* bytes, std::size_t length)
{
    if (length == 1) {
        return bytes[0] < 0x20 || bytes[0] == 0x7F;
    }
    if (length == 2) {
        return bytes[0] == 0xC2 && bytes[1] <= 0x9F;
    }
    if (length == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80) {
        return bytes[2] >= 0xA8 && bytes[2] <= 0xAE;
    }
    return length == 3 && bytes[0] == 0xE2 && bytes[1] == 0x81 && bytes[2] >= 0xA6 &&
           bytes[2] <= 0xA9;
}

} // namespace

std::string quoted(const std::string& name)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    std::string shown = "'";
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = sequence_length(bytes + at, name.size() - at);
        if (length > 0 && !shown_escaped(bytes + at, length)) {
            shown.append(name, at, length);
            at += length;
            continue;
        }
        for (const std::size_t end = at + (length > 0 ? length : 1); at < end; ++at) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", bytes[at]);
            shown += escape;
        }
    }
    return shown + "'";
}

bool valid_utf8(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = sequence_length(bytes + at, size - at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string valid_utf8_or_marked(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string result;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence_length(bytes + at, text.size() - at);
        if (length == 0) {
            result += '?';
            ++at;
        } else {
            result.append(text, at, length);
            at += length;
        }
    }
    return result;
}

std::string nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    // Levenshtein distance, with a swap of two neighbours counted as one slip.
    const auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) {
            d[i][0] = i;
        }
        for (std::size_t j = 0; j <= b.size(); ++j) {
            d[0][j] = j;
        }
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    std::string best;
    std::size_t best_distance = 0;
    for (const auto& candidate : candidates) {
        // A prefix ("enc") or a word sharing the first letters ("decrypt") counts as close.
        std::size_t common = 0;
        while (common < word.size() && common < candidate.size() &&
               word[common] == candidate[common]) {
            ++common;
        }
        std::size_t d = distance(word, candidate);
        if (common >= 3) {
            d = std::min(d, std::size_t{1});
        }
        if (d <= 2 && (best.empty() || d < best_distance)) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

} // namespace varnelcrypt::text
