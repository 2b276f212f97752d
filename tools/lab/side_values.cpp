// The values that kiv-lab-side's options take: whole numbers, durations,
// lists of datagram numbers, delays and size ranges, each within its bounds. CLI11 calls these as validators, so a
// malformed value is refused with its reason before the side starts.
#include <charconv>
#include <string_view>

#include "side.h"

namespace lab {

namespace {

// A whole decimal number, nothing before or after it.
bool whole_number(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// "N" (a = b = N) or "A-B".
bool number_or_range(std::string_view text, uint64_t& a, uint64_t& b) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        if (!whole_number(text, a)) return false;
        b = a;
        return true;
    }
    return whole_number(text.substr(0, dash), a) && whole_number(text.substr(dash + 1), b);
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
// string literal + std::string.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

}  // namespace

std::string parse_whole(const std::string& text, const value_bounds& b, uint64_t& value) {
    uint64_t v = 0;
    if (!whole_number(text, v)) {
        // Digits beyond 64 bits are a number still, only out of bounds.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return quoted(text) + " is not a whole number in decimal digits";
    } else if (b.min <= v && v <= b.max) {
        value = v;
        return "";
    }
    return quoted(text) + " is not within " + std::to_string(b.min) + " to " + std::to_string(b.max);
}

std::string parse_duration(const std::string& text, const value_bounds& b, int64_t& us) {
    std::string_view t = text;
    int64_t factor = 0;
    // Longest unit first: "ms" and "us" also end in "s".
    if (t.ends_with("ms")) {
        factor = 1000;
        t.remove_suffix(2);
    } else if (t.ends_with("us")) {
        factor = 1;
        t.remove_suffix(2);
    } else if (t.ends_with("s")) {
        factor = 1000000;
        t.remove_suffix(1);
    }
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    uint64_t w = 0, f = 0;
    // Up to 10 digits before the point and 6 after it: the result is then
    // computed exactly in 64 bits before the range check.
    if (!whole_number(whole, w) || whole.size() > 10 || (dot != std::string_view::npos && !whole_number(fraction, f)) ||
        fraction.size() > 6)
        return quoted(text) + " is not a duration (e.g. 5s, 20ms, 500us, 2.5ms)";
    if (factor == 0)
        return quoted(text) + " has no unit: write " + text + "us, " + text + "ms or " + text + "s";
    uint64_t scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const uint64_t fraction_us = f * static_cast<uint64_t>(factor);
    if (fraction_us % scale != 0) return quoted(text) + " is not a whole number of microseconds";
    const uint64_t total = w * static_cast<uint64_t>(factor) + fraction_us / scale;
    if (total < b.min) return quoted(text) + " is shorter than " + std::to_string(b.min) + "us";
    if (total > b.max) return quoted(text) + " is longer than " + std::to_string(b.max) + "us";
    us = static_cast<int64_t>(total);
    return "";
}

std::string parse_number_list(const std::string& text, std::vector<number_range>& out) {
    std::vector<number_range> list;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        number_range r{};
        if (!number_or_range(item, r.first, r.last)) return quoted(item) + " is neither a datagram number nor a range A-B (LIST: e.g. 1,3,5-7)";
        if (r.first < bounds::datagram.min) return quoted(item) + ": datagrams are numbered from 1";
        if (r.last < r.first) return quoted(item) + ": the range runs backwards";
        list.push_back(r);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    out = std::move(list);
    return "";
}

std::string parse_delay(const std::string& text, scripted_delay& out) {
    const std::size_t colon = text.find(':');
    uint64_t number = 0;
    if (colon == std::string::npos || !whole_number(std::string_view(text).substr(0, colon), number))
        return quoted(text) + " is not N:D (datagram number, then a duration: e.g. 3:20ms)";
    if (number == 0) return quoted(text) + ": datagrams are numbered from 1";
    int64_t us = 0;
    const std::string why = parse_duration(text.substr(colon + 1), bounds::delay_us, us);
    if (!why.empty()) return why;
    out = scripted_delay{number, us};
    return "";
}

std::string parse_size_range(const std::string& text, int& min, int& max) {
    uint64_t a = 0, b = 0;
    if (!number_or_range(text, a, b)) return quoted(text) + " is not a size range A-B (e.g. 4-1000)";
    if (a < static_cast<uint64_t>(kMinMessageSize) || b > static_cast<uint64_t>(kMaxMessageSize))
        return quoted(text) + ": sizes go from " + std::to_string(kMinMessageSize) + " (the message's index) to " +
               std::to_string(kMaxMessageSize) + " bytes";
    if (b < a) return quoted(text) + ": the range runs backwards";
    min = static_cast<int>(a);
    max = static_cast<int>(b);
    return "";
}

}  // namespace lab
