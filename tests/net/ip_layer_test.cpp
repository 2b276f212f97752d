// The simulated IP layer on its real UDP ports, with a raw UDP socket in the
// test playing the peer process: the set-up, the lossy send and the first
// draws of a fresh process, IP_recv, and the server's reception thread.
// Each case runs in a process of its own, so the generator starts afresh.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using namespace kivtest;
using clock_type = std::chrono::steady_clock;

constexpr const char* kLossLine = "[ZOVURI-CORE] Perte du paquet\n";
constexpr const char* kDebugLine = "debug : 169\n";
constexpr uint16_t kStrangerUdpPort = 13486;

int entries_of(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
int open_fds() { return entries_of("/proc/self/fd"); }
int threads() { return entries_of("/proc/self/task"); }

bool udp_port_free(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

template <class P>
bool wait_until(P pred, int ms = 3000) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::string pattern(std::size_t n, char first) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 26));
    return s;
}

kiv_tcp_pdu make_pdu(const kiv_tcp_header& h, std::string& payload) {
    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin,
                    payload.empty() ? nullptr : payload.data(), static_cast<int32_t>(payload.size()));
    return pdu;
}

bool same_header(const kiv_tcp_header& a, const kiv_tcp_header& b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

const kiv_tcp_sock_addr kAnyAddr{"127.0.0.1", 10, 9};  // IP_send does not route by it

class IpLayer : public ::testing::Test {
protected:
    void SetUp() override {
        version = 2;
        debug = 0;
        timeout = 2000;
        set_loss_rate(0);
        capture_start();
    }
    void TearDown() override {
        close_peer(peer);
        close_peer(stranger);
        capture_stop();
    }
    // A client process whose server is the test's raw socket.
    void client_with_peer() {
        ASSERT_EQ(initialize_components(CLIENT), 1);
        peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);
    }
    // A server process with its reception thread waiting, and the test as its client.
    void server_with_peer() {
        ASSERT_EQ(initialize_components(SERVER), 1);
        peer = open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT);
        ASSERT_TRUE(wait_for_output("je vais recv")) << captured();
    }
    // Sends `count` PDUs numbered 0.. with i payload bytes each, printing a
    // marker after each send so that the loss lines can be placed; returns the
    // results of IP_send.
    std::vector<int32_t> send_numbered(int count) {
        std::vector<int32_t> results;
        for (int i = 0; i < count; ++i) {
            std::string payload = pattern(static_cast<std::size_t>(i), 'a');
            results.push_back(IP_send(make_pdu(header(0, 1234, static_cast<uint32_t>(i), KIV_TCP_NO_NUMBER, 0, 0), payload), kAnyAddr));
            std::printf("sent %d\n", i);
        }
        return results;
    }
    // Checks that exactly the PDUs the pattern keeps arrived, whole and in order,
    // and that a loss line stands right before the marker of each dropped one.
    void expect_pattern(const std::vector<bool>& dropped, const std::vector<int32_t>& results, const std::string& out) {
        std::string expected_out;
        std::vector<uint32_t> expected_seq;
        for (std::size_t i = 0; i < dropped.size(); ++i) {
            EXPECT_EQ(results[i], static_cast<int32_t>(i)) << "IP_send of PDU " << i;
            if (dropped[i]) expected_out += kLossLine;
            else expected_seq.push_back(static_cast<uint32_t>(i));
            expected_out += "sent " + std::to_string(i) + "\n";
        }
        EXPECT_EQ(out, expected_out);

        std::vector<uint32_t> arrived;
        for (;;) {
            auto bytes = recv_raw(peer, arrived.size() < expected_seq.size() ? 2000 : 50);
            if (!bytes) break;
            ASSERT_GE(bytes->size(), static_cast<std::size_t>(KIV_TCP_HEADER_SIZE));
            const kiv_tcp_header h = decode_kiv_tcp_header(bytes->data());
            arrived.push_back(h.seq_num);
            EXPECT_EQ(bytes->size(), KIV_TCP_HEADER_SIZE + h.seq_num) << "PDU " << h.seq_num;
            EXPECT_EQ(std::string(bytes->begin() + KIV_TCP_HEADER_SIZE, bytes->end()), pattern(h.seq_num, 'a'));
        }
        EXPECT_EQ(arrived, expected_seq);
    }

    raw_peer peer;
    raw_peer stranger;
};

// ---- Before the set-up ----------------------------------------------------------

TEST_F(IpLayer, BeforeTheSetUpNothingIsSentReceivedPrintedOrDrawn) {
    std::string payload = "x";
    const kiv_tcp_pdu pdu = make_pdu(header(0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0), payload);
    EXPECT_EQ(IP_send(pdu, kAnyAddr), -1);
    kiv_tcp_pdu in{};
    kiv_tcp_sock_addr from{};
    EXPECT_EQ(IP_recv(&in, &from, 50), -1);
    EXPECT_EQ(captured(), "");

    // The refused send drew nothing: the first draws still decide the first sends.
    client_with_peer();
    set_loss_rate(50);
    const std::vector<int32_t> results = send_numbered(20);
    expect_pattern(drop_pattern(20, 50), results, captured());
}

// ---- The lossy send -----------------------------------------------------------------

class IpLoss : public IpLayer, public ::testing::WithParamInterface<uint16_t> {};

// PDU 0 has no payload, so each rate also shows that an empty PDU reports 0
// whether it goes out or is dropped.
// 60 PDUs: at 10 percent the first drop is the 21st datagram.
TEST_P(IpLoss, FirstDrawsOfAFreshProcessDecideWhichPdusArrive) {
    constexpr int kCount = 60;
    const uint16_t rate = GetParam();
    client_with_peer();
    set_loss_rate(rate);
    const std::vector<int32_t> results = send_numbered(kCount);
    const std::vector<bool> dropped = drop_pattern(kCount, rate);
    const auto drops = std::count(dropped.begin(), dropped.end(), true);
    if (rate == 100) {
        EXPECT_EQ(drops, kCount);
    } else if (rate > 0) {
        EXPECT_GT(drops, 0) << "the case shows no drop";
        EXPECT_LT(drops, kCount) << "the case shows no send";
    }
    expect_pattern(dropped, results, captured());
}

INSTANTIATE_TEST_SUITE_P(Rates, IpLoss, ::testing::Values(0, 10, 50, 100),
                         [](const auto& info) { return "Rate" + std::to_string(info.param); });

// ---- The set-up --------------------------------------------------------------------------

struct setup_case {
    start_mode first;
    start_mode second;
};
void PrintTo(const setup_case& c, std::ostream* os) { *os << c.first << " then " << c.second; }

class IpSetUpTwice : public IpLayer, public ::testing::WithParamInterface<setup_case> {};

TEST_P(IpSetUpTwice, SecondCallChangesNothing) {
    const setup_case& c = GetParam();
    const uint16_t own = c.first == SERVER ? SERVER_UDP_PORT : CLIENT_UDP_PORT;
    const uint16_t other = c.first == SERVER ? CLIENT_UDP_PORT : SERVER_UDP_PORT;
    ASSERT_EQ(initialize_components(c.first), 1);
    if (c.first == SERVER) {
        ASSERT_TRUE(wait_for_output("je vais recv"));
    }
    const int fds = open_fds();
    const int tasks = threads();
    const std::string before = captured();

    EXPECT_EQ(initialize_components(c.second), 1);
    EXPECT_EQ(open_fds(), fds) << "a second socket was opened";
    EXPECT_EQ(threads(), tasks) << "a second thread was started";
    EXPECT_EQ(captured(), before);
    EXPECT_FALSE(udp_port_free(own));
    EXPECT_TRUE(udp_port_free(other)) << "the second call bound the other mode's port";
}

INSTANTIATE_TEST_SUITE_P(Modes, IpSetUpTwice,
                         ::testing::Values(setup_case{CLIENT, CLIENT}, setup_case{CLIENT, SERVER},
                                           setup_case{SERVER, SERVER}, setup_case{SERVER, CLIENT}),
                         [](const auto& info) {
                             auto name = [](start_mode m) { return m == SERVER ? std::string("Server") : std::string("Client"); };
                             return name(info.param.first) + "Then" + name(info.param.second);
                         });

// ---- IP_recv ------------------------------------------------------------------------------

struct recv_case {
    const char* name;
    bool sent;             // the peer sends a PDU before the call
    int payload_size;
    int32_t capacity;      // 0: no area at all (data null)
    bool null_addr;
    uint64_t limit_ms;
    int32_t expected;
};
void PrintTo(const recv_case& c, std::ostream* os) { *os << c.name; }

class IpRecv : public IpLayer, public ::testing::WithParamInterface<recv_case> {};

TEST_P(IpRecv, FillsTheCallersPduAndPrintsItsLineOnce) {
    const recv_case& c = GetParam();
    client_with_peer();
    const kiv_tcp_header sent = header(4321, 1234, 0x01020304, 0xA0B0C0D0, 1, 0, 1);
    const std::string payload = pattern(static_cast<std::size_t>(c.payload_size), 'A');
    if (c.sent) send_pdu(peer, sent, payload);

    constexpr int kGuardBytes = 8;
    std::string area(static_cast<std::size_t>(c.capacity + kGuardBytes), '#');
    const kiv_tcp_header untouched = header(0xEEEE, 0xDDDD, 0xCCCC, 0xBBBB, 9, 9, 9);
    kiv_tcp_pdu pk{untouched, {c.capacity > 0 ? reinterpret_cast<unsigned char*>(area.data()) : nullptr, c.capacity}};
    const kiv_tcp_sock_addr sentinel{"sentinel", 9, 77};
    kiv_tcp_sock_addr from = sentinel;

    const auto start = clock_type::now();
    const int32_t got = IP_recv(&pk, c.null_addr ? nullptr : &from, c.limit_ms);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(captured(), kDebugLine);

    if (c.expected >= 0) {
        EXPECT_EQ(pk.payload.size, c.expected);
        EXPECT_TRUE(same_header(pk.header, sent)) << "header not decoded";
        EXPECT_EQ(area.substr(0, static_cast<std::size_t>(c.expected)), payload.substr(0, static_cast<std::size_t>(c.expected)));
        EXPECT_EQ(area.substr(static_cast<std::size_t>(c.expected)),
                  std::string(area.size() - static_cast<std::size_t>(c.expected), '#'))
            << "bytes written past the payload";
        if (c.null_addr) {
            EXPECT_STREQ(from.ip_addr, "sentinel");
        } else {
            EXPECT_STREQ(from.ip_addr, "localhost");
            EXPECT_EQ(from.ip_addr_size, 10);
            EXPECT_EQ(from.port, 4321) << "the reported port is the PDU's own source port";
        }
    } else {
        EXPECT_GE(waited, static_cast<long>(c.limit_ms) - 1);
        EXPECT_TRUE(same_header(pk.header, untouched));
        EXPECT_EQ(pk.payload.size, c.capacity);
        EXPECT_EQ(from.ip_addr, sentinel.ip_addr);
        EXPECT_EQ(from.port, sentinel.port);
    }

    // Whatever did not fit is gone: the next call gets the next datagram.
    send_pdu(peer, header(1, 2, 3, 4, 0, 0), "next");
    std::string next(16, '\0');
    kiv_tcp_pdu pk2{{}, {reinterpret_cast<unsigned char*>(next.data()), 16}};
    EXPECT_EQ(IP_recv(&pk2, nullptr, 1000), 4);
    EXPECT_EQ(next.substr(0, 4), "next");
    EXPECT_EQ(pk2.header.seq_num, 3u);
    EXPECT_EQ(count_of(captured(), kDebugLine), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpRecv,
    ::testing::Values(recv_case{"Whole", true, 5, 64, false, 0, 5},
                      recv_case{"CutToTheCapacity", true, 40, 10, false, 0, 10},
                      recv_case{"EmptyPayload", true, 0, 64, false, 0, 0},
                      recv_case{"HeaderOnlyIntoNoArea", true, 40, 0, false, 0, 0},
                      recv_case{"NullAddress", true, 5, 64, true, 0, 5},
                      recv_case{"WithinATimeLimit", true, 5, 64, false, 1000, 5},
                      recv_case{"TimeLimitRunsOut", false, 0, 64, false, 30, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpLayer, RecvTakesOnlyWholePdusFromThePeer) {
    client_with_peer();
    stranger = open_peer(kStrangerUdpPort, CLIENT_UDP_PORT);
    send_pdu(stranger, header(7, 7, 7, 7, 0, 0), "stranger");
    send_raw(peer, std::vector<uint8_t>(7, 0x01));  // shorter than a header
    send_pdu(peer, header(5, 6, 1, 2, 0, 1), "good");

    std::string area(64, '\0');
    kiv_tcp_pdu pk{{}, {reinterpret_cast<unsigned char*>(area.data()), 64}};
    kiv_tcp_sock_addr from{};
    ASSERT_EQ(IP_recv(&pk, &from, 1000), 4);
    EXPECT_EQ(area.substr(0, 4), "good");
    EXPECT_EQ(pk.header.source_port, 5);
    EXPECT_EQ(pk.header.seq_num, 1u);
    EXPECT_EQ(from.port, 5);
    EXPECT_EQ(IP_recv(&pk, &from, 30), -1) << "something else was pending";
    EXPECT_EQ(captured(), std::string(kDebugLine) + kDebugLine);
}

// A time limit too large to add to the clock must still let a waiting
// datagram through (it stands for "no practical limit").
TEST_F(IpLayer, HugeTimeLimitStillTakesAWaitingDatagram) {
    client_with_peer();
    send_pdu(peer, header(1, 2, 3, 4, 0, 0), "hello");
    std::string area(16, '\0');
    kiv_tcp_pdu pk{{}, {reinterpret_cast<unsigned char*>(area.data()), 16}};
    EXPECT_EQ(IP_recv(&pk, nullptr, UINT64_MAX), 5);
    EXPECT_EQ(area.substr(0, 5), "hello");
}

// ---- The reception thread ------------------------------------------------------------------

// The thread receives into a 1485-byte area: a 1500-byte datagram arrives
// whole, the payload of a longer one is cut.
TEST_F(IpLayer, ReceptionThreadCutsPayloadsTo1485Bytes) {
    version = 1;  // every payload goes to the application buffer
    server_with_peer();
    const int sizes[] = {1484, 1485, 1486, 1600};
    for (int i = 0; i < 4; ++i) send_pdu(peer, header(0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0), pattern(static_cast<std::size_t>(sizes[i]), static_cast<char>('a' + i)));
    ASSERT_TRUE(wait_until([] { return app_buffer_length() == 4; })) << captured();

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(sizes[i]);
        std::string area(2000, '\0');
        const int32_t n = app_buffer_get({reinterpret_cast<unsigned char*>(area.data()), 2000});
        const int32_t expected = sizes[i] < 1485 ? sizes[i] : 1485;
        EXPECT_EQ(n, expected);
        EXPECT_EQ(area.substr(0, static_cast<std::size_t>(expected)), pattern(static_cast<std::size_t>(expected), static_cast<char>('a' + i)));
    }
    EXPECT_EQ(count_of(captured(), "data in the buffer\n"), 4);
}

TEST_F(IpLayer, StrangersAndRuntsNeverReachTheIntake) {
    version = 1;  // the intake would queue anything it were handed
    debug = 1;    // and dump it
    server_with_peer();
    stranger = open_peer(kStrangerUdpPort, SERVER_UDP_PORT);
    send_pdu(stranger, header(0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0), "stranger");
    send_raw(peer, std::vector<uint8_t>(7, 0x00));
    send_pdu(peer, header(0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0), "good");

    // The good PDU came last: once it is queued, the others have been taken.
    ASSERT_TRUE(wait_until([] {
        const std::string out = captured();
        const std::size_t at = out.find("Payload Data: good\n");
        return at != std::string::npos && out.find("data in the buffer\n", at) != std::string::npos;
    })) << captured();
    const std::string out = captured();
    EXPECT_EQ(count_of(out, "pdu reçu"), 1) << out;
    EXPECT_EQ(count_of(out, "data in the buffer\n"), 1) << out;
    EXPECT_EQ(out.find("stranger"), std::string::npos) << out;
    ASSERT_EQ(app_buffer_length(), 1u);
    std::string area(64, '\0');
    EXPECT_EQ(app_buffer_get({reinterpret_cast<unsigned char*>(area.data()), 64}), 4);
    EXPECT_EQ(area.substr(0, 4), "good");
}

}  // namespace
