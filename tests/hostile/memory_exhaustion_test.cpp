// Memory running out while the server queues a message. The buffer's
// allocator is hooked to fail; this process plays the server (SERVER mode),
// a raw socket or the lab's client side plays the peer.
//
// Wanted: nothing crashes, and no message that the sender believes delivered
// is lost. From level 2 on a message that cannot be queued is not
// acknowledged and the expected bit stays, so the sender's resend queues it
// later; at level 1 (no acknowledgements) it is lost, and the line printed
// says it was not queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "hostile/hostile.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;
using namespace hostile;

// The hook: the next `fail_next` allocations fail, then one in `fail_every`.
std::atomic<int> fail_next{0};
std::atomic<int> fail_every{0};
std::atomic<int> allocations{0};

void* failing_alloc(std::size_t n) {
    const int k = ++allocations;
    if (fail_next > 0) {
        --fail_next;
        return nullptr;
    }
    const int every = fail_every.load();
    if (every > 0 && k % every == 0) return nullptr;
    return std::malloc(n);
}

// The result of the accepting thread; global, so that a thread left waiting
// by a failed test never writes into a fixture that is gone.
std::atomic<int> accepted{-2};

constexpr const char* kRefused = "[ZOVURI-CORE] Memoire epuisee: message de ";

class MemoryExhaustion : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Before the reception thread exists: the hook is never changed under it.
        app_buffer_alloc = failing_alloc;
        version = static_cast<int8_t>(GetParam());
        debug = 1;
        timeout = 2000;
        set_loss_rate(0);  // the first draws of a fresh process are all above 0
        capture_start();
    }
    void TearDown() override {
        capture_stop();
        close_peer(peer);
        // A failed open leaves the accepting thread waiting: leave it to the
        // end of the process (each test has its own).
        if (accepter.joinable()) accepter.detach();
    }
    // The server socket on port 1234, accepting; at level 4 the open is
    // started by the caller.
    void start_server() {
        sock = kiv_tcp_socket(SERVER);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(kiv_tcp_bind(sock, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}), 0);
        accepter = std::thread([s = sock] {
            kiv_tcp_sock_addr a{};
            accepted = kiv_tcp_accept(s, &a);
        });
    }
    // A raw peer opens the connection (the three-way open at level 4).
    void open_with_raw_peer() {
        peer = open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT);
        start_server();
        if (GetParam() >= 4) {
            for (int i = 0; i < 2000 && get_state(tab_sockets[sock]) != ACCEPTING; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(get_state(tab_sockets[sock]), ACCEPTING);
            send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 1, 0));
            const auto syn_ack = recv_pdu(peer, 2000);
            ASSERT_TRUE(syn_ack && syn_ack->syn == 1 && syn_ack->ack == 1);
            send_pdu(peer, header(0, 1234, 0xFFFFFFFF, 0, 0, 1));
        }
        accepter.join();
        ASSERT_EQ(accepted, 0);
        drain_pdus(peer, 20);  // SYN-ACK copies of the resender
    }
    std::string take(int capacity = 2000) {
        std::string buf(static_cast<std::size_t>(capacity), '\0');
        const int n = kiv_tcp_recv(sock, buf.data(), capacity);
        return buf.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    std::optional<kiv_tcp_header> next_ack(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const auto h = recv_pdu(peer, 10);
            if (h && h->ack == 1 && h->syn == 0) return h;
        }
        return std::nullopt;
    }

    raw_peer peer;
    int sock = -1;
    std::thread accepter;
};

using MemoryShortReliable = MemoryExhaustion;

// A message refused three times is neither acknowledged nor delivered nor
// counted as received; the fourth emission queues it, once.
TEST_P(MemoryShortReliable, RefusedMessageIsNotAcknowledgedAndItsResendIsQueuedOnce) {
    ASSERT_NO_FATAL_FAILURE(open_with_raw_peer());
    const std::string first = std::string("premier\n") + '\0';
    fail_next = 3;
    for (int refusal = 1; refusal <= 3; ++refusal) {
        send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), first);
        ASSERT_TRUE(wait_for_output(kRefused + std::to_string(first.size()) + " octets non mis en file", refusal));
        EXPECT_FALSE(next_ack(30).has_value()) << "refusal " << refusal << " was acknowledged";
        EXPECT_EQ(app_buffer_length(), 0u);
        EXPECT_EQ(field_load(tab_sockets[sock].NoSeqDist), 0) << "the expected bit moved on without the message";
    }
    send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), first);
    auto ack = next_ack(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack_num, 0u);
    send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), first);  // a repeat after all
    ASSERT_TRUE(next_ack(2000).has_value());
    const std::string second = std::string("second\n") + '\0';
    send_pdu(peer, header(0, 1234, 1, 0xFFFFFFFF, 0, 0), second);
    ack = next_ack(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack_num, 1u);

    EXPECT_EQ(take(), first);
    EXPECT_EQ(take(), second);
    EXPECT_EQ(app_buffer_length(), 0u);
    EXPECT_EQ(count_of(captured(), kRefused), 3);
}

INSTANTIATE_TEST_SUITE_P(Levels, MemoryShortReliable, ::testing::Values(2, 3, 4),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

using MemoryShortLevelOne = MemoryExhaustion;

// Without acknowledgements nothing can ask for the message again: it is
// lost, and the line says it was not queued; the next one is queued.
TEST_P(MemoryShortLevelOne, RefusedMessageIsReportedAsNotQueuedAndTheNextOneIsQueued) {
    ASSERT_NO_FATAL_FAILURE(open_with_raw_peer());
    fail_next = 1;
    send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), "perdu");
    ASSERT_TRUE(wait_for_output(std::string(kRefused) + "5 octets non mis en file"));
    send_pdu(peer, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), "garde");
    ASSERT_TRUE(wait_for_output("data in the buffer"));
    EXPECT_EQ(count_of(captured(), "data in the buffer"), 1);
    EXPECT_EQ(app_buffer_length(), 1u);
    EXPECT_EQ(take(), "garde");
    // The queue's own call says so too.
    fail_next = 1;
    const std::string text = "direct";
    EXPECT_EQ(app_buffer_put(kiv_tcp_payload{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), 6}), -1);
    EXPECT_EQ(app_buffer_length(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, MemoryShortLevelOne, ::testing::Values(1),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// ---- A real sender against a server short of memory ------------------------------


using MemoryShortRealSender = MemoryExhaustion;

// One allocation in three fails. Every message the sender did not give up
// (levels 3 and 4 may give a message up by design, and say so) arrives once,
// in order; none that it gave up arrives. The period is long enough for every
// acknowledgement to come back within its round: a late one would let the
// sender give up a message that did arrive, and take the next for a repeat.
TEST_P(MemoryShortRealSender, EveryMessageNotGivenUpArrivesOnceInOrder) {
    debug = 0;
    fail_every = 3;
    start_server();
    const std::string rec = temp_file("sender");
    child sender = spawn({KIV_LAB_SIDE_BIN, "client", "--level", std::to_string(GetParam()), "--period", "20ms",
                          "--loss", "0", "--debug", "0", "--messages", "40", "--size", "4-300", "--content-seed", "3",
                          "--records", rec});
    const int status = wait_exit(sender, 60000);
    kill_child(sender);
    ASSERT_EQ(status, 0) << read_file(sender.out_path).substr(0, 3000);
    accepter.join();
    unlink(sender.out_path.c_str());
    unlink(sender.err_path.c_str());

    const auto sent = side_records(rec, "SENT");
    unlink(rec.c_str());
    ASSERT_EQ(sent.size(), 40u);
    std::vector<std::string> expected;
    for (const auto& r : sent)
        if (!r.given_up) expected.push_back(r.hex);
    if (GetParam() == 2) {
        EXPECT_EQ(expected.size(), sent.size()) << "level 2 never gives a message up";
    }
    // The last acknowledgement leaves just before its message is queued.
    for (int i = 0; i < 200 && app_buffer_length() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app_buffer_length(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(to_hex(take()), expected[i]) << "message " << i;
    EXPECT_GT(count_of(captured(), kRefused), 0) << "no allocation failed";
}

INSTANTIATE_TEST_SUITE_P(Levels, MemoryShortRealSender, ::testing::Values(2, 3, 4),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

}  // namespace
