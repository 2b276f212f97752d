// The datagram layout, byte for byte, in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/support.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the datagram into a vector and frees the buffer get_full_stream returned, so callers
// compare plain values and own nothing.
bytes encode(const kiv_tcp_pdu& pdu) {
    kiv_tcp_payload d = get_full_stream(pdu);
    bytes out(d.data, d.data + d.size);
    std::free(d.data);
    return out;
}

kiv_tcp_pdu make_pdu(const kiv_tcp_header& h, const char* data, int32_t size) {
    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin, const_cast<char*>(data),
                    size);
    return pdu;
}

struct wire_case {
    // Also the suffix of the generated test name, so it must be unique among the cases and use
    // only letters, digits and underscores.
    const char* name;
    kiv_tcp_header h;
    const char* payload;
    // Given explicitly because the terminating NUL can count as payload: "hi" with size 3 ends its
    // wire bytes in 0x00.
    int32_t payload_size;
    bytes wire;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in failure
// messages.
void PrintTo(const wire_case& c, std::ostream* os) { *os << c.name; }

class WireExamples : public ::testing::TestWithParam<wire_case> {};

// Decoding starts from the expected bytes, not from encode's output, so matching mistakes in the
// two directions cannot cancel out.
TEST_P(WireExamples, EncodesAndDecodesByteForByte) {
    const wire_case& c = GetParam();
    EXPECT_EQ(encode(make_pdu(c.h, c.payload, c.payload_size)), c.wire);

    bytes wire = c.wire;
    ip_payload packet{wire.data(), static_cast<int32_t>(wire.size())};
    const kiv_tcp_header h = get_kiv_tcp_header(packet);
    EXPECT_EQ(h.source_port, c.h.source_port);
    EXPECT_EQ(h.dest_port, c.h.dest_port);
    EXPECT_EQ(h.seq_num, c.h.seq_num);
    EXPECT_EQ(h.ack_num, c.h.ack_num);
    EXPECT_EQ(h.syn, c.h.syn);
    EXPECT_EQ(h.ack, c.h.ack);
    EXPECT_EQ(h.fin, c.h.fin);
    kiv_tcp_payload data = get_kiv_tcp_data(packet);
    // Fatal on mismatch, because the memcmp below reads payload_size bytes from the decoded
    // buffer.
    ASSERT_EQ(data.size, c.payload_size);
    if (c.payload_size > 0) {
        EXPECT_EQ(std::memcmp(data.data, c.payload, static_cast<std::size_t>(c.payload_size)), 0);
    }
    std::free(data.data);
}

// Integers travel low byte first: port 1234 is 0x04D2, hence D2 04. The ports sit at offsets 0 and
// 2, the sequence number at 4, the acknowledgement number at 8, three flag bytes at 12 to 14, and
// the payload from 15.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, WireExamples,
    ::testing::Values(
        wire_case{"Syn",
                  {0, 1234, 0, 0xFFFFFFFF, 1, 0, 0},
                  "",
                  0,
                  {0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}},
        wire_case{"DataHi",
                  {0, 1234, 1, 0xFFFFFFFF, 0, 0, 0},
                  "hi",
                  3,
                  {0x00, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x68, 0x69,
                   0x00}},
        // Every field distinct, so a swapped offset shows; flag bytes other
        // than 0 and 1 travel unchanged.
        wire_case{"AllFields",
                  {0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0xFF, 2, 0x80},
                  "",
                  0,
                  {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0xFF, 0x02, 0x80}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wire, ThousandBytePayloadRoundTrips) {
    std::vector<char> payload(1000);
    // Since 7 is odd, the low byte repeats only every 256 positions, so a payload shifted by a few
    // bytes would not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const bytes wire = encode(make_pdu({7, 8, 1, 0, 0, 1, 0}, payload.data(), 1000));
    // 15 header bytes plus 1000 of payload.
    ASSERT_EQ(wire.size(), 1015u);
    bytes copy = wire;
    kiv_tcp_payload data = get_kiv_tcp_data({copy.data(), static_cast<int32_t>(copy.size())});
    ASSERT_EQ(data.size, 1000);
    EXPECT_EQ(std::memcmp(data.data, payload.data(), 1000), 0);
    std::free(data.data);
}

// Fourteen bytes is one short of the header. Size -1 tells refusal apart from a valid empty
// payload, whose size is 0.
TEST(Wire, ShortDatagramIsRefused) {
    // The nonzero fill ensures that the zeros expected in the header cannot have been read from
    // the input.
    bytes fourteen(14, 0xAB);
    kiv_tcp_payload data = get_kiv_tcp_data({fourteen.data(), 14});
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(data.size, -1);
    const kiv_tcp_header h = get_kiv_tcp_header({fourteen.data(), 14});
    EXPECT_EQ(h.source_port, 0);
    EXPECT_EQ(h.seq_num, 0u);
    EXPECT_EQ(get_kiv_tcp_data({nullptr, 0}).size, -1);
}

// 0xFFFFFFFF is expected as -1, and the set flag does not appear in the text.
TEST(Wire, PrintHeaderShowsNumbersSigned) {
    kivtest::capture_start();
    print_header(make_pdu({1, 1234, 0, 0xFFFFFFFF, 1, 0, 0}, nullptr, 0));
    const std::string out = kivtest::captured();
    kivtest::capture_stop();
    EXPECT_EQ(out, "\nSP: 1, DP: 1234, SEQ: 0, ACK: -1");
}

}  // namespace
