// The values of kiv-lab-side's options, read exactly: durations in whole
// microseconds (no floating point on the way), lists and ranges of datagram
// numbers, delays and size ranges; every malformed value refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "side.h"

namespace {

struct duration_case {
    const char* text;
    int64_t us;  // -1: refused
};

constexpr duration_case kDurations[] = {
    {"5s", 5000000},     {"20ms", 20000},      {"500us", 500},     {"2.5ms", 2500},     {"1500", 1500},
    {"0.1s", 100000},    {"1.000001s", 1000001}, {"0.000001s", 1}, {"0", 0},            {"2147s", 2147000000},
    {"2147483647", 2147483647},
    {"2.5us", -1},       {"1.5", -1},          {"2148s", -1},      {"2147483648", -1},  {"", -1},
    {"ms", -1},          {"s", -1},            {".5ms", -1},       {"5.ms", -1},        {"-5ms", -1},
    {"+5ms", -1},        {"5 ms", -1},         {"5h", -1},         {"5m", -1},          {"1e3", -1},
    {"0.0000001s", -1},  {"99999999999s", -1},
};

TEST(SideValues, DurationsAreWholeMicroseconds) {
    for (const duration_case& c : kDurations) {
        int64_t us = -7;
        const std::string why = lab::parse_duration(c.text, us);
        if (c.us < 0) {
            EXPECT_FALSE(why.empty()) << "'" << c.text << "' taken as " << us;
            EXPECT_EQ(us, -7) << c.text;
        } else {
            EXPECT_EQ(why, "") << c.text;
            EXPECT_EQ(us, c.us) << c.text;
        }
    }
}

TEST(SideValues, DropListsHoldNumbersAndAscendingRangesFromOne) {
    std::vector<lab::number_range> l;
    ASSERT_EQ(lab::parse_number_list("1,3,5-7", l), "");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].first, 1u);
    EXPECT_EQ(l[0].last, 1u);
    EXPECT_EQ(l[2].first, 5u);
    EXPECT_EQ(l[2].last, 7u);
    ASSERT_EQ(lab::parse_number_list("18446744073709551615", l), "");
    EXPECT_EQ(l[0].last, 18446744073709551615u);
    for (const char* bad : {"", "x", "3-1", "0", "0-2", "1,", ",1", "1,,2", "2-", "-2", "1-2-3", "1 ,2", "+1",
                            "18446744073709551616", "1;2"}) {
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
    ASSERT_EQ(lab::parse_delay("1:0", d), "");
    EXPECT_EQ(d.delay_us, 0);
    for (const char* bad : {"7", "7:", ":5ms", "0:5ms", "x:5ms", "7:5h", "7:-1", "7:5ms:1"})
        EXPECT_NE(lab::parse_delay(bad, d), "") << "'" << bad << "'";
}

TEST(SideValues, SizeRangesLeaveRoomForTheIndexAndFitTheReceiver) {
    int a = 0, b = 0;
    ASSERT_EQ(lab::parse_size_range("4-1485", a, b), "");
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 1485);
    ASSERT_EQ(lab::parse_size_range("100", a, b), "");
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 100);
    for (const char* bad : {"3-10", "0-10", "4-1486", "10-5", "", "4-", "-4", "a-b", "4-10-20", "1486"}) {
        a = b = -1;
        EXPECT_NE(lab::parse_size_range(bad, a, b), "") << "'" << bad << "'";
        EXPECT_EQ(a, -1) << bad;
    }
}

}  // namespace
