// The socket table and the calls that manage it: numbering, bind, close, the
// 1024-record limit, a failed network set-up, the call banners, and what a
// `version` value stands for. kiv_tcp_socket sets the network core up on its
// fixed UDP port, so every case here runs in a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/support.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;

// Checks the socket table by three means: what a call returns, what the record in tab_sockets then
// holds, and the exact text the call printed. SocketTable puts the global settings in place before
// each test, and its step helper cuts the output of one call out of the capture. FailedSetUp and
// VersionAsLevel add a parameter to that fixture, for the start mode and the version value. A raw
// peer is opened where a test looks at datagrams or needs a UDP port to be taken.
const std::string kShort = "----------------------------------\n";  // 34 dashes
// Spaced differently around the colon from the other banners, so banner() cannot build it.
const std::string kCloseBanner = "[KIV-TCP] Appel de la fonction :  kiv_tcp_close\n";
std::string banner(const char* call) { return std::string("[KIV-TCP] Appel de la fonction: ") + call + "\n"; }

// The socket dump of a record that kiv_tcp_socket has just handed out, at level 2.
std::string fresh_dump(int fd) {
    // Only the descriptor varies. The text is compared whole, so a line added to the dump or a
    // field not cleared fails the tests that use it.
    return kShort + "état du socket\n" + "Socket File Descriptor: " + std::to_string(fd) +
           "\n"
           "Socket Protocol State: IDLE\n"
           "Socket Address IP: \n"
           "Socket Address Port: 0\n"
           "Remote Address IP: \n"
           "Remote Address Port: 0\n"
           "Local Sequence Number: 0\n"
           "Remote Sequence Number: 0\n"
           "\n" +
           kShort;
}

// The size 10 counts the terminating zero: nine characters of address and one more. The two
// constants hold equal values and differ only in the role they play in a call.
const kiv_tcp_sock_addr kOwnAddr{"127.0.0.1", 10, 1234};
const kiv_tcp_sock_addr kServerAddr{"127.0.0.1", 10, 1234};

// Listing /proc/self/fd opens a descriptor that may itself be counted. Each call adds the same
// one, so compare two results and do not read one as an absolute number.
int entries_of(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// No range check: s must lie between 0 and MAX_SOCKETS - 1, even in a test that passes worse
// numbers to the calls themselves.
const enhanced_socket& rec(int s) { return tab_sockets[s]; }
int32_t fd_of(int s) { return field_load(rec(s).socket.fd); }

class SocketTable : public ::testing::Test {
protected:
    // At version 2, connect and accept finish without a peer and the dump has no loss window,
    // which fresh_dump relies on. Tests that need other values assign them afterwards.
    void SetUp() override {
        version = 2;
        debug = 0;
        timeout = 2000;
        set_loss_rate(0);
        capture_start();
    }
    // Also runs for tests that never opened the peer or have closed it themselves, so close_peer
    // has to accept both.
    void TearDown() override {
        close_peer(peer);
        capture_stop();
    }
    // What one call printed.
    std::string step(const std::function<void()>& call) {
        // The capture only grows, so the text past this mark is what was printed during the call.
        // That includes output of other threads, so an exact comparison suits only calls beside
        // which nothing else prints.
        const std::size_t mark = captured().size();
        call();
        return captured().substr(mark);
    }

    raw_peer peer;
};

TEST_F(SocketTable, NumbersAreHandedOutInOrderFromZero) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kiv_tcp_socket(CLIENT), i);
        EXPECT_EQ(fd_of(i), i);
        EXPECT_EQ(get_state(rec(i)), IDLE);
        EXPECT_EQ(valid_socket(i), 1);
    }
    // The counter is the index of the next record: after 0, 1 and 2 it stands at 3.
    EXPECT_EQ(socket_desc.load(), 3);
    EXPECT_EQ(valid_socket(3), 0) << "a record not handed out also holds fd 0";
    EXPECT_EQ(valid_socket(-1), 0);
}

TEST_F(SocketTable, TableCallsDumpTheirRecordAtDebugOne) {
    debug = 1;
    int s = -1;
    // step returns the output, so the call's own result has to leave through the captured s.
    EXPECT_EQ(step([&] { s = kiv_tcp_socket(CLIENT); }), banner("kiv_tcp_socket") + fresh_dump(0));
    EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_socket(CLIENT), 1); }), banner("kiv_tcp_socket") + fresh_dump(1));

    // Binding dumps the record with an empty prefix.
    EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_bind(s, kOwnAddr), 0); }),
              banner("kiv_tcp_bind") + kShort +
                  "\n"
                  "Socket File Descriptor: 0\n"
                  "Socket Protocol State: WAITING\n"
                  "Socket Address IP: 127.0.0.1\n"
                  "Socket Address Port: 1234\n"
                  "Remote Address IP: \n"
                  "Remote Address Port: 0\n"
                  "Local Sequence Number: 0\n"
                  "Remote Sequence Number: 0\n"
                  "\n" +
                  kShort);

    // From level 3 the dump carries the loss window.
    version = 3;
    // Only the tail of the dump is compared: the window of ten zeros has to sit between the remote
    // sequence number and the closing dashes.
    const std::string out = step([] { EXPECT_EQ(kiv_tcp_socket(CLIENT), 2); });
    EXPECT_NE(out.find("Remote Sequence Number: 0\nBuffer: --------------- \n 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
                       "-----------------\n\n" +
                       kShort),
              std::string::npos)
        << out;
}

TEST_F(SocketTable, BindTakesOnlyAnIdleSocketOfTheTable) {
    debug = 1;  // a refused bind prints its banner and nothing more, not even a dump
    const int s = kiv_tcp_socket(CLIENT);
    const int t = kiv_tcp_socket(CLIENT);
    ASSERT_EQ(kiv_tcp_bind(s, kOwnAddr), 0);
    EXPECT_EQ(get_state(rec(s)), WAITING);
    const kiv_tcp_sock_addr bound = load_addr(rec(s).socket.addr);
    // EXPECT_EQ on two char pointers compares addresses, not text. Since the pointer is kept, a
    // caller must keep its text alive as long as the socket may use it.
    EXPECT_EQ(bound.ip_addr, kOwnAddr.ip_addr) << "the caller's text is kept, not copied";
    EXPECT_EQ(bound.ip_addr_size, 10);
    EXPECT_EQ(bound.port, 1234);

    // Bound already: WAITING, not IDLE.
    EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_bind(s, kiv_tcp_sock_addr{"localhost", 10, 999}), -1); }),
              banner("kiv_tcp_bind"));
    // The refused call offered port 999, so 1234 shows that nothing was written before the
    // refusal.
    EXPECT_EQ(load_addr(rec(s).socket.addr).port, 1234);
    EXPECT_EQ(get_state(rec(s)), WAITING);

    // Covers the first number not handed out yet (2 here), both sides of the table's range and the
    // extremes of the type.
    const int32_t not_handed_out[] = {socket_desc.load(), -1, MAX_SOCKETS, INT32_MIN, INT32_MAX};
    for (const int32_t n : not_handed_out) {
        EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_bind(n, kOwnAddr), -1) << n; }), banner("kiv_tcp_bind")) << n;
    }
    EXPECT_EQ(get_state(rec(socket_desc.load())), IDLE) << "the next record was touched";

    // The port is not compared with the other sockets'.
    EXPECT_EQ(kiv_tcp_bind(t, kOwnAddr), 0);
}

TEST_F(SocketTable, CloseEndsOnlyAnEstablishedSocketAndItsNumberForGood) {
    const int idle = kiv_tcp_socket(CLIENT);
    const int bound = kiv_tcp_socket(CLIENT);
    ASSERT_EQ(kiv_tcp_bind(bound, kOwnAddr), 0);
    const int connected = kiv_tcp_socket(CLIENT);
    ASSERT_EQ(kiv_tcp_connect(connected, kServerAddr), 0);  // level 2: at once, nothing sent
    ASSERT_EQ(get_state(rec(connected)), ESTABLISHED);

    // The result is -1 even for the connected socket, which does get closed. It cannot tell
    // success from refusal, so the states are checked below.
    for (const int s : {idle, bound, connected}) {
        EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_close(s), -1); }), kCloseBanner) << s;
    }
    EXPECT_EQ(get_state(rec(idle)), IDLE);
    EXPECT_EQ(valid_socket(idle), 1);
    EXPECT_EQ(get_state(rec(bound)), WAITING);
    EXPECT_EQ(fd_of(bound), bound);
    EXPECT_EQ(valid_socket(bound), 1);
    EXPECT_EQ(get_state(rec(connected)), CLOSED);
    // -1 matches no record number, so the record can no longer pass for the one at its own index.
    EXPECT_EQ(fd_of(connected), -1);
    ASSERT_EQ(valid_socket(connected), 0) << "kiv_tcp_recv below would wait for ever";

    // Closed for good: closing again changes nothing, the calls refuse it,
    // and its number is never handed out again.
    EXPECT_EQ(kiv_tcp_close(connected), -1);
    EXPECT_EQ(get_state(rec(connected)), CLOSED);
    EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_bind(connected, kOwnAddr), -1); }), banner("kiv_tcp_bind"));
    kiv_tcp_sock_addr a{};
    EXPECT_EQ(kiv_tcp_accept(connected, &a), -1);
    char buf[8];
    EXPECT_EQ(kiv_tcp_recv(connected, buf, sizeof buf), -1);
    EXPECT_EQ(get_state(rec(connected)), CLOSED);
    // Three numbers were used, 0 to 2; reusing the closed one would give 2 here.
    EXPECT_EQ(kiv_tcp_socket(CLIENT), 3);

    for (const int32_t n : {-1, socket_desc.load(), MAX_SOCKETS, INT32_MAX}) {
        EXPECT_EQ(step([&] { EXPECT_EQ(kiv_tcp_close(n), -1); }), kCloseBanner) << n;
    }
}

// With debug 0 every call that has a banner still prints it, and nothing else.
TEST_F(SocketTable, BannersAreAllThatDebug0Leaves) {
    version = 1;
    int s = -1;
    int t = -1;
    kiv_tcp_sock_addr a{};
    char buf[8];
    // The calls are stored as functions so that building the table runs none of them; each runs
    // later inside step, where its output is caught.
    struct call_case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string out;
    };
    // The rows depend on their order: the second bind is refused because the first succeeded, and
    // accept works on the socket bound before it. Number 7 was never handed out, and connect has
    // no banner, hence its empty text.
    const call_case cases[] = {
        {"socket", [&] { return s = kiv_tcp_socket(CLIENT); }, 0, banner("kiv_tcp_socket")},
        {"socket again", [&] { return t = kiv_tcp_socket(CLIENT); }, 1, banner("kiv_tcp_socket")},
        {"bind", [&] { return kiv_tcp_bind(s, kOwnAddr); }, 0, banner("kiv_tcp_bind")},
        {"bind refused", [&] { return kiv_tcp_bind(s, kOwnAddr); }, -1, banner("kiv_tcp_bind")},
        {"accept", [&] { return kiv_tcp_accept(s, &a); }, 0, banner("kiv_tcp_accept")},
        {"accept refused", [&] { return kiv_tcp_accept(7, &a); }, -1, banner("kiv_tcp_accept")},
        {"recv refused", [&] { return kiv_tcp_recv(-3, buf, 8); }, -1, banner("kiv_tcp_recv")},
        {"connect", [&] { return kiv_tcp_connect(t, kServerAddr); }, 0, ""},
        {"close", [&] { return kiv_tcp_close(t); }, -1, kCloseBanner},
    };
    for (const call_case& c : cases) {
        // -2 is not a result any row expects, so a call that never ran cannot match.
        int result = -2;
        EXPECT_EQ(step([&] { result = c.call(); }), c.out) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_EQ(get_state(rec(s)), ESTABLISHED) << "accept at level 1 ends at once";
    EXPECT_EQ(get_state(rec(t)), CLOSED);
}

// A send step prints a PDU dump, an address dump and a socket dump: at
// debug 0 only the address dump's separator is left.
TEST_F(SocketTable, Debug0SendLeavesOneLineOfDashes) {
    version = 1;
    const int s = kiv_tcp_socket(CLIENT);
    peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);
    ASSERT_EQ(kiv_tcp_connect(s, kServerAddr), 0);
    char msg[] = "hi";
    int sent = -2;
    // The length 3 includes the terminating zero of the text, and the peer must receive that zero
    // too.
    EXPECT_EQ(step([&] { sent = kiv_tcp_send(s, msg, 3); }), kShort + "Packet envoye\n");
    EXPECT_EQ(sent, 3);
    std::string payload;
    EXPECT_TRUE(recv_pdu(peer, 1000, &payload).has_value());
    EXPECT_EQ(payload, std::string("hi\0", 3));
}

TEST_F(SocketTable, TheLast1024thRecordIsTheLimit) {
    for (int i = 0; i < MAX_SOCKETS; ++i) ASSERT_EQ(kiv_tcp_socket(CLIENT), i);
    // The second attempt shows that a refusal leaves the counter alone. If each refusal moved it,
    // later calls would compare against an index outside the table.
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(step([] { EXPECT_EQ(kiv_tcp_socket(CLIENT), -1); }), banner("kiv_tcp_socket"));
        EXPECT_EQ(socket_desc.load(), MAX_SOCKETS) << "a record beyond the table was taken";
    }
    EXPECT_EQ(valid_socket(MAX_SOCKETS - 1), 1);
    EXPECT_EQ(valid_socket(MAX_SOCKETS), 0);
    EXPECT_EQ(kiv_tcp_bind(MAX_SOCKETS - 1, kOwnAddr), 0);
}

// ---- A failed network set-up --------------------------------------------------------

class FailedSetUp : public SocketTable, public ::testing::WithParamInterface<start_mode> {};

// The record is taken before the network is set up, so a failed call returns -1 yet still uses up
// a number and prints a normal dump.
TEST_P(FailedSetUp, LeavesAValidIdleRecordBehindTheFailure) {
    const start_mode mode = GetParam();
    const uint16_t own = mode == SERVER ? SERVER_UDP_PORT : CLIENT_UDP_PORT;
    const uint16_t other = mode == SERVER ? CLIENT_UDP_PORT : SERVER_UDP_PORT;
    peer = open_peer(own, other);  // takes the port the set-up needs
    debug = 1;
    // Counted after the peer is open, so its descriptor is in both counts and only what the set-up
    // itself leaves behind can make a difference.
    const int fds = entries_of("/proc/self/fd");
    const int tasks = entries_of("/proc/self/task");

    int s = -2;
    EXPECT_EQ(step([&] { s = kiv_tcp_socket(mode); }), banner("kiv_tcp_socket") + fresh_dump(0));
    EXPECT_EQ(s, -1);
    EXPECT_EQ(socket_desc.load(), 1);
    EXPECT_EQ(fd_of(0), 0);
    EXPECT_EQ(get_state(rec(0)), IDLE);
    EXPECT_EQ(valid_socket(0), 1);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds) << "the failed set-up left a descriptor open";
    EXPECT_EQ(entries_of("/proc/self/task"), tasks) << "a reception thread runs without a set-up";
    std::string payload = "x";
    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, 0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0, 0, payload.data(), 1);
    EXPECT_EQ(IP_send(pdu, kServerAddr), -1) << "the layer is not set up";

    debug = 0;
    EXPECT_EQ(kiv_tcp_bind(0, kOwnAddr), 0) << "the record left behind is a usable socket";
    EXPECT_EQ(kiv_tcp_socket(mode), -1);
    // The second failure used up record 1 as well, which is why the successful call below returns
    // 2.
    EXPECT_EQ(socket_desc.load(), 2);

    // A later call tries the set-up again.
    close_peer(peer);
    EXPECT_EQ(kiv_tcp_socket(mode), 2);
    // In SERVER mode the reception thread prints this line on its own schedule, so the test has to
    // wait for it and not read the capture at once.
    if (mode == SERVER) {
        EXPECT_TRUE(wait_for_output("je vais recv")) << captured();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedSetUp, ::testing::Values(CLIENT, SERVER),
                         [](const auto& info) { return info.param == SERVER ? "Server" : "Client"; });

// ---- What a version value stands for ------------------------------------------------------

struct version_case {
    int8_t version;
    bool handshake;  // level 4: connect opens with SYN, SYN-ACK, ACK
};
// An int8_t streams as a character, so it is widened to int. googletest finds this function by the
// argument's type, so it must stay in the same namespace as version_case.
void PrintTo(const version_case& c, std::ostream* os) { *os << "version " << int{c.version}; }

class VersionAsLevel : public SocketTable, public ::testing::WithParamInterface<version_case> {};

TEST_P(VersionAsLevel, ConnectAndAcceptFollowTheClampedLevel) {
    const version_case& c = GetParam();
    version = c.version;
    timeout = 5000;
    const int s = kiv_tcp_socket(CLIENT);
    peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);

    if (!c.handshake) {
        // Levels 1 to 3: no peer needed, nothing sent.
        EXPECT_EQ(kiv_tcp_connect(s, kServerAddr), 0);
        EXPECT_EQ(get_state(rec(s)), ESTABLISHED);
        // The peer was opened before connect, so a datagram sent by mistake would be waiting here.
        EXPECT_TRUE(drain_pdus(peer, 30).empty()) << "connect sent a datagram";
        const int t = kiv_tcp_socket(CLIENT);
        kiv_tcp_sock_addr a{};
        EXPECT_EQ(kiv_tcp_accept(t, &a), 0);
        EXPECT_EQ(get_state(rec(t)), ESTABLISHED);
        return;
    }

    // Level 4: the test answers the SYN, whatever comes, so connect always ends.
    std::optional<kiv_tcp_header> syn;
    // Both results are written by the responder thread and read only after the join, so they need
    // no lock.
    std::optional<kiv_tcp_header> ack;
    std::thread responder([&] {
        syn = recv_pdu(peer, 2000);
        // Sequence number 1 with SYN and ACK set; the client's answer must carry this number back,
        // hence the ack_num of 1 expected below.
        send_pdu(peer, header(1234, 0, 1, 0, 1, 1));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            auto h = recv_pdu(peer, 100);
            // Repeated SYNs may arrive ahead of the answer, so anything but a pure ACK is skipped.
            // The deadline ends the loop if none comes, and the test then fails instead of
            // hanging.
            if (h && h->ack == 1 && h->syn == 0) {
                ack = h;
                break;
            }
        }
    });
    EXPECT_EQ(kiv_tcp_connect(s, kServerAddr), 0);
    responder.join();
    ASSERT_TRUE(syn.has_value()) << "no SYN was sent";
    EXPECT_EQ(syn->syn, 1);
    EXPECT_EQ(syn->ack, 0);
    EXPECT_EQ(syn->dest_port, 1234);
    EXPECT_EQ(syn->seq_num, 0u);
    EXPECT_EQ(syn->ack_num, KIV_TCP_NO_NUMBER);
    ASSERT_TRUE(ack.has_value()) << "the SYN-ACK was not answered";
    EXPECT_EQ(ack->ack_num, 1u);
    EXPECT_EQ(get_state(rec(s)), ESTABLISHED);
}

// 0 and 9 lie outside levels 1 to 4 and must act as the nearest one: 0 like 1, without a
// handshake, and 9 like 4, with one.
INSTANTIATE_TEST_SUITE_P(Versions, VersionAsLevel,
                         ::testing::Values(version_case{0, false}, version_case{1, false}, version_case{3, false},
                                           version_case{4, true}, version_case{9, true}),
                         [](const auto& info) { return "Version" + std::to_string(info.param.version); });

}  // namespace
