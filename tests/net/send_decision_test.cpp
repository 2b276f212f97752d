// The core's replaceable send decision (scripted loss, delayed datagrams),
// its observer of datagrams and its counts, and the waiter's lines at very
// short periods. A raw UDP socket in the test plays the peer process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;
using clock_type = std::chrono::steady_clock;

// Calls IP_send and IP_recv directly, with ip_decide replaced by a small function of the datagram
// number, and checks the outcome from three sides: what the raw peer receives, what ip_observe was
// told and what ip_stats counts. The hooks are set before client_with_peer brings the core up, and
// TearDown clears them. Observed events go into one global list under a lock, since a delayed
// datagram is reported while the test itself is busy elsewhere. The last test sends through
// kiv_tcp_send instead and matches the printed lines against the waiter's counters.
const kiv_tcp_sock_addr kAnyAddr{"127.0.0.1", 10, 1234};

// Only the sequence number and the payload vary, so a test can tell its datagrams apart at the
// peer by seq_num alone.
kiv_tcp_pdu numbered_pdu(uint32_t seq, std::string& payload) {
    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, 0, 1234, seq, KIV_TCP_NO_NUMBER, 0, 0, 0, payload.data(),
                    static_cast<int32_t>(payload.size()));
    return pdu;
}

// What the observer saw, in order.
struct seen_event {
    ip_event event;
    uint64_t number;
    uint32_t seq;
    int32_t payload_size;
};
std::mutex seen_lock;
std::vector<seen_event> seen;
// The header is decoded inside the callback and only plain values are stored, so no entry depends
// on the datagram's buffer after the callback returns.
void record_event(ip_event ev, uint64_t number, const unsigned char* header, const unsigned char*, int32_t size) {
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({ev, number, decode_kiv_tcp_header(header).seq_num, size});
}
// Returns a copy made under the lock, so a test can index it even if another event is recorded
// meanwhile.
std::vector<seen_event> seen_so_far() {
    std::lock_guard<std::mutex> g(seen_lock);
    return seen;
}

// Drops datagrams 2 and 4; delays nothing.
ip_send_decision drop_two_and_four(uint64_t n) { return {n == 2 || n == 4, 0}; }
// Datagram 1 leaves 80 ms late; the others at once.
ip_send_decision delay_first(uint64_t n) { return {false, n == 1 ? 80000u : 0u}; }

class SendDecision : public ::testing::Test {
protected:
    void SetUp() override {
        debug = 0;
        set_loss_rate(0);
        capture_start();
    }
    // The hooks are process-wide, so they go back to null before the peer and the capture they
    // work beside are closed.
    void TearDown() override {
        ip_decide = nullptr;
        ip_observe = nullptr;
        close_peer(peer);
        capture_stop();
    }
    // A failed ASSERT leaves only this helper, not the calling test, which would then go on with a
    // peer that was never opened.
    void client_with_peer() {
        ASSERT_EQ(initialize_components(CLIENT), 1);
        peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);
    }
    // Keeps the order of arrival, so a single vector comparison covers loss, reordering and
    // repeats.
    std::vector<uint32_t> arrived(int ms) {
        std::vector<uint32_t> seqs;
        for (const kiv_tcp_header& h : drain_pdus(peer, ms)) seqs.push_back(h.seq_num);
        return seqs;
    }
    raw_peer peer;
};

TEST_F(SendDecision, ScriptedLossDropsExactlyTheNamedDatagramsAndDrawsNothing) {
    ip_decide = drop_two_and_four;
    ip_observe = record_event;
    client_with_peer();
    std::string payload = "abc";
    // A drop is invisible to the caller: datagrams 2 and 4 also return the payload size, 3, and
    // also count in datagrams_sent, hence 5 sent and 2 dropped.
    for (uint32_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(IP_send(numbered_pdu(seq, payload), kAnyAddr), 3);
    EXPECT_EQ(arrived(200), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(count_of(captured(), "[ZOVURI-CORE] Perte du paquet\n"), 2);
    const ip_counters c = ip_stats();
    EXPECT_EQ(c.datagrams_sent, 5u);
    EXPECT_EQ(c.datagrams_dropped, 2u);
    // The generator was never drawn: its next value is a fresh process's first.
    EXPECT_EQ(std::rand(), 1804289383);
    const std::vector<seen_event> ev = seen_so_far();
    ASSERT_EQ(ev.size(), 5u);
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].number, i + 1);
        EXPECT_EQ(ev[i].seq, i + 1);
        EXPECT_EQ(ev[i].payload_size, 3);
        // Index i holds datagram i + 1, so indexes 1 and 3 are the dropped datagrams 2 and 4.
        EXPECT_EQ(ev[i].event, (i == 1 || i == 3) ? ip_event::dropped : ip_event::sent);
    }
}

TEST_F(SendDecision, DelayedDatagramLeavesLaterWithoutHoldingTheSender) {
    ip_decide = delay_first;
    ip_observe = record_event;
    client_with_peer();
    std::string payload = "late";
    const auto start = clock_type::now();
    EXPECT_EQ(IP_send(numbered_pdu(1, payload), kAnyAddr), 4);
    EXPECT_EQ(IP_send(numbered_pdu(2, payload), kAnyAddr), 4);
    // Half of the 80 ms delay: an IP_send that slept through the delay could not stay under it.
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(40)) << "the sender was held";
    auto first = recv_pdu(peer, 2000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->seq_num, 2u) << "the delayed datagram overtook the next one";
    auto second = recv_pdu(peer, 2000);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->seq_num, 1u);
    // The clock started before the first send, so a correct delay cannot measure short. There is
    // no upper limit, as a busy machine may add any amount.
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(80));
    // Receipt at the peer does not prove that the matching sent event is recorded yet, so the
    // drain comes before the list is read.
    ip_delay_drain();
    const std::vector<seen_event> ev = seen_so_far();
    // Two sends give three events: datagram 1 is reported as delayed when decided and as sent when
    // it leaves, under the same number.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].event, ip_event::delayed);
    EXPECT_EQ(ev[0].number, 1u);
    EXPECT_EQ(ev[1].event, ip_event::sent);
    EXPECT_EQ(ev[1].number, 2u);
    EXPECT_EQ(ev[2].event, ip_event::sent);
    EXPECT_EQ(ev[2].number, 1u);
    EXPECT_EQ(ip_stats().datagrams_dropped, 0u);
}

TEST_F(SendDecision, DrainReturnsOnceEveryDelayedDatagramHasLeft) {
    ip_decide = delay_first;
    client_with_peer();
    std::string payload = "x";
    IP_send(numbered_pdu(1, payload), kAnyAddr);
    ip_delay_drain();
    // 20 ms is well under the 80 ms delay, so the datagram is found only if it had already left
    // when the drain returned.
    EXPECT_EQ(arrived(20), (std::vector<uint32_t>{1})) << "drained before the datagram left";
}

TEST_F(SendDecision, ReceivedPdusAreCountedAndObservedWithThePayloadTaken) {
    ip_observe = record_event;
    client_with_peer();
    send_pdu(peer, header(1234, 0, 7, KIV_TCP_NO_NUMBER, 0, 0), "hello");
    send_pdu(peer, header(1234, 0, 8, KIV_TCP_NO_NUMBER, 0, 0), "world");
    unsigned char area[3];
    kiv_tcp_pdu pdu{};
    pdu.payload = {area, sizeof area};
    EXPECT_EQ(IP_recv(&pdu, nullptr, 2000), 3);  // cut to the caller's capacity
    // With no room at all the PDU is still consumed and counted: 0 means an empty payload here,
    // while the observer is told the size taken, not the 5 bytes sent.
    pdu.payload = {nullptr, 0};
    EXPECT_EQ(IP_recv(&pdu, nullptr, 2000), 0);  // header only
    EXPECT_EQ(ip_stats().pdus_received, 2u);
    const std::vector<seen_event> ev = seen_so_far();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, ip_event::received);
    EXPECT_EQ(ev[0].number, 1u);
    EXPECT_EQ(ev[0].seq, 7u);
    EXPECT_EQ(ev[0].payload_size, 3);
    EXPECT_EQ(ev[1].number, 2u);
    EXPECT_EQ(ev[1].seq, 8u);
    EXPECT_EQ(ev[1].payload_size, 0);
}

// A payload size whose datagram would pass INT32_MAX bytes is refused as a
// negative one is: nothing sent, drawn, printed or counted.
TEST_F(SendDecision, PayloadSizeThatOverflowsTheDatagramIsRefused) {
    client_with_peer();
    char byte = 'x';
    // The middle value is the smallest one that overflows: with the header added it makes
    // INT32_MAX + 1. The refusal must come before the payload is read, because only one byte
    // stands behind the pointer.
    for (int32_t size : {INT32_MAX, INT32_MAX - KIV_TCP_HEADER_SIZE + 1, -1}) {
        kiv_tcp_pdu pdu{};
        set_kiv_tcp_pdu(&pdu, 0, 1234, 0, KIV_TCP_NO_NUMBER, 0, 0, 0, &byte, size);
        EXPECT_EQ(IP_send(pdu, kAnyAddr), -1) << size;
    }
    EXPECT_EQ(ip_stats().datagrams_sent, 0u);
    // Holds only while nothing else in this process has called rand, so the test needs a process
    // of its own.
    EXPECT_EQ(std::rand(), 1804289383);
    EXPECT_TRUE(arrived(50).empty());
    EXPECT_EQ(captured(), "");
}

// At periods of a few microseconds the stop lands anywhere in a waiter's
// life; it must never cut or repeat one of the waiter's lines. The peer
// acknowledges only every 100th copy, so most rounds are silent.
TEST(WaiterAtTinyPeriods, EveryWaiterLineAppearsExactlyOncePerRound) {
    version = 2;
    debug = 1;
    timeout = 3;
    set_loss_rate(0);
    capture_start();
    raw_peer peer = open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT);
    const int sock = kiv_tcp_socket(CLIENT);
    ASSERT_EQ(sock, 0);
    ASSERT_EQ(kiv_tcp_connect(sock, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}), 0);

    std::atomic<bool> done{false};
    std::thread answering([&] {
        int copies[2] = {0, 0};
        while (!done.load()) {
            // The 20 ms limit lets the loop look at done again when no datagram comes, so the join
            // below ends.
            auto h = recv_pdu(peer, 20);
            // Data numbers alternate between 0 and 1; skipping larger ones also keeps the index
            // inside copies.
            if (!h || h->seq_num > 1) continue;
            // The counts run on across messages with the same number, so a message may need fewer
            // than 100 copies when earlier ones left a remainder.
            if (++copies[h->seq_num] % 100 == 0) send_pdu(peer, header(1234, 0, KIV_TCP_NO_NUMBER, h->seq_num, 0, 1));
        }
    });
    char msg[] = "m";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(kiv_tcp_send(sock, msg, 2), 2);
    done.store(true);
    // The thread uses the peer, so it must have ended before the peer is closed.
    answering.join();
    close_peer(peer);
    const std::string out = captured();
    capture_stop();

    const kiv_tcp_counters c = kiv_tcp_stats();
    // Guards the test's worth: with few rounds, the equalities below would hold without the stop
    // ever having landed at an awkward moment.
    ASSERT_GT(c.wait_rounds, 200u);
    const auto rounds = static_cast<int>(c.wait_rounds);
    EXPECT_EQ(count_of(out, "avant creation thread TAA\n"), rounds);
    EXPECT_EQ(count_of(out, "aprés creation thread TAA\n"), rounds);
    EXPECT_EQ(count_of(out, "début du TAA: thread d'attente de ACK'\n"), rounds);
    // A waiter that took a PDU prints the receive's line and its own, once each.
    const auto received = static_cast<int>(c.pdus_received);
    EXPECT_EQ(count_of(out, "debug : 169\n"), received);
    EXPECT_EQ(count_of(out, "TAA: reception effectuee, autodestruction entamee\n"), received);
    EXPECT_EQ(count_of(out, "Pas de pdu recu, envoi d'un doublon\n"), static_cast<int>(c.resends));
    // A silent round leads to exactly one resend, and each round ends in one of three ways: a good
    // acknowledgement, a wrong PDU or silence.
    EXPECT_EQ(c.silent_rounds, c.resends);
    EXPECT_EQ(c.good_acks, 20u);
    EXPECT_EQ(c.good_acks + c.wrong_pdus + c.silent_rounds, c.wait_rounds);
}

}  // namespace
