// The engine in CLIENT mode, with a raw UDP socket in the test playing the
// server process (UDP port 13484, protocol port 1234). The peer either has
// its answer queued before the call (the waiter of round 1 then takes it at
// once) or answers as soon as it sees the client's PDU, well inside the
// round's period.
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
constexpr int32_t kPeriod = 50000;  // microseconds
constexpr int kWaitMs = 2000;       // for a PDU that must come

const kiv_tcp_sock_addr kServer{"127.0.0.1", 10, kServerPort};

class ClientSide : public ::testing::Test {
protected:
    void start(int level, uint16_t loss = 0) {
        version = static_cast<int8_t>(level);
        debug = 1;
        timeout = kPeriod;
        set_loss_rate(loss);
        capture_start();
        peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);
        sock = kiv_tcp_socket(CLIENT);
        ASSERT_EQ(sock, 0);
    }
    void TearDown() override {
        if (caller.joinable()) caller.join();
        close_peer(peer);
        capture_stop();
    }

    // kiv_tcp_send and kiv_tcp_connect block for whole rounds: run them beside the peer.
    void send_async(const std::string& msg) {
        message = msg;
        caller = std::thread([this] { result = kiv_tcp_send(sock, message.data(), static_cast<int>(message.size())); });
    }
    void connect_async() {
        caller = std::thread([this] { result = kiv_tcp_connect(sock, kServer); });
    }
    int finish() {
        caller.join();
        return result;
    }
    // The next PDU must be data with this bit; returns its payload.
    std::string expect_data(uint32_t seq) {
        std::string payload;
        auto h = recv_pdu(peer, kWaitMs, &payload);
        EXPECT_TRUE(h.has_value()) << captured();
        if (!h) return {};
        EXPECT_EQ(h->source_port, 0);
        EXPECT_EQ(h->dest_port, kServerPort);
        EXPECT_EQ(h->seq_num, seq);
        EXPECT_EQ(h->ack_num, kNone);
        EXPECT_EQ(h->syn, 0);
        EXPECT_EQ(h->ack, 0);
        return payload;
    }
    void ack(uint32_t ack_num) { send_pdu(peer, header(kServerPort, 0, kNone, ack_num, 0, 1)); }
    void syn_ack() { send_pdu(peer, header(kServerPort, 0, 0, 0, 1, 1)); }
    // One acknowledged message, the peer answering at once.
    void acked_message(const std::string& text) {
        const uint32_t bit = static_cast<uint32_t>(field_load(tab_sockets[sock].NoSeqLoc));
        send_async(text);
        EXPECT_EQ(expect_data(bit), text);
        ack(bit);
        EXPECT_EQ(finish(), static_cast<int>(text.size()));
    }
    int rounds() { return count_of(captured(), "avant creation thread TAA\n"); }
    bool nothing_more(int ms = 30) { return drain_pdus(peer, ms).empty(); }

    int sock = -1;
    raw_peer peer;
    std::thread caller;
    std::string message;
    std::atomic<int> result{-2};
};

// ---- Level 1 ---------------------------------------------------------------------

TEST_F(ClientSide, LevelOneConnectsAtOnceAndSendsOnceEvenWhenLost) {
    start(1, 100);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    EXPECT_EQ(get_state(tab_sockets[sock]), ESTABLISHED);
    char msg[] = "hello";
    EXPECT_EQ(kiv_tcp_send(sock, msg, 6), 6);  // dropped, yet reported sent
    EXPECT_EQ(count_of(captured(), "[ZOVURI-CORE] Perte du paquet\n"), 1);
    EXPECT_EQ(rounds(), 0);
    EXPECT_TRUE(nothing_more());
}

TEST(ClientSideDeath, SendOnASocketThatIsNotConnectedEndsTheProcess) {
    version = 2;
    auto send_unconnected = [](int which) {
        const int s = kiv_tcp_socket(CLIENT);
        char msg[] = "x";
        kiv_tcp_send(which < 0 ? s : which, msg, 2);
    };
    EXPECT_EXIT(send_unconnected(-1), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(send_unconnected(5000), ::testing::ExitedWithCode(1), "");  // outside the table
}

// ---- Level 2: stop-and-wait ----------------------------------------------------

TEST_F(ClientSide, AcknowledgedMessageTakesOneRoundAndFlipsTheBit) {
    start(2);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    acked_message("one\n");
    EXPECT_EQ(rounds(), 1);
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqLoc), 1);
    EXPECT_EQ(get_state(tab_sockets[sock]), ESTABLISHED);
    acked_message("two\n");  // carries bit 1
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqLoc), 0);
    EXPECT_EQ(count_of(captured(), "le bon Ack a été reçu\n"), 2);
}

TEST_F(ClientSide, LostDataPduIsResentAfterASilentRound) {
    start(2, 50);
    ASSERT_EQ(drop_pattern(3, 50), (std::vector<bool>{false, true, false}));
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    acked_message("first\n");  // datagram 0 goes out
    send_async("second\n");    // datagram 1 is dropped, its resend (2) goes out
    EXPECT_EQ(expect_data(1), "second\n");
    ack(1);
    EXPECT_EQ(finish(), 7);
    EXPECT_EQ(rounds(), 3);
    EXPECT_EQ(count_of(captured(), "Pas de pdu recu, envoi d'un doublon\n"), 1);
    EXPECT_TRUE(nothing_more());
}

TEST_F(ClientSide, LostAckMeansTheSameDataPduTwice) {
    start(2);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    send_async("msg\n");
    EXPECT_EQ(expect_data(0), "msg\n");  // its ACK "lost": no answer
    EXPECT_EQ(expect_data(0), "msg\n");  // the resend, unchanged
    ack(0);
    EXPECT_EQ(finish(), 4);
    EXPECT_EQ(rounds(), 2);
}

TEST_F(ClientSide, StaleAckIsRefusedWithoutAResendInItsRound) {
    start(2);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    ack(1);  // the previous message's ACK, still queued
    send_async("msg\n");
    EXPECT_EQ(expect_data(0), "msg\n");
    EXPECT_EQ(expect_data(0), "msg\n");  // resent only after round 2, the silent one
    ack(0);
    EXPECT_EQ(finish(), 4);
    EXPECT_EQ(rounds(), 3);
    EXPECT_EQ(count_of(captured(), "mauvais pdu reçu\n"), 1);
    // Each event counted once, where it happened.
    const kiv_tcp_counters c = kiv_tcp_stats();
    EXPECT_EQ(c.wait_rounds, 3u);
    EXPECT_EQ(c.silent_rounds, 1u);
    EXPECT_EQ(c.resends, 1u);
    EXPECT_EQ(c.wrong_pdus, 1u);
    EXPECT_EQ(c.good_acks, 1u);
    EXPECT_EQ(c.datagrams_sent, 2u);
    EXPECT_EQ(c.datagrams_dropped, 0u);
    EXPECT_EQ(c.pdus_received, 2u);
    kiv_tcp_stats_reset();
    const kiv_tcp_counters zero = kiv_tcp_stats();
    EXPECT_EQ(zero.wait_rounds + zero.good_acks + zero.datagrams_sent + zero.pdus_received, 0u);
}

TEST_F(ClientSide, TwoPdusInOneRoundAreTakenOneRoundEach) {
    start(2);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    ack(1);
    ack(0);
    send_async("msg\n");
    EXPECT_EQ(expect_data(0), "msg\n");
    EXPECT_EQ(finish(), 4);
    EXPECT_EQ(rounds(), 2);
    EXPECT_EQ(count_of(captured(), "mauvais pdu reçu\n"), 1);
    EXPECT_TRUE(nothing_more()) << "the good ACK was queued: no resend";
}

TEST_F(ClientSide, RepeatedSynAckIsAnsweredAndNeverTakenForTheDataAck) {
    start(2);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    syn_ack();  // ack 1 and ack_num 0, as the data's bit: still not its acknowledgement
    send_async("msg\n");
    EXPECT_EQ(expect_data(0), "msg\n");
    auto reply = recv_pdu(peer, kWaitMs);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->source_port, 0);
    EXPECT_EQ(reply->dest_port, kServerPort);
    EXPECT_EQ(reply->seq_num, kNone);
    EXPECT_EQ(reply->ack_num, 0u);
    EXPECT_EQ(reply->syn, 0);
    EXPECT_EQ(reply->ack, 1);
    ack(0);
    EXPECT_EQ(finish(), 4);
    EXPECT_EQ(rounds(), 2);
    EXPECT_EQ(count_of(captured(), "PDU SYN ACK recu a nouveau (Doublon) \n"), 1);
    EXPECT_EQ(count_of(captured(), "Pas de pdu recu"), 0) << "no data resend in that round";
    EXPECT_EQ(kiv_tcp_stats().syn_acks_during_data, 1u);
    EXPECT_EQ(kiv_tcp_stats().good_acks, 1u);
}

// ---- Level 3: the loss window -----------------------------------------------------

TEST_F(ClientSide, SevenSuccessesRefuseALoss) {
    start(3);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    for (int i = 0; i < 7; ++i) acked_message("m\n");
    send_async("eighth\n");
    EXPECT_EQ(expect_data(1), "eighth\n");
    EXPECT_EQ(expect_data(1), "eighth\n");  // refused, so resent
    ack(1);
    EXPECT_EQ(finish(), 7);
    EXPECT_EQ(count_of(captured(), "============Perte inacceptable=============\n"), 1);
    EXPECT_EQ(count_of(captured(), "Perte Acceptée"), 0);
    EXPECT_EQ(kiv_tcp_stats().losses_refused, 1u);
    EXPECT_EQ(kiv_tcp_stats().losses_accepted, 0u);
}

TEST_F(ClientSide, EightSuccessesAcceptALossThatKeepsTheBit) {
    start(3);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    for (int i = 0; i < 8; ++i) acked_message("m\n");
    const int before = rounds();

    send_async("given up\n");  // delivered, but its ACK is lost
    EXPECT_EQ(expect_data(0), "given up\n");
    EXPECT_EQ(finish(), 9);
    EXPECT_EQ(rounds(), before + 1);
    EXPECT_EQ(count_of(captured(), "===========Perte Acceptée============\n"), 1);
    EXPECT_EQ(kiv_tcp_stats().losses_accepted, 1u);
    EXPECT_TRUE(nothing_more()) << "a given-up message is not resent";
    EXPECT_EQ(get_state(tab_sockets[sock]), ESTABLISHED);
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqLoc), 0);

    // The next message carries the same bit (a receiver that got the given-up
    // one takes it for a repeat); its success is the tenth outcome: entry 0.
    acked_message("after\n");
    const enhanced_socket s = snapshot(tab_sockets[sock]);
    const int8_t expected[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(std::memcmp(s.buffer.table, expected, 10), 0);
    EXPECT_EQ(s.buffer.last_index, 0);
}

TEST_F(ClientSide, ConnectClearsTheWindow) {
    start(3);
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    for (int i = 0; i < 2; ++i) acked_message("m\n");
    ASSERT_EQ(kiv_tcp_connect(sock, kServer), 0);
    const enhanced_socket s = snapshot(tab_sockets[sock]);
    for (int8_t v : s.buffer.table) EXPECT_EQ(v, 0);
    EXPECT_EQ(s.buffer.last_index, 0);
    EXPECT_EQ(s.NoSeqLoc, 0);
}

// ---- Level 4: the active open ---------------------------------------------------

void expect_syn(const std::optional<kiv_tcp_header>& h) {
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->source_port, 0);
    EXPECT_EQ(h->dest_port, kServerPort);
    EXPECT_EQ(h->seq_num, 0u);
    EXPECT_EQ(h->ack_num, kNone);
    EXPECT_EQ(h->syn, 1);
    EXPECT_EQ(h->ack, 0);
}

void expect_open_ack(const std::optional<kiv_tcp_header>& h) {
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->seq_num, kNone);
    EXPECT_EQ(h->ack_num, 0u);
    EXPECT_EQ(h->syn, 0);
    EXPECT_EQ(h->ack, 1);
}

TEST_F(ClientSide, OpenAnswersEverySynAckAndEndsAfterASilentRound) {
    start(4);
    connect_async();
    expect_syn(recv_pdu(peer, kWaitMs));
    syn_ack();
    syn_ack();  // the resender's immediate copy
    expect_open_ack(recv_pdu(peer, kWaitMs));
    expect_open_ack(recv_pdu(peer, kWaitMs));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(rounds(), 3);
    EXPECT_EQ(count_of(captured(), "Bon PDU SYN ACK recu \n"), 2);
    EXPECT_EQ(get_state(tab_sockets[sock]), ESTABLISHED);
    EXPECT_EQ(field_load(tab_sockets[sock].NoSeqDist), 0);
    EXPECT_TRUE(nothing_more());
}

TEST_F(ClientSide, LostSynIsRepeatedOncePerSilentRound) {
    start(4);
    connect_async();
    expect_syn(recv_pdu(peer, kWaitMs));  // "lost": no answer
    expect_syn(recv_pdu(peer, kWaitMs));
    expect_syn(recv_pdu(peer, kWaitMs));
    syn_ack();
    expect_open_ack(recv_pdu(peer, kWaitMs));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count_of(captured(), "SYN ACK pas encore recu, envoi d'un doublon du syn\n"), 2);
    EXPECT_EQ(rounds(), 4);
    EXPECT_EQ(kiv_tcp_stats().syn_resends, 2u);
    EXPECT_EQ(kiv_tcp_stats().syn_acks_answered, 1u);
    EXPECT_EQ(kiv_tcp_stats().silent_rounds, 3u);
}

TEST_F(ClientSide, LostAckIsRepairedByTheNextSynAckCopy) {
    start(4, 50);  // datagram 0 (the SYN) goes out, 1 (the first ACK) is dropped, 2 goes out
    ASSERT_EQ(drop_pattern(3, 50), (std::vector<bool>{false, true, false}));
    connect_async();
    expect_syn(recv_pdu(peer, kWaitMs));
    syn_ack();
    // The ACK is lost on the way; the resender's copy comes a period later.
    EXPECT_TRUE(wait_for_output("[ZOVURI-CORE] Perte du paquet\n", 1, kWaitMs));
    syn_ack();
    expect_open_ack(recv_pdu(peer, kWaitMs));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count_of(captured(), "Bon PDU SYN ACK recu \n"), 2);
}

TEST_F(ClientSide, OtherPduDuringTheOpenIsOnlyReported) {
    start(4);
    ack(0);  // not a SYN-ACK
    connect_async();
    expect_syn(recv_pdu(peer, kWaitMs));
    syn_ack();
    expect_open_ack(recv_pdu(peer, kWaitMs));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count_of(captured(), "Le pdu recu n'est pas un SYN ACK\n"), 1);
    EXPECT_EQ(kiv_tcp_stats().not_syn_ack_during_open, 1u);
    EXPECT_EQ(count_of(captured(), "envoi d'un doublon du syn"), 0) << "no SYN repeat in that round";
}

}  // namespace
