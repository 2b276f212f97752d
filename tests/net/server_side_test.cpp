// The engine in SERVER mode, with a raw UDP socket in the test playing the
// client process (UDP port 13485, protocol port 0). Loss 0 throughout: every
// datagram the engine sends arrives, so each case says exactly what leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/support.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;

constexpr uint16_t kServerPort = 1234;
constexpr uint32_t kNone = KIV_TCP_NO_NUMBER;

class ServerSide : public ::testing::Test {
protected:
    void start(int level) {
        version = static_cast<int8_t>(level);
        debug = 1;
        timeout = 5000;
        set_loss_rate(0);
        capture_start();
        sock = kiv_tcp_socket(SERVER);
        ASSERT_EQ(sock, 0);
        ASSERT_EQ(kiv_tcp_bind(sock, kiv_tcp_sock_addr{"127.0.0.1", 10, kServerPort}), 0);
        peer = open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT);
        ASSERT_TRUE(wait_for_output("je vais recv"));
    }
    void TearDown() override {
        if (acceptor.joinable()) acceptor.join();
        close_peer(peer);
        capture_stop();
    }
    // kiv_tcp_accept blocks at level 4: run it beside the test.
    void accept_async() {
        acceptor = std::thread([this] { accept_result = kiv_tcp_accept(sock, &accepted); });
        ASSERT_TRUE(wait_for_output("état du socket en attendant"));
    }
    // Sends a PDU and waits until the intake has finished with it.
    void deliver(const kiv_tcp_header& h, std::string_view payload = {}) {
        const int before = count_of(captured(), "je vais recv");
        send_pdu(peer, h, payload);
        ASSERT_TRUE(wait_for_output("je vais recv", before + 1)) << captured();
    }
    // The full passive open: SYN in, SYN-ACK out, ACK in.
    void open_connection() {
        accept_async();
        deliver(header(0, kServerPort, 0, kNone, 1, 0));
        deliver(header(0, kServerPort, kNone, 0, 0, 1));
        acceptor.join();
        ASSERT_EQ(accept_result, 0);
        drain_pdus(peer, 20);
    }
    std::string receive(int capacity = 2000) {
        std::string buf(static_cast<std::size_t>(capacity), '\0');
        const int n = kiv_tcp_recv(sock, buf.data(), capacity);
        return buf.substr(0, static_cast<std::size_t>(n < 0 ? 0 : n));
    }
    void expect_ack(const std::optional<kiv_tcp_header>& h, uint32_t ack_num, uint16_t dest_port) {
        ASSERT_TRUE(h.has_value()) << "no acknowledgement\n" << captured();
        EXPECT_EQ(h->source_port, kServerPort);
        EXPECT_EQ(h->dest_port, dest_port);
        EXPECT_EQ(h->seq_num, kNone);
        EXPECT_EQ(h->ack_num, ack_num);
        EXPECT_EQ(h->syn, 0);
        EXPECT_EQ(h->ack, 1);
        EXPECT_EQ(h->fin, 0);
    }

    int sock = -1;
    raw_peer peer;
    std::thread acceptor;
    std::atomic<int> accept_result{-2};
    kiv_tcp_sock_addr accepted{};
};

// ---- Level 1: whatever arrives is delivered, nothing is acknowledged --------

TEST_F(ServerSide, LevelOneDeliversEveryPduAndAnswersNothing) {
    start(1);
    kiv_tcp_sock_addr a{};
    ASSERT_EQ(kiv_tcp_accept(sock, &a), 0);  // at once
    EXPECT_EQ(get_state(tab_sockets[sock]), ESTABLISHED);

    deliver(header(0, kServerPort, 7, 9, 0, 1), std::string("ack?\0", 5));  // flags are not looked at
    deliver(header(0, 4321, 0, kNone, 1, 0), "elsewhere");                   // no such socket: delivered all the same
    EXPECT_EQ(receive(), std::string("ack?\0", 5));
    EXPECT_EQ(receive(), "elsewhere");
    EXPECT_EQ(count_of(captured(), "data in the buffer\n"), 2);
    EXPECT_EQ(count_of(captured(), "socket non trouvé\n"), 1);
    EXPECT_TRUE(drain_pdus(peer, 30).empty());
}

// ---- Levels 2 to 4: the ordered rows ------------------------------------------------

TEST_F(ServerSide, NewDataIsAcknowledgedThenQueuedAndARepeatOnlyAcknowledged) {
    start(2);
    ASSERT_EQ(kiv_tcp_accept(sock, &accepted), 0);

    deliver(header(0, kServerPort, 0, kNone, 0, 0), std::string("M\n\0", 3));
    // At levels 1-3 the accepting socket never learns its peer: port 0.
    expect_ack(recv_pdu(peer, 500), 0, 0);
    EXPECT_EQ(receive(), std::string("M\n\0", 3));
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqDist), 1);

    deliver(header(0, kServerPort, 0, kNone, 0, 0), std::string("M\n\0", 3));  // its ACK was lost
    expect_ack(recv_pdu(peer, 500), 0, 0);
    EXPECT_EQ(count_of(captured(), "PDU data recu (Doublon)\n"), 1);
    EXPECT_EQ(app_buffer_length(), 0u) << "a repeat must not be delivered";

    deliver(header(0, kServerPort, 1, kNone, 0, 0), "next");
    expect_ack(recv_pdu(peer, 500), 1, 0);
    EXPECT_EQ(receive(), "next");
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqDist), 0);

    // The acknowledgement leaves before the payload is queued.
    const std::string out = captured();
    const auto r4 = out.find("PDU data recu \n");
    ASSERT_NE(r4, std::string::npos);
    EXPECT_LT(out.find("creation du pdu ACK:", r4), out.find("data in the buffer", r4));
}

struct unexpected_case {
    const char* name;
    int level;
    bool accepted;  // kiv_tcp_accept called first
    kiv_tcp_header h;
    const char* state_shown;
};

void PrintTo(const unexpected_case& c, std::ostream* os) { *os << c.name; }

class ServerUnexpected : public ServerSide, public ::testing::WithParamInterface<unexpected_case> {};

TEST_P(ServerUnexpected, IsReportedAndDropped) {
    const unexpected_case& c = GetParam();
    start(c.level);
    if (c.accepted) {
        ASSERT_EQ(kiv_tcp_accept(sock, &accepted), 0);
    }
    const enhanced_socket before = snapshot(tab_sockets[sock]);

    deliver(c.h, "data");
    const std::string out = captured();
    EXPECT_EQ(count_of(out, "PDU inattendu recu :\n"), 1) << out;
    EXPECT_NE(out.find(std::string("l'état du socket\nSocket File Descriptor: 0\nSocket Protocol State: ") + c.state_shown),
              std::string::npos)
        << out;
    EXPECT_TRUE(drain_pdus(peer, 30).empty());
    EXPECT_EQ(app_buffer_length(), 0u);
    const enhanced_socket after = snapshot(tab_sockets[sock]);
    EXPECT_EQ(after.socket.state, before.socket.state);
    EXPECT_EQ(after.NoSeqDist, before.NoSeqDist);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerUnexpected,
    ::testing::Values(
        // Data before the socket accepts: the socket is only bound.
        unexpected_case{"DataWhileWaiting", 2, false, {0, kServerPort, 0, kNone, 0, 0, 0}, "WAITING"},
        // An acknowledgement on an established socket, a SYN-ACK included.
        unexpected_case{"AckWhileEstablished", 3, true, {0, kServerPort, kNone, 0, 0, 1, 0}, "ESTABLISHED"},
        unexpected_case{"SynAckWhileEstablished", 3, true, {0, kServerPort, 0, 0, 1, 1, 0}, "ESTABLISHED"},
        // A SYN is never data: not delivered as an empty message nobody sent.
        unexpected_case{"SynWhileEstablished", 2, true, {0, kServerPort, 0, kNone, 1, 0, 0}, "ESTABLISHED"},
        // No socket has the port: classified against a blank record.
        unexpected_case{"UnknownPort", 2, true, {0, 999, 0, kNone, 0, 0, 0}, "IDLE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerSide, UnknownPortIsNamedOnlyWithDebug) {
    start(2);
    debug = 0;
    deliver(header(0, 999, 0, kNone, 0, 0));
    EXPECT_EQ(count_of(captured(), "socket non trouvé"), 0);
    EXPECT_EQ(count_of(captured(), "PDU inattendu recu :\n"), 1);
}

// ---- Level 4: the passive open ------------------------------------------------------

TEST_F(ServerSide, OpenAnswersSynResendsSynAckAndEndsOnAck) {
    start(4);
    accept_async();
    deliver(header(0, kServerPort, 0, kNone, 1, 0));

    // The SYN-ACK, then the resender's first copy right after it.
    for (int copy = 0; copy < 2; ++copy) {
        auto h = recv_pdu(peer, 500);
        ASSERT_TRUE(h.has_value()) << captured();
        EXPECT_EQ(h->source_port, kServerPort);
        EXPECT_EQ(h->dest_port, 0);
        EXPECT_EQ(h->seq_num, 0u);
        EXPECT_EQ(h->ack_num, 0u);
        EXPECT_EQ(h->syn, 1);
        EXPECT_EQ(h->ack, 1);
    }
    EXPECT_EQ(get_state(tab_sockets[sock]), SYN_RECEIVED);
    const enhanced_socket s = snapshot(tab_sockets[sock]);
    EXPECT_EQ(s.dist_addr.port, 0);
    EXPECT_EQ(std::string(s.dist_addr.ip_addr, 9), "localhost");
    EXPECT_EQ(s.dist_addr.ip_addr_size, 10);

    // A repeated SYN gets no answer of its own; data is not taken yet.
    deliver(header(0, kServerPort, 0, kNone, 1, 0));
    EXPECT_EQ(count_of(captured(), "Doublon PDU SYN recu\n"), 1);
    deliver(header(0, kServerPort, 0, kNone, 0, 0), "early");
    EXPECT_EQ(count_of(captured(), "PDU inattendu recu :\n"), 1);
    EXPECT_EQ(get_state(tab_sockets[sock]), SYN_RECEIVED);
    for (const auto& h : drain_pdus(peer, 30)) EXPECT_EQ(h.syn, 1) << "only SYN-ACK copies leave";

    // Any ACK ends the open, whatever its numbers.
    deliver(header(0, kServerPort, 77, 55, 0, 1));
    acceptor.join();
    EXPECT_EQ(accept_result, 0);
    EXPECT_EQ(accepted.port, 0);
    EXPECT_TRUE(wait_for_output("!Destruction du TESA!"));
    const std::string out = captured();
    // The accepting thread's dump may come between the two lines.
    EXPECT_EQ(count_of(out, "PDU ACK recu \n"), 1) << out;
    EXPECT_EQ(count_of(out, "Connexion établie\n"), 1) << out;
    EXPECT_LT(out.find("PDU ACK recu \n"), out.find("Connexion établie\n"));
    EXPECT_EQ(count_of(out, "[KIV-TCP] Appel de la fonction: process_syn_pdu\n"), 1);
    EXPECT_EQ(app_buffer_length(), 0u);

    // Then data flows with the expected bit taken from the SYN.
    deliver(header(0, kServerPort, 0, kNone, 0, 0), "hi");
    for (auto h = recv_pdu(peer, 500); h; h = recv_pdu(peer, 50)) {
        if (h->syn == 0) {
            expect_ack(h, 0, 0);
            break;
        }
    }
    EXPECT_EQ(receive(), "hi");
}

TEST_F(ServerSide, SynAckOpensLikeASynButIsARepeatInSynReceived) {
    start(4);
    accept_async();
    deliver(header(0, kServerPort, 0, 0, 1, 1));  // both flags: a SYN for R1
    EXPECT_EQ(get_state(tab_sockets[sock]), SYN_RECEIVED);
    deliver(header(0, kServerPort, 0, 0, 1, 1));  // both flags again: a repeated SYN, not the end
    EXPECT_EQ(count_of(captured(), "Doublon PDU SYN recu\n"), 1);
    EXPECT_EQ(get_state(tab_sockets[sock]), SYN_RECEIVED);
    deliver(header(0, kServerPort, kNone, 0, 0, 1));
    acceptor.join();
    EXPECT_EQ(accept_result, 0);
}

TEST_F(ServerSide, RepeatedAckAndSynAfterTheOpenAreUnexpected) {
    start(4);
    open_connection();
    deliver(header(0, kServerPort, kNone, 0, 0, 1));   // a late copy of the open's ACK
    deliver(header(0, kServerPort, 0, kNone, 1, 0));   // a second client's SYN
    EXPECT_EQ(count_of(captured(), "PDU inattendu recu :\n"), 2);
    EXPECT_EQ(app_buffer_length(), 0u);
    for (const auto& h : drain_pdus(peer, 30)) EXPECT_NE(h.ack, 1) << "nothing is acknowledged";
}

}  // namespace
