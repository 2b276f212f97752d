// Both sides as separate processes over loopback: the lab's side program
// with a short period for the protocol levels, and the real programs for
// what they do without waiting a period.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using namespace kivtest;

std::vector<std::string> side_args(const char* side, int level, int period_us, int loss, const std::string& out) {
    return {KIV_LAB_SIDE_BIN, side, "--level", std::to_string(level), "--period", std::to_string(period_us) + "us", "--loss",
            std::to_string(loss), "--debug", "1", "--records", out};
}

class EndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        for (child* c : {&server, &client, &extra}) kill_child(*c);
        for (const std::string& f : {server_out, client_out})
            if (!f.empty()) unlink(f.c_str());
    }
    // Starts the server side and waits until it is bound.
    void start_server(int level, int period_us, int loss) {
        server_out = "/tmp/kivtest-server-" + std::to_string(getpid()) + ".rec";
        server = spawn(side_args("server", level, period_us, loss, server_out));
        ASSERT_TRUE(wait_for_file_text(server.out_path, "kiv_tcp_accept", 1, 5000)) << read_file(server.err_path);
    }
    // Runs the client side to its end, sending count random messages of 4
    // (their index) to max_size bytes.
    void run_client(int level, int period_us, int loss, int count, int max_size, int seed, int limit_ms) {
        client_out = "/tmp/kivtest-client-" + std::to_string(getpid()) + ".rec";
        std::vector<std::string> args = side_args("client", level, period_us, loss, client_out);
        for (const std::string& a : {std::string("--messages"), std::to_string(count), std::string("--size"),
                                     "4-" + std::to_string(max_size), std::string("--content-seed"),
                                     std::to_string(seed)})
            args.push_back(a);
        client = spawn(args);
        ASSERT_EQ(wait_exit(client, limit_ms), 0) << read_file(client.out_path).substr(0, 4000);
    }
    std::vector<side_record> received_after_settling() {
        // The server acknowledges before it queues: give its last delivery a moment.
        std::size_t n = side_records(server_out, "RECV").size();
        for (int stable = 0; stable < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::size_t now = side_records(server_out, "RECV").size();
            stable = (now == n) ? stable + 1 : 0;
            n = now;
        }
        return side_records(server_out, "RECV");
    }

    child server, client, extra;
    std::string server_out, client_out;
};

TEST_F(EndToEnd, LevelOneDeliversExactlyWhatTheLossLetsThrough) {
    start_server(1, 2000, 0);
    run_client(1, 2000, 50, 60, 1000, 3, 20000);
    const auto sent = side_records(client_out, "SENT");
    ASSERT_EQ(sent.size(), 60u);
    // At level 1 message i is the client's datagram i.
    const std::vector<bool> dropped = drop_pattern(60, 50);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (!dropped[i]) expected.push_back(sent[i].hex);
    const auto got = received_after_settling();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].hex, expected[i]) << "delivery " << i;
}

// 200 messages of arbitrary bytes under 50 % loss on both sides: all of them
// at level 2; from level 3 on, what the loss window lets the sender give up.
class ReliableLevels : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ReliableLevels, MessagesArriveInOrderWithoutDuplicateOrCorruption) {
    const int level = GetParam();
    start_server(level, 4000, 50);
    run_client(level, 4000, 50, 200, 1485, 11, 240000);
    const auto sent = side_records(client_out, "SENT");
    ASSERT_EQ(sent.size(), 200u) << read_file(client_out);
    const auto got = received_after_settling();

    // Match the deliveries against the sends, in order.
    std::vector<bool> delivered(sent.size(), false);
    std::size_t next = 0;
    for (std::size_t i = 0; i < sent.size() && next < got.size(); ++i)
        if (got[next].hex == sent[i].hex) {
            delivered[i] = true;
            ++next;
        }
    ASSERT_EQ(next, got.size()) << "delivery " << next << " is out of order, repeated or corrupted";

    if (level == 2) {
        EXPECT_EQ(got.size(), sent.size());
        return;
    }
    // From level 3 on (the open of level 4 changes nothing here) a message
    // may be given up. One that did arrive leaves the two
    // sequence bits apart, so the next acknowledged message is taken for a
    // repeat and not delivered; then the bits agree again.
    bool apart = false;
    int given_up = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        given_up += sent[i].given_up ? 1 : 0;
        if (delivered[i]) {
            EXPECT_FALSE(apart) << "message " << i << " delivered while the bits disagree";
            if (sent[i].given_up) apart = true;
        } else if (!sent[i].given_up) {
            EXPECT_TRUE(apart) << "message " << i << " acknowledged but never delivered";
            apart = false;
        }
    }
    EXPECT_GT(given_up, 0) << "half the datagrams are lost: some message should have been given up";
    EXPECT_EQ(count_of(read_file(client.out_path), "===========Perte Acceptée============\n"), given_up);
}

INSTANTIATE_TEST_SUITE_P(Levels, ReliableLevels, ::testing::Values(2, 3, 4),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// ---- The real programs --------------------------------------------------------

TEST_F(EndToEnd, SecondServerOnTheHostFails) {
    server = spawn({KIV_SERVER_BIN});
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Bind du socket ZOVURI: OK\n", 1, 5000));
    extra = spawn({KIV_SERVER_BIN});
    EXPECT_EQ(wait_exit(extra, 5000), 1);
    const std::string out = read_file(extra.out_path);
    EXPECT_NE(out.find("[RIPAK] Erreur a la creation du socket ZOVURI!\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(extra.err_path), "");
    EXPECT_EQ(wait_exit(server, 0), -1) << "the first server keeps running";
}

TEST_F(EndToEnd, SecondClientOnTheHostFails) {
    client = spawn({KIV_CLIENT_BIN}, "", true);  // no server: it keeps sending its SYN
    ASSERT_TRUE(wait_for_file_text(client.out_path, "creation du pdu SYN:", 1, 5000));
    extra = spawn({KIV_CLIENT_BIN});
    EXPECT_EQ(wait_exit(extra, 5000), 1);
    const std::string out = read_file(extra.out_path);
    EXPECT_NE(out.find("[RIPAK] Erreur a la creation du socket ZOVURI!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[RIPAK] Creation du socket ZOVURI: OK"), std::string::npos);
    EXPECT_EQ(read_file(extra.err_path), "");
}

}  // namespace
