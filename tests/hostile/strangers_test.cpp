// Strangers on the host: thousands of datagrams sent to the real programs'
// UDP ports from anywhere but the peer's address and port. None may reach the
// engine, none may be traced, and the program must stay as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hostile/hostile.h"

namespace {

using namespace kivtest;
using namespace hostile;

constexpr int kFloodSize = 3000;

class Strangers : public Fixture {
protected:
    // Three strangers of a program whose peer sends from peer_port: any port
    // of the loopback address, the peer's own port number on another loopback
    // address, any port of a third one.
    void open_strangers(uint16_t target, uint16_t peer_port) {
        for (auto [ip, port] : {std::pair<const char*, uint16_t>{"127.0.0.1", 0}, {"127.0.0.2", peer_port}, {"127.0.0.3", 0}})
            strangers.push_back(&peer(open_from(ip, port, target)));
        for (raw_peer* s : strangers) ASSERT_GE(s->fd, 0);
    }

    // Junk of every length, and among it PDUs that would open a connection or
    // deliver a message if they got in. Paced so that the kernel drops none.
    void flood(uint16_t target) {
        std::mt19937 gen(7);
        const long drops_before = udp_socket_queue(target).drops;
        for (int i = 0; i < kFloodSize; ++i) {
            bytes d;
            switch (i % 4) {
                case 0: d = datagram(header(0, 1234, 0, 0xFFFFFFFF, 1, 0)); break;                // SYN
                case 1: d = datagram(header(1234, 0, 0, 0, 1, 1)); break;                         // SYN-ACK
                case 2: d = datagram(header(0, 1234, i % 2, 0xFFFFFFFF, 0, 0), "intrus\n"); break;  // data
                default: d = junk(gen, kJunkLengths[(i / 4) % std::size(kJunkLengths)]);
            }
            send_raw(*strangers[static_cast<std::size_t>(i) % strangers.size()], d);
            if (d.size() >= 9000 || i % 16 == 15) {
                ASSERT_TRUE(wait_drained(target)) << "datagram " << i;
            }
        }
        ASSERT_TRUE(wait_drained(target));
        EXPECT_EQ(udp_socket_queue(target).drops, drops_before) << "the kernel dropped part of the flood";
    }

    std::vector<raw_peer*> strangers;
};

TEST_F(Strangers, RealServerNeverSeesThemAndStillServesItsPeer) {
    child& server = start({KIV_SERVER_BIN});
    ASSERT_TRUE(wait_for_file_text(server.out_path, "je vais recv", 1, 5000));
    ASSERT_TRUE(wait_for_file_text(server.out_path, "kiv_tcp_accept", 1, 5000));
    open_strangers(SERVER_UDP_PORT, CLIENT_UDP_PORT);
    const std::string before = read_file(server.out_path);
    const long rss_before = vm_rss_kib(server.pid);

    flood(SERVER_UDP_PORT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(server.out_path), before) << "the server printed something for a stranger";

    // One PDU from the peer: it is the first and only one the intake sees.
    raw_peer& from_peer = peer(open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT));
    send_pdu(from_peer, header(0, 4321, 0, 0xFFFFFFFF, 0, 0), "x");
    ASSERT_TRUE(wait_for_file_text(server.out_path, "PDU inattendu recu", 1, 5000));
    const std::string after = read_file(server.out_path);
    EXPECT_EQ(count_of(after, "j'ai recv"), 1);
    EXPECT_EQ(count_of(after, "debug : 169"), 1);
    EXPECT_EQ(count_of(after, "process_syn_pdu"), 0);
    EXPECT_TRUE(alive(server.pid));
    EXPECT_LE(vm_rss_kib(server.pid) - rss_before, rss_growth_bound_kib());
    close_peer(from_peer);

    expect_peer_still_delivers(server, "bonjour");
}

TEST_F(Strangers, RealClientNeverSeesThemWhileItOpens) {
    raw_peer& server = peer(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
    child& client = start({KIV_CLIENT_BIN}, "", true);
    const auto syn = recv_pdu(server, 5000);  // the first datagram of a fresh process is not dropped
    ASSERT_TRUE(syn.has_value());
    ASSERT_EQ(syn->syn, 1);
    ASSERT_TRUE(wait_for_file_text(client.out_path, "avant creation thread TAA", 1, 5000));
    open_strangers(CLIENT_UDP_PORT, SERVER_UDP_PORT);
    const long rss_before = vm_rss_kib(client.pid);

    flood(CLIENT_UDP_PORT);
    EXPECT_EQ(count_of(read_file(client.out_path), "debug : 169"), 0) << "a waiter took a stranger's datagram";

    // The peer's next PDU is the first the waiter takes.
    send_pdu(server, header(1234, 0, 0xFFFFFFFF, 0, 0, 1));
    ASSERT_TRUE(wait_for_file_text(client.out_path, "TAA: reception effectuee", 1, 5000));
    EXPECT_EQ(count_of(read_file(client.out_path), "debug : 169"), 1);
    EXPECT_TRUE(alive(client.pid));
    EXPECT_LE(vm_rss_kib(client.pid) - rss_before, rss_growth_bound_kib());
    expect_quiet_stderr(client);
}

}  // namespace
