// The engine's dumps byte for byte, the protocol level a `version` value
// stands for, the loss window and the drop threshold of the lossy send.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "support/support.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;

// Checks the text of the three display functions byte for byte against expected strings built
// here, and the results of level, accept_loss and loss_threshold against tables of cases. The dump
// tests share the Trace fixture, which sets the globals debug and version, and take their text
// through output_of, which captures standard output around one call. Tests that fill a window in
// the global tab_sockets reset it afterwards, so that later ones find it fresh.
constexpr std::string_view kDash42 = "------------------------------------------";
constexpr std::string_view kDash34 = "----------------------------------";
// The expected texts rest on these two widths: a PDU dump opens with 42 dashes and closes with 34,
// while the socket and address dumps use 34 at both ends.
static_assert(kDash42.size() == 42 && kDash34.size() == 34);
const std::string kLong = std::string(kDash42) + "\n";
const std::string kShort = std::string(kDash34) + "\n";

// Returns just what f printed, as the capture file is new on each call. f must not start a capture
// itself, since the capture state is global.
template <class F>
std::string output_of(F&& f) {
    capture_start();
    f();
    std::string out = captured();
    capture_stop();
    return out;
}

// Each test sets the two settings the dumps read.
class Trace : public ::testing::Test {
protected:
    // debug and version are globals of the engine, so the same pair is set before and after each
    // test and no case inherits another's values.
    void SetUp() override { settings(1, 2); }
    void TearDown() override { settings(1, 2); }
    static void settings(int8_t d, int8_t v) {
        debug = d;
        version = v;
    }
};

// ---- Socket dump ----------------------------------------------------------------

enhanced_socket fresh_socket() { return enhanced_socket{}; }

enhanced_socket busy_socket() {
    enhanced_socket s{};
    s.socket.fd = 7;
    s.socket.state = ESTABLISHED;
    // The size 10 counts the 9 characters of the text and the zero byte after them; the dump shows
    // the 9 alone. Both address texts are literals, so the pointers stay valid in the returned
    // copy.
    s.socket.addr = {"127.0.0.1", 10, 1234};
    s.dist_addr = {"localhost", 10, 65535};
    s.NoSeqLoc = 1;
    s.NoSeqDist = 0;
    s.buffer = {{1, 1, 0, 1, 1, 1, 1, 1, 1, 0}, 3};  // the position is not shown
    return s;
}

// Only the bytes that the size gives belong to an address text.
enhanced_socket short_texts() {
    enhanced_socket s{};
    s.socket.fd = -1;
    s.socket.state = CLOSED;
    // 4 of the 9 characters leave "127.". For the remote address, size 0 must leave an empty field
    // although the pointer is set, so the dump may not run on to the zero byte.
    s.socket.addr = {"127.0.0.1", 4, 80};
    s.dist_addr = {"localhost", 0, 81};
    return s;
}

// What a value-initialised socket prints: state 0 reads as IDLE, and an address without text as an
// empty field. The prefix line and the dashes are added per case.
const std::string kFreshBody =
    "Socket File Descriptor: 0\n"
    "Socket Protocol State: IDLE\n"
    "Socket Address IP: \n"
    "Socket Address Port: 0\n"
    "Remote Address IP: \n"
    "Remote Address Port: 0\n"
    "Local Sequence Number: 0\n"
    "Remote Sequence Number: 0\n";

const std::string kBusyBody =
    "Socket File Descriptor: 7\n"
    "Socket Protocol State: ESTABLISHED\n"
    "Socket Address IP: 127.0.0.1\n"
    "Socket Address Port: 1234\n"
    "Remote Address IP: localhost\n"
    "Remote Address Port: 65535\n"
    "Local Sequence Number: 1\n"
    "Remote Sequence Number: 0\n";

// Builds the block seen from level 3 up. The values come with their leading space and closing "
// ;", and the dashes of the heading are followed by one space, as the comparison is exact.
std::string window(std::string_view values) { return "Buffer: --------------- \n" + std::string(values) + "\n-----------------\n"; }

struct socket_dump_case {
    const char* name;
    int8_t debug;
    int8_t version;
    enhanced_socket (*record)();
    const char* prefix;
    std::string expected;
};

// GoogleTest finds this through the argument's namespace and prints the case name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const socket_dump_case& c, std::ostream* os) { *os << c.name; }

class SocketDump : public Trace, public ::testing::WithParamInterface<socket_dump_case> {};

TEST_P(SocketDump, IsByteExact) {
    const socket_dump_case& c = GetParam();
    settings(c.debug, c.version);
    const enhanced_socket rec = c.record();
    EXPECT_EQ(output_of([&] { display_enhanced_socket(rec, c.prefix); }), c.expected);
}

// Unless debug is 0, a text is 34 dashes, the prefix line, the body, an empty line and 34 dashes,
// with the window before the empty line at version 3. The busy socket shows its table from entry 0
// although last_index is 3. A prefix that ends in a line end gives an extra empty line, since the
// dump adds its own.
INSTANTIATE_TEST_SUITE_P(
    Records, SocketDump,
    ::testing::Values(
        socket_dump_case{"FreshVersion2", 1, 2, fresh_socket, "état du socket",
                         kShort + "état du socket\n" + kFreshBody + "\n" + kShort},
        socket_dump_case{"FreshVersion3", 1, 3, fresh_socket, "état du socket",
                         kShort + "état du socket\n" + kFreshBody + window(" 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;") +
                             "\n" + kShort},
        socket_dump_case{"BusyVersion2EmptyPrefix", 1, 2, busy_socket, "", kShort + "\n" + kBusyBody + "\n" + kShort},
        socket_dump_case{"BusyVersion3", 1, 3, busy_socket, "etat du socket",
                         kShort + "etat du socket\n" + kBusyBody + window(" 1 ; 1 ; 0 ; 1 ; 1 ; 1 ; 1 ; 1 ; 1 ; 0 ;") +
                             "\n" + kShort},
        socket_dump_case{"PrefixEndingInALineEnd", 1, 2, fresh_socket, "prefix\n",
                         kShort + "prefix\n\n" + kFreshBody + "\n" + kShort},
        socket_dump_case{"TextsCutToTheirSize", 1, 2, short_texts, "p",
                         kShort +
                             "p\n"
                             "Socket File Descriptor: -1\n"
                             "Socket Protocol State: CLOSED\n"
                             "Socket Address IP: 127.\n"
                             "Socket Address Port: 80\n"
                             "Remote Address IP: \n"
                             "Remote Address Port: 81\n"
                             "Local Sequence Number: 0\n"
                             "Remote Sequence Number: 0\n"
                             "\n" +
                             kShort},
        socket_dump_case{"SilentAtDebug0Version2", 0, 2, busy_socket, "p", ""},
        socket_dump_case{"SilentAtDebug0Version3", 0, 3, busy_socket, "p", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trace, SocketDumpNamesEveryState) {
    // Indexed by the numeric value of protocol_state, 0 for IDLE up to 7 for WAITING, so
    // reordering the enum breaks this test.
    const char* const names[] = {"IDLE",    "CLOSED",    "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
                                 "CLOSING", "ACCEPTING", "WAITING"};
    for (int st = 0; st < 8; ++st) {
        enhanced_socket s{};
        s.socket.state = static_cast<protocol_state>(st);
        const std::string out = output_of([&] { display_enhanced_socket(s, "p"); });
        EXPECT_NE(out.find(std::string("\nSocket Protocol State: ") + names[st] + "\n"), std::string::npos) << out;
    }
}

// ---- PDU dump ------------------------------------------------------------------------

struct pdu_dump_case {
    const char* name;
    int8_t debug;
    kiv_tcp_header h;
    const char* data;
    // Passed on as it stands, independent of the length of data, to tell a cut by size from a stop
    // at a zero byte.
    int32_t size;
    const char* prefix;
    std::string expected;
};

void PrintTo(const pdu_dump_case& c, std::ostream* os) { *os << c.name; }

class PduDump : public Trace, public ::testing::WithParamInterface<pdu_dump_case> {};

TEST_P(PduDump, IsByteExact) {
    const pdu_dump_case& c = GetParam();
    settings(c.debug, 2);
    kiv_tcp_pdu pdu{};
    // The flags go in as SYN, ACK, FIN, while the dump prints ACK, FIN, SYN. The cast drops const
    // for the call; the data is a literal in these cases, so nothing may write through the
    // pointer.
    set_kiv_tcp_pdu(&pdu, c.h.source_port, c.h.dest_port, c.h.seq_num, c.h.ack_num, c.h.syn, c.h.ack, c.h.fin,
                    const_cast<char*>(c.data), c.size);
    EXPECT_EQ(output_of([&] { display_kiv_tcp_pdu(pdu, c.prefix); }), c.expected);
}

// 0xFFFFFFFF must print unsigned, as 4294967295. In EveryFieldDistinct the flags 3, 1, 2 are SYN,
// ACK, FIN, so swapped lines would show. The payload text ends at the size or at a zero byte,
// whichever comes first: size 7 of "hello\n\0tail" gives "hello" and a line end, size 3 of
// "abcdef" gives "abc".
INSTANTIATE_TEST_SUITE_P(
    Pdus, PduDump,
    ::testing::Values(
        pdu_dump_case{"SynWithoutPayload", 1, {0, 1234, 0, 0xFFFFFFFF, 1, 0, 0}, nullptr, 0, "creation du pdu SYN:",
                      kLong +
                          "creation du pdu SYN:\n"
                          "ACK Flag: 0\n"
                          "FIN Flag: 0\n"
                          "SYN Flag: 1\n"
                          "Source Port: 0\n"
                          "Destination Port: 1234\n"
                          "Sequence Number: 0\n"
                          "Acknowledgment Number: 4294967295\n"
                          "Payload Size: 0\n"
                          "Payload Data is NULL\n" +
                          kShort},
        // Distinct flag values show their order: ACK, FIN, SYN.
        pdu_dump_case{"EveryFieldDistinct", 1, {65535, 1, 0xFFFFFFFF, 7, 3, 1, 2}, "ab", 2, "pdu reçu",
                      kLong +
                          "pdu reçu\n"
                          "ACK Flag: 1\n"
                          "FIN Flag: 2\n"
                          "SYN Flag: 3\n"
                          "Source Port: 65535\n"
                          "Destination Port: 1\n"
                          "Sequence Number: 4294967295\n"
                          "Acknowledgment Number: 7\n"
                          "Payload Size: 2\n"
                          "Payload Data: ab\n" +
                          kShort},
        // Five letters, a line end and a zero byte: the text stops at the zero.
        pdu_dump_case{"TextStopsAtTheZeroByte", 1, {0, 1234, 1, 0xFFFFFFFF, 0, 0, 0}, "hello\n\0tail", 7,
                      "creation du pdu data:",
                      kLong +
                          "creation du pdu data:\n"
                          "ACK Flag: 0\n"
                          "FIN Flag: 0\n"
                          "SYN Flag: 0\n"
                          "Source Port: 0\n"
                          "Destination Port: 1234\n"
                          "Sequence Number: 1\n"
                          "Acknowledgment Number: 4294967295\n"
                          "Payload Size: 7\n"
                          "Payload Data: hello\n\n" +
                          kShort},
        pdu_dump_case{"TextStopsAtTheSize", 1, {0, 1234, 0, 0xFFFFFFFF, 0, 0, 0}, "abcdef", 3, "p",
                      kLong +
                          "p\n"
                          "ACK Flag: 0\n"
                          "FIN Flag: 0\n"
                          "SYN Flag: 0\n"
                          "Source Port: 0\n"
                          "Destination Port: 1234\n"
                          "Sequence Number: 0\n"
                          "Acknowledgment Number: 4294967295\n"
                          "Payload Size: 3\n"
                          "Payload Data: abc\n" +
                          kShort},
        pdu_dump_case{"PrefixEndingInALineEnd", 1, {1234, 0, 0, 0, 1, 1, 0}, nullptr, 0, "Construction du Pdu SYN ACK : \n",
                      kLong +
                          "Construction du Pdu SYN ACK : \n"
                          "\n"
                          "ACK Flag: 1\n"
                          "FIN Flag: 0\n"
                          "SYN Flag: 1\n"
                          "Source Port: 1234\n"
                          "Destination Port: 0\n"
                          "Sequence Number: 0\n"
                          "Acknowledgment Number: 0\n"
                          "Payload Size: 0\n"
                          "Payload Data is NULL\n" +
                          kShort},
        pdu_dump_case{"SilentAtDebug0", 0, {0, 1234, 1, 0xFFFFFFFF, 0, 0, 0}, "hello", 5, "p", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Address dump ----------------------------------------------------------------------

struct addr_dump_case {
    const char* name;
    int8_t debug;
    kiv_tcp_sock_addr addr;
    const char* prefix;
    std::string expected;
};

void PrintTo(const addr_dump_case& c, std::ostream* os) { *os << c.name; }

class AddrDump : public Trace, public ::testing::WithParamInterface<addr_dump_case> {};

TEST_P(AddrDump, IsByteExact) {
    const addr_dump_case& c = GetParam();
    settings(c.debug, 2);
    EXPECT_EQ(output_of([&] { display_kiv_tcp_sock_addr(c.addr, c.prefix); }), c.expected);
}

// A null text with size 0 prints as an empty field. At debug 0 one line of 34 dashes is left of
// the dump, without prefix, address or closing line.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddrDump,
    ::testing::Values(
        addr_dump_case{"Localhost", 1, {"localhost", 10, 4321}, "envoi du pdu data vers l'adresse :",
                       kShort +
                           "envoi du pdu data vers l'adresse :\n"
                           "IP Address: localhost\n"
                           "Port: 4321\n" +
                           kShort},
        addr_dump_case{"TextCutToItsSize", 1, {"127.0.0.1", 4, 0}, "a", kShort + "a\nIP Address: 127.\nPort: 0\n" + kShort},
        addr_dump_case{"NoAddressYet", 1, {nullptr, 0, 0}, "", kShort + "\nIP Address: \nPort: 0\n" + kShort},
        // The separator is printed whatever debug holds.
        addr_dump_case{"OnlyTheSeparatorAtDebug0", 0, {"localhost", 10, 4321}, "a", kShort}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the three dumps only the address dump prints at debug 0, so the sum is its single line of 34
// dashes. Version 3 is tried as well, because the window lines must be silent too.
TEST_F(Trace, Debug0StepWithAllThreeDumpsLeavesOneLineOfDashes) {
    for (const int8_t v : {int8_t{2}, int8_t{3}}) {
        settings(0, v);
        kiv_tcp_pdu pdu{};
        set_kiv_tcp_pdu(&pdu, 0, 1234, 0, 0xFFFFFFFF, 0, 0, 0, const_cast<char*>("hi"), 3);
        const enhanced_socket s = busy_socket();
        const std::string out = output_of([&] {
            display_kiv_tcp_pdu(pdu, "creation du pdu data:");
            display_kiv_tcp_sock_addr(s.dist_addr, "envoi du pdu data vers l'adresse :");
            display_enhanced_socket(s, "etat du socket");
        });
        EXPECT_EQ(out, kShort) << "version " << int{v};
    }
}

// ---- What a version value stands for -------------------------------------------------------

struct level_case {
    int8_t version;
    int level;
};

void PrintTo(const level_case& c, std::ostream* os) { *os << "version " << int{c.version}; }

class VersionLevel : public Trace, public ::testing::WithParamInterface<level_case> {};

// Ties two things together: the number level() gives, and whether the dump has its window block.
// The block must follow the clamped level, so version 9, taken as 4, shows it and version -128,
// taken as 1, does not.
TEST_P(VersionLevel, ClampsToOneToFourAndWindowLinesFromThree) {
    const level_case& c = GetParam();
    settings(1, c.version);
    EXPECT_EQ(level(), c.level);
    const enhanced_socket s = fresh_socket();
    const std::string out = output_of([&] { display_enhanced_socket(s, "p"); });
    EXPECT_EQ(out.find("Buffer: ") != std::string::npos, c.level >= 3) << out;
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionLevel,
                         ::testing::Values(level_case{-128, 1}, level_case{0, 1}, level_case{1, 1}, level_case{2, 2},
                                           level_case{3, 3}, level_case{4, 4}, level_case{9, 4}, level_case{127, 4}),
                         [](const auto& info) {
                             // In an int, -128 negates to 128 without overflow. GoogleTest allows
                             // no minus sign in a test name, hence Minus128.
                             const int v = info.param.version;
                             return (v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v));
                         });

// ---- Loss window ---------------------------------------------------------------------------

TEST(LossWindow, ResetThenTenOutcomesWrapFromEntryNineToEntryZero) {
    // Starts full of ones and at position 6, so a reset that missed an entry or the position would
    // be noticed.
    circularBuffer b{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 6};
    reset_loss_window(&b);
    EXPECT_EQ(b.last_index, 0);
    for (int8_t v : b.table) EXPECT_EQ(v, 0);

    // Outcome k (1-based) goes into entry k mod 10.
    const char outcomes[10] = {1, 0, 1, 1, 0, 1, 1, 1, 0, 1};
    for (int k = 1; k <= 10; ++k) {
        // The position moves on first and the value is written there. After a reset, outcome 1
        // therefore lands in entry 1, outcome 9 in entry 9 and outcome 10 in entry 0.
        addValueCircularBuff(&b, outcomes[k - 1]);
        EXPECT_EQ(b.last_index, k % 10) << "outcome " << k;
        EXPECT_EQ(b.table[k % 10], outcomes[k - 1]) << "outcome " << k;
    }
    const int8_t after_ten[10] = {1, 1, 0, 1, 1, 0, 1, 1, 1, 0};  // the tenth first, then the first to ninth
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b.table[i], after_ten[i]) << "entry " << i;

    // The eleventh overwrites the oldest, in entry 1.
    addValueCircularBuff(&b, 0);
    EXPECT_EQ(b.last_index, 1);
    EXPECT_EQ(b.table[1], 0);
}

TEST_F(Trace, DumpShowsTheNewestOfTenOutcomesFirst) {
    settings(1, 3);
    enhanced_socket s{};
    reset_loss_window(&s.buffer);
    // Nine ones fill entries 1 to 9 and the 0 goes to entry 0, where the dump begins. The newest
    // stands first only because the number of outcomes is a multiple of ten.
    for (int k = 1; k <= 9; ++k) addValueCircularBuff(&s.buffer, 1);
    addValueCircularBuff(&s.buffer, 0);
    const std::string out = output_of([&] { display_enhanced_socket(s, "p"); });
    EXPECT_NE(out.find(window(" 0 ; 1 ; 1 ; 1 ; 1 ; 1 ; 1 ; 1 ; 1 ; 1 ;")), std::string::npos) << out;
}

struct window_case {
    const char* name;
    int8_t table[10];
    int accepted;
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

class AcceptLoss : public ::testing::TestWithParam<window_case> {
protected:
    // An index into the global tab_sockets, whose window the test fills directly. TearDown clears
    // it, as other tests use the same table.
    static constexpr int kSocket = 5;
    void TearDown() override { reset_loss_window(&tab_sockets[kSocket].buffer); }
};

TEST_P(AcceptLoss, NeedsMoreThanSevenSuccesses) {
    const window_case& c = GetParam();
    for (int i = 0; i < 10; ++i) tab_sockets[kSocket].buffer.table[i] = c.table[i];
    for (int8_t pos = 0; pos < 10; ++pos) {  // wherever the window was last written
        tab_sockets[kSocket].buffer.last_index = pos;
        EXPECT_EQ(accept_loss(kSocket), c.accepted) << "last_index " << int{pos};
    }
}

// The limit lies between 7 ones, refused, and 8, accepted; the spread variants show that their
// places do not matter. A fresh window holds no ones and is refused.
INSTANTIATE_TEST_SUITE_P(Windows, AcceptLoss,
                         ::testing::Values(window_case{"Fresh", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
                                           window_case{"SevenOnes", {1, 1, 1, 1, 1, 1, 1, 0, 0, 0}, 0},
                                           window_case{"SevenOnesSpread", {0, 1, 1, 0, 1, 1, 1, 0, 1, 1}, 0},
                                           window_case{"EightOnes", {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, 1},
                                           window_case{"EightOnesAtBothEnds", {1, 0, 1, 1, 1, 1, 1, 1, 0, 1}, 1},
                                           window_case{"TenOnes", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// -1 and MAX_SOCKETS are the nearest indices outside the table on either side; both get 0, the
// answer for a refusal.
TEST(LossWindow, AcceptLossOutsideTheTableRefuses) {
    EXPECT_EQ(accept_loss(-1), 0);
    EXPECT_EQ(accept_loss(MAX_SOCKETS), 0);
}

// After a reset and 8 successes, exactly three losses in a row are accepted:
// the first two overwrite the zeros of entries 9 and 0, the third a one.
TEST(LossWindow, EightSuccessesAllowExactlyThreeLossesInARow) {
    constexpr int kSocket = 6;
    circularBuffer& b = tab_sockets[kSocket].buffer;
    reset_loss_window(&b);
    for (int i = 0; i < 8; ++i) {
        // Before each success the window holds 0 to 7 ones, so all eight of these checks are
        // refused.
        EXPECT_EQ(accept_loss(kSocket), 0) << "refused before the 8th success";
        addValueCircularBuff(&b, 1);
    }
    int accepted = 0;
    // There are 8 ones before the first loss, and still 8 after the zeros in entries 9 and 0 are
    // overwritten. The third loss replaces the 1 in entry 1, which leaves 7, and the next check
    // refuses. The bound of 10 ends the loop should the window not refuse.
    while (accept_loss(kSocket) == 1 && accepted < 10) {
        addValueCircularBuff(&b, 0);
        ++accepted;
    }
    EXPECT_EQ(accepted, 3);
    reset_loss_window(&b);
}

// ---- Drop threshold --------------------------------------------------------------------------

struct threshold_case {
    uint16_t rate;
    int32_t threshold;
};

void PrintTo(const threshold_case& c, std::ostream* os) { *os << "rate " << c.rate; }

class LossThreshold : public ::testing::TestWithParam<threshold_case> {};

TEST_P(LossThreshold, RoundsTheShareOfTheLargestDraw) {
    EXPECT_EQ(loss_threshold(GetParam().rate), GetParam().threshold);
}

// The threshold is rate percent of 2147483647, rounded to the nearest whole number: rate 1 is
// 21474836.47 and goes down to 21474836. drop_pattern counts a draw at or below it as a loss, so
// the value for rate 100 must reach the largest draw.
INSTANTIATE_TEST_SUITE_P(Rates, LossThreshold,
                         ::testing::Values(threshold_case{0, 0}, threshold_case{1, 21474836},
                                           threshold_case{10, 214748365},  // 214748364.7 rounds up
                                           threshold_case{50, 1073741824},  // 1073741823.5 rounds up
                                           threshold_case{100, 2147483647},
                                           // Above 100 the rate acts as 100.
                                           threshold_case{101, 2147483647}, threshold_case{65535, 2147483647}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rate); });

}  // namespace
