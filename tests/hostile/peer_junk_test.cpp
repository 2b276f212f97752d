// Malformed and senseless traffic from the peer's own address and port: runts,
// oversized datagrams, flag bytes other than 0 and 1, arbitrary sequence and
// acknowledgement numbers, PDUs for ports that no socket has. Runts are
// dropped unseen; every whole PDU is taken and reported once as unexpected;
// nothing is opened, delivered or kept, and a normal open and messages work
// afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "hostile/hostile.h"

namespace {

using namespace kivtest;
using namespace hostile;

// The SENT records of the client side: the hex of each message.
std::vector<std::string> sent_messages(const std::string& rec) {
    std::vector<std::string> out;
    for (const side_record& r : side_records(rec, "SENT")) out.push_back(r.hex);
    return out;
}

class PeerJunk : public Fixture {
protected:
    // Sends one junk datagram of each length, fixed by `fix` when it has a
    // whole header, and waits until the receiver has taken it from its socket.
    // Returns how many had a whole header, or -1 when one was not taken.
    template <class Fix>
    int send_round(raw_peer& from, uint16_t to_port, Fix fix) {
        int whole = 0;
        for (int length : kJunkLengths) {
            bytes d = junk(gen, length);
            if (whole_header(d)) {
                kiv_tcp_header h = header_of(d);
                fix(h);
                set_header(d, h);
                ++whole;
            }
            send_raw(from, d);
            if (!wait_drained(to_port)) {
                ADD_FAILURE() << "datagram of " << length << " bytes not taken";
                return -1;
            }
        }
        return whole;
    }

    std::mt19937 gen{11};
};

// The server's socket is accepting: only a SYN for port 1234 would start an
// open, so the junk carries none (any other flag byte is fine).
void no_syn_for_the_server(kiv_tcp_header& h) {
    if (h.dest_port == 1234 && h.syn == 1) h.syn = 2;
}

TEST_F(PeerJunk, RealServerReportsEachPduAsUnexpectedAndStillOpens) {
    child& server = start({KIV_SERVER_BIN});
    ASSERT_TRUE(wait_for_file_text(server.out_path, "kiv_tcp_accept", 1, 5000));
    raw_peer& client = peer(open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT));

    int whole = send_round(client, SERVER_UDP_PORT, no_syn_for_the_server);
    ASSERT_GE(whole, 0);  // warms every path up
    ASSERT_TRUE(wait_for_file_text(server.out_path, "debug : 169", whole, 10000));
    const long rss_before = vm_rss_kib(server.pid);
    for (int round = 0; round < 60; ++round) {
        const int n = send_round(client, SERVER_UDP_PORT, no_syn_for_the_server);
        ASSERT_GE(n, 0) << "round " << round;
        whole += n;
    }
    ASSERT_TRUE(wait_for_file_text(server.out_path, "debug : 169", whole, 20000));

    const std::string out = read_file(server.out_path);
    EXPECT_EQ(count_of(out, "debug : 169"), whole) << "a runt reached the intake";
    EXPECT_EQ(count_of(out, "PDU inattendu recu"), whole);
    EXPECT_EQ(count_of(out, "process_syn_pdu"), 0);
    EXPECT_EQ(count_of(out, "data in the buffer"), 0);
    EXPECT_EQ(count_of(out, "[RIPAK] Reception"), 0);
    EXPECT_TRUE(alive(server.pid));
    EXPECT_LE(vm_rss_kib(server.pid) - rss_before, rss_growth_bound_kib());
    close_peer(client);

    expect_peer_still_delivers(server, "apres");
}

TEST_F(PeerJunk, RealClientSkipsRuntsAndTakesOnlyTheHeaderOfAHugeDatagram) {
    raw_peer& server = peer(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
    child& client = start({KIV_CLIENT_BIN}, "", true);
    ASSERT_TRUE(recv_pdu(server, 5000).has_value());  // its SYN
    for (int length : {0, 1, 14}) send_raw(server, bytes(static_cast<std::size_t>(length), 0x01));
    bytes huge(65000, 'z');
    set_header(huge, header(1234, 0, 7, 7, 2, 255, 255));
    send_raw(server, huge);
    ASSERT_TRUE(wait_for_file_text(client.out_path, "TAA: reception effectuee", 1, 5000));
    EXPECT_EQ(count_of(read_file(client.out_path), "debug : 169"), 1);
    EXPECT_TRUE(wait_drained(CLIENT_UDP_PORT, 1000)) << "the rest of the huge datagram stayed queued";
    EXPECT_TRUE(alive(client.pid));
    expect_quiet_stderr(client);
}

// The client side takes one PDU per round (3 ms here), so it goes
// through the whole table quickly; then it opens and sends as usual.
TEST_F(PeerJunk, ClientDuringItsOpenIgnoresEveryPduAndThenOpensAndSends) {
    raw_peer& server = peer(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
    const std::string rec = temp_file("client");
    files.push_back(rec);
    child& client = start(lab_side("client", 3000, 0, rec, {"--messages", "3", "--size", "4-40", "--content-seed", "5"}));
    ASSERT_TRUE(recv_pdu(server, 5000).has_value());

    // Only a PDU with both flags at 1 is a SYN-ACK: the junk carries none.
    auto never_a_syn_ack = [](kiv_tcp_header& h) {
        if (h.syn == 1 && h.ack == 1) h.ack = 255;
    };
    int whole = send_round(server, CLIENT_UDP_PORT, never_a_syn_ack);
    ASSERT_GE(whole, 0);
    ASSERT_TRUE(wait_for_file_text(client.out_path, "debug : 169", whole, 10000));
    const long rss_before = vm_rss_kib(client.pid);
    for (int round = 0; round < 30; ++round) {
        const int n = send_round(server, CLIENT_UDP_PORT, never_a_syn_ack);
        ASSERT_GE(n, 0) << "round " << round;
        whole += n;
    }
    // Each PDU is looked at when its round ends.
    ASSERT_TRUE(wait_for_file_text(client.out_path, "Le pdu recu n'est pas un SYN ACK", whole, 20000));
    const std::string out = read_file(client.out_path);
    EXPECT_EQ(count_of(out, "debug : 169"), whole) << "a runt reached a waiter";
    EXPECT_EQ(count_of(out, "Le pdu recu n'est pas un SYN ACK"), whole);
    EXPECT_EQ(count_of(out, "Bon PDU SYN ACK recu"), 0);
    EXPECT_LE(vm_rss_kib(client.pid) - rss_before, rss_growth_bound_kib());

    // Now the open, then every data PDU acknowledged.
    send_pdu(server, header(1234, 0, 0, 0, 1, 1));
    std::vector<std::string> received;
    int last_seq = -1;
    int status = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((status = wait_exit(client, 0)) == -1 && std::chrono::steady_clock::now() < give_up) {
        std::string payload;
        const auto h = recv_pdu(server, 100, &payload);
        if (!h || h->syn != 0 || h->ack != 0) continue;
        send_pdu(server, header(1234, 0, 0xFFFFFFFF, h->seq_num, 0, 1));
        if (static_cast<int>(h->seq_num) != last_seq) received.push_back(to_hex(payload));
        last_seq = static_cast<int>(h->seq_num);
        ASSERT_LT(received.size(), 10u) << "more messages than the client sends";
    }
    EXPECT_EQ(status, 0) << read_file(client.out_path).substr(0, 3000);
    EXPECT_NE(read_file(rec).find("CONNECTED"), std::string::npos);
    EXPECT_EQ(sent_messages(rec), received);
    EXPECT_EQ(sent_messages(rec).size(), 3u);
    expect_quiet_stderr(client);
}

}  // namespace
