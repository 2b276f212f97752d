// The values of kiv-lab-side's options, read exactly: durations in whole
// microseconds (no floating point on the way), lists and ranges of datagram
// numbers, delays and size ranges; every malformed value refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "side.h"

namespace {

// One row of the table below: a text and the microseconds it must give. Minus one is free to mean
// refusal because the period's lower bound is 1us, so no accepted row can hold it.
struct duration_case {
    const char* text;
    int64_t us;  // -1: refused
};

// Against the period's bounds (1us to 2147483647us).
constexpr duration_case kDurations[] = {
    {"5s", 5000000},     {"20ms", 20000},      {"500us", 500},     {"2.5ms", 2500},     {"1500us", 1500},
    {"0.1s", 100000},    {"1.000001s", 1000001}, {"0.000001s", 1}, {"1us", 1},          {"2147s", 2147000000},
    {"2147483647us", 2147483647},               {"007ms", 7000},
    // A bare number has no unit, whatever its size.
    {"1500", -1},        {"0", -1},            {"2147483647", -1}, {"1.5", -1},
    {"0us", -1},         {"0s", -1},           {"2.5us", -1},      {"2148s", -1},       {"2147483648us", -1},
    {"", -1},            {"ms", -1},           {"s", -1},          {".5ms", -1},        {"5.ms", -1},
    {"-5ms", -1},        {"+5ms", -1},         {"5 ms", -1},       {"5h", -1},          {"5m", -1},
    {"1e3us", -1},       {"0x10ms", -1},       {"0.0000001s", -1}, {"99999999999s", -1},
};

// parse_duration returns an empty string on success and the reason otherwise, so each row checks
// both the verdict and the output. "2.5ms" gives 2500, while "2.5us" and "0.0000001s" fall between
// whole microseconds and are refused rather than rounded.
TEST(SideValues, DurationsAreWholeMicrosecondsWithTheirUnit) {
    for (const duration_case& c : kDurations) {
        // No row expects -7, so finding it afterwards proves that a refused text left the output
        // alone.
        int64_t us = -7;
        const std::string why = lab::parse_duration(c.text, lab::bounds::period_us, us);
        if (c.us < 0) {
            EXPECT_FALSE(why.empty()) << "'" << c.text << "' taken as " << us;
            EXPECT_EQ(us, -7) << c.text;
        } else {
            EXPECT_EQ(why, "") << c.text;
            EXPECT_EQ(us, c.us) << c.text;
        }
    }
    // A bare number must be answered with the three spellings it could have meant. Only that
    // fragment is compared, so the words around it may change.
    int64_t us = -7;
    EXPECT_NE(lab::parse_duration("500", lab::bounds::period_us, us).find("write 500us, 500ms or 500s"),
              std::string::npos);
    // The quiet time may be zero; a period may not.
    ASSERT_EQ(lab::parse_duration("0us", lab::bounds::quiet_us, us), "");
    // The table refuses the same "0us" under period_us: the bounds passed in decide about zero,
    // not the parsing.
    EXPECT_EQ(us, 0);
}

struct whole_case {
    const char* text;
    // Held by reference, so the bounds must outlive the table; their name labels the failure
    // messages.
    const lab::value_bounds& bounds;
    // Signed 64 bits hold 4294967295 and still leave -1 for refusal.
    int64_t value;  // -1: refused
};

// A leading zero does not mean octal: "010" is ten. Limits are tried on both sides, such as 100
// and 101 for loss.
const whole_case kWholes[] = {
    {"1", lab::bounds::level, 1},           {"4", lab::bounds::level, 4},
    {"0", lab::bounds::level, -1},          {"5", lab::bounds::level, -1},
    {"0x3", lab::bounds::level, -1},        {"3.0", lab::bounds::level, -1},
    {" 3", lab::bounds::level, -1},         {"+3", lab::bounds::level, -1},
    {"010", lab::bounds::loss, 10},         {"0x0a", lab::bounds::loss, -1},
    {"100", lab::bounds::loss, 100},        {"101", lab::bounds::loss, -1},
    {"-0", lab::bounds::loss, -1},          {"", lab::bounds::loss, -1},
    {"0", lab::bounds::debug, 0},           {"2", lab::bounds::debug, -1},
    {"4294967295", lab::bounds::count, 4294967295},
    {"4294967296", lab::bounds::count, -1}, {"0", lab::bounds::count, -1},
    {"-1", lab::bounds::count, -1},         {"18446744073709551616", lab::bounds::count, -1},
    {"1", lab::bounds::messages, 1},        {"0", lab::bounds::messages, -1},
    {"1", lab::bounds::side_seed, -1},      {"2", lab::bounds::side_seed, 2},
    {"0", lab::bounds::content_seed, 0},    {"4294967296", lab::bounds::content_seed, -1},
};

TEST(SideValues, NumbersAreDecimalDigitsWithinTheirBounds) {
    for (const whole_case& c : kWholes) {
        // No accepted row is worth 7, so it shows whether a refusal wrote to the output.
        uint64_t v = 7;
        const std::string why = lab::parse_whole(c.text, c.bounds, v);
        if (c.value < 0) {
            EXPECT_FALSE(why.empty()) << c.bounds.name << " '" << c.text << "' taken as " << v;
            EXPECT_EQ(v, 7u) << c.text;
        } else {
            EXPECT_EQ(why, "") << c.bounds.name << " " << c.text;
            EXPECT_EQ(v, static_cast<uint64_t>(c.value)) << c.text;
        }
    }
    uint64_t v = 0;
    // This is 2 to the power 64, one more than uint64_t can hold. It must still be reported as out
    // of range, not as malformed. Both messages are compared whole.
    EXPECT_EQ(lab::parse_whole("18446744073709551616", lab::bounds::count, v), "'18446744073709551616' is not within 1 to 4294967295");
    EXPECT_EQ(lab::parse_whole("0x3", lab::bounds::level, v), "'0x3' is not a whole number in decimal digits");
}

// Both ends of a range are included, and a single number becomes a range whose first and last are
// equal.
TEST(SideValues, DropListsHoldNumbersAndAscendingRangesFromOne) {
    std::vector<lab::number_range> l;
    ASSERT_EQ(lab::parse_number_list("1,3,5-7", l), "");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].first, 1u);
    EXPECT_EQ(l[0].last, 1u);
    EXPECT_EQ(l[2].first, 5u);
    EXPECT_EQ(l[2].last, 7u);
    // The list still holds three ranges here. Reading the new number at index 0 shows that a
    // successful parse replaces the old contents instead of adding to them.
    ASSERT_EQ(lab::parse_number_list("18446744073709551615", l), "");
    EXPECT_EQ(l[0].last, 18446744073709551615u);
    for (const char* bad : {"", "x", "3-1", "0", "0-2", "1,", ",1", "1,,2", "2-", "-2", "1-2-3", "1 ,2", "+1",
                            "18446744073709551616", "1;2"}) {
        // Refilled for each text, so that the size check starts from one known range. Appending
        // the 1 of "1,,2" before meeting the empty item would leave two.
        l = {{9, 9}};
        EXPECT_NE(lab::parse_number_list(bad, l), "") << "'" << bad << "'";
        EXPECT_EQ(l.size(), 1u) << "a refused list changed the result: " << bad;
    }
}

TEST(SideValues, DelaysAreANumberAndADuration) {
    lab::scripted_delay d{};
    ASSERT_EQ(lab::parse_delay("7:2.5ms", d), "");
    EXPECT_EQ(d.number, 7u);
    EXPECT_EQ(d.delay_us, 2500);
    ASSERT_EQ(lab::parse_delay("1:1us", d), "");
    EXPECT_EQ(d.delay_us, 1);
    // No delay at all is no scripted delay: refused, as a bare number is.
    for (const char* bad : {"7", "7:", ":5ms", "0:5ms", "x:5ms", "7:5h", "7:-1", "7:5ms:1", "1:0", "1:0us", "1:5",
                            "0x7:5ms", "-7:5ms"})
        EXPECT_NE(lab::parse_delay(bad, d), "") << "'" << bad << "'";
}

// Both limits are tried from each side: 4-1485 passes, 3-10 and 4-1486 do not.
TEST(SideValues, SizeRangesLeaveRoomForTheIndexAndFitTheReceiver) {
    int a = 0, b = 0;
    ASSERT_EQ(lab::parse_size_range("4-1485", a, b), "");
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 1485);
    // A single size sets both ends.
    ASSERT_EQ(lab::parse_size_range("100", a, b), "");
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 100);
    for (const char* bad : {"3-10", "0-10", "4-1486", "10-5", "", "4-", "-4", "a-b", "4-10-20", "1486"}) {
        // Clears the 100 left by the accepted parse. Texts such as "4-1486" begin with a valid 4,
        // so a still being -1 shows that nothing is stored until the whole range has passed.
        a = b = -1;
        EXPECT_NE(lab::parse_size_range(bad, a, b), "") << "'" << bad << "'";
        EXPECT_EQ(a, -1) << bad;
    }
}

}  // namespace
