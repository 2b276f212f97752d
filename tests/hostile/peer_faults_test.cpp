// Faults of the peer and of the surroundings: a client killed in the middle
// of a send, a server killed during the open, a client whose input is closed
// at once, a server whose standard output is a pipe nobody reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hostile/hostile.h"

namespace {

using namespace kivtest;
using namespace hostile;
using clock_type = std::chrono::steady_clock;

class PeerFaults : public Fixture {
protected:
    child& start_server() {
        child& s = start({KIV_SERVER_BIN});
        EXPECT_TRUE(wait_for_file_text(s.out_path, "kiv_tcp_accept", 1, 5000));
        return s;
    }
    std::string record_file(const char* stem = "rec") {
        files.push_back(temp_file(stem));
        return files.back();
    }
    // Sends a data PDU until the server acknowledges it with its own sequence bit.
    bool deliver(raw_peer& p, uint32_t seq, const std::string& text) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            send_pdu(p, header(0, 1234, seq, 0xFFFFFFFF, 0, 0), text);
            const auto h = recv_pdu(p, 100);
            if (h && h->ack == 1 && h->syn == 0 && h->ack_num == seq) return true;
        }
        return false;
    }
};

// The client dies while it waits for the acknowledgement of its third message.
// The server's connection stays as it was: established, expecting the next
// bit. Whoever speaks from the peer's port continues it; a new open is
// unexpected (one connection per run).
TEST_F(PeerFaults, ClientKilledMidSendLeavesTheServerServingItsConnection) {
    child& server = start_server();
    const std::string rec = record_file();
    child& client = start(lab_side("client", 200000, 0, rec), "", true);
    ASSERT_TRUE(wait_for_file_text(rec, "CONNECTED", 1, 10000)) << read_file(client.out_path).substr(0, 3000);
    const char* words[] = {"un", "deux", "trois"};
    for (int i = 0; i < 3; ++i) {
        write_stdin(client, std::string(words[i]) + "\n");
        ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Message Recu : " + std::string(words[i]) + "\n", 1, 10000));
        if (i < 2) {
            ASSERT_TRUE(wait_for_file_text(rec, "SENT", i + 1, 10000));
        }
    }
    // The third message is delivered; its send lasts a whole period (200 ms).
    kill_child(client);
    ASSERT_EQ(count_of(read_file(rec), "SENT"), 2) << "the client was not in the middle of its send";
    EXPECT_TRUE(alive(server.pid));

    raw_peer& peer_port = peer(open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT));
    ASSERT_TRUE(deliver(peer_port, 1, std::string("quatre\n") + '\0'));
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Message Recu : quatre\n", 1, 5000));
    ASSERT_TRUE(deliver(peer_port, 1, std::string("quatre\n") + '\0'));  // a repeat: acknowledged only
    ASSERT_TRUE(deliver(peer_port, 0, std::string("cinq\n") + '\0'));
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Message Recu : cinq\n", 1, 5000));

    const int unexpected = count_of(read_file(server.out_path), "PDU inattendu recu");
    send_pdu(peer_port, header(0, 1234, 0, 0xFFFFFFFF, 1, 0));  // a restarted client's SYN
    ASSERT_TRUE(wait_for_file_text(server.out_path, "PDU inattendu recu", unexpected + 1, 5000));
    const std::string out = read_file(server.out_path);
    EXPECT_EQ(count_of(out, "[RIPAK] Message Recu : quatre\n"), 1);
    EXPECT_EQ(count_of(out, "[RIPAK] Message Recu : "), 5);
    EXPECT_EQ(count_of(out, "process_syn_pdu"), 1);
    EXPECT_TRUE(alive(server.pid));
    expect_quiet_stderr(server);
}

TEST_F(PeerFaults, ClientWhoseInputIsClosedAtOnceConnectsClosesAndExitsZero) {
    child& server = start_server();
    const std::string rec = record_file();
    child& client = start(lab_side("client", 20000, 0, rec));  // no input, stdin closed
    ASSERT_EQ(wait_exit(client, 20000), 0) << read_file(client.out_path).substr(0, 3000);
    EXPECT_EQ(read_file(rec), "CONNECTED\n");
    EXPECT_EQ(count_of(read_file(client.out_path), "kiv_tcp_close"), 1);
    ASSERT_TRUE(wait_for_file_text(server.out_path, "Connexion établie", 1, 5000));
    EXPECT_EQ(count_of(read_file(server.out_path), "[RIPAK] Message Recu"), 0);
    EXPECT_TRUE(alive(server.pid));
    expect_quiet_stderr(client);
    expect_quiet_stderr(server);
}

// ---- A client left without its server ---------------------------------------------

class ClientWithoutServer : public PeerFaults, public ::testing::WithParamInterface<int> {};

// The server answers one SYN, then dies before the open ends. The client
// goes on sending its SYN once per period and ends by the signal's default action.
TEST_P(ClientWithoutServer, RetriesItsSynOncePerPeriodUntilTheSignal) {
    child& server = start_server();
    {
        raw_peer first = open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT);
        send_pdu(first, header(0, 1234, 0, 0xFFFFFFFF, 1, 0));
        const auto syn_ack = recv_pdu(first, 2000);  // the server's first datagram is not dropped
        close_peer(first);
        ASSERT_TRUE(syn_ack && syn_ack->syn == 1 && syn_ack->ack == 1);
    }
    // Its next SYN-ACK copy leaves one period (5 s) after the first.
    const auto opened = clock_type::now();
    const std::string rec = record_file();
    child& client = start(lab_side("client", 50000, 0, rec), "", true);
    ASSERT_TRUE(wait_for_file_text(server.out_path, "Doublon PDU SYN recu", 1, 3000));
    ASSERT_LT(clock_type::now() - opened, std::chrono::seconds(4));
    kill_child(server);

    raw_peer& listener = peer(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
    std::vector<clock_type::time_point> syns;
    const auto end = clock_type::now() + std::chrono::milliseconds(1000);
    while (clock_type::now() < end) {
        const auto h = recv_pdu(listener, 20);
        if (!h) continue;
        EXPECT_TRUE(h->syn == 1 && h->ack == 0 && h->seq_num == 0 && h->dest_port == 1234 && h->source_port == 0);
        syns.push_back(clock_type::now());
    }
    EXPECT_GE(syns.size(), 12u);
    EXPECT_LE(syns.size(), 21u);
    for (std::size_t i = 1; i < syns.size(); ++i)
        EXPECT_GE(syns[i] - syns[i - 1], std::chrono::milliseconds(35)) << "SYN " << i << " came early";
    EXPECT_EQ(read_file(rec), "") << "the client took itself for connected";

    kill(client.pid, GetParam());
    EXPECT_EQ(wait_exit(client, 3000), 128 + GetParam());
    expect_quiet_stderr(client);
}

// The real client at its 5-s period: one SYN at once, none before the period
// ends, no CPU spent meanwhile, and the signal ends it at once.
TEST_P(ClientWithoutServer, RealClientWaitsItsPeriodAndEndsOnTheSignal) {
    raw_peer& listener = peer(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
    child& client = start({KIV_CLIENT_BIN}, "", true);
    const auto syn = recv_pdu(listener, 5000);
    ASSERT_TRUE(syn && syn->syn == 1);
    EXPECT_FALSE(recv_pdu(listener, 1000).has_value()) << "a second SYN before the period ended";
    EXPECT_LT(cpu_seconds(client.pid), 0.5);
    const auto signalled = clock_type::now();
    kill(client.pid, GetParam());
    EXPECT_EQ(wait_exit(client, 3000), 128 + GetParam());
    EXPECT_LT(clock_type::now() - signalled, std::chrono::seconds(1));
    expect_quiet_stderr(client);
}

INSTANTIATE_TEST_SUITE_P(Signals, ClientWithoutServer, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// ---- A server whose output goes nowhere -------------------------------------------

// Starts the real server with its standard output on a pipe whose reading end
// is already closed, and SIGPIPE at its default action or ignored.
child start_server_on_closed_pipe(bool ignore_sigpipe, const std::string& err_path) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    close(p[0]);
    child c;
    c.err_path = err_path;
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(p[1], 1);
        dup2(err, 2);
        execl(KIV_SERVER_BIN, KIV_SERVER_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    return c;
}

TEST_F(PeerFaults, ServerWritingToAClosedPipeEndsAtOnceByDefault) {
    children.push_back(start_server_on_closed_pipe(false, record_file("err")));
    child& server = children.back();
    ASSERT_GT(server.pid, 0);
    EXPECT_EQ(wait_exit(server, 5000), 128 + SIGPIPE);
    expect_quiet_stderr(server);
}

TEST_F(PeerFaults, ServerWritingToAClosedPipeWithSigpipeIgnoredStillServes) {
    children.push_back(start_server_on_closed_pipe(true, record_file("err")));
    child& server = children.back();
    ASSERT_GT(server.pid, 0);
    raw_peer& client = peer(open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT));
    std::optional<kiv_tcp_header> syn_ack;
    for (int attempt = 0; attempt < 50 && !(syn_ack && syn_ack->syn == 1 && syn_ack->ack == 1); ++attempt) {
        send_pdu(client, header(0, 1234, 0, 0xFFFFFFFF, 1, 0));
        syn_ack = recv_pdu(client, 100);
    }
    ASSERT_TRUE(syn_ack && syn_ack->syn == 1 && syn_ack->ack == 1) << "no SYN-ACK";
    send_pdu(client, header(0, 1234, 0xFFFFFFFF, 0, 0, 1));
    drain_pdus(client, 50);
    EXPECT_TRUE(deliver(client, 0, "sans sortie"));

    const double cpu = cpu_seconds(server.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpu_seconds(server.pid) - cpu, 0.1) << "the server spins on its failed writes";
    EXPECT_TRUE(alive(server.pid));
    expect_quiet_stderr(server);
}

}  // namespace
