// What a process leaves behind: the threads still alive once the calls have
// returned, and the memory of a whole run of the real server and a client
// under valgrind's memcheck.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "hostile/hostile.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;
using namespace hostile;

int own_threads() { return thread_count(getpid()); }

// The threads of this process before the engine starts any: a thread started
// and joined first lets a sanitizer's runtime start its own helper threads.
int threads_before_the_engine() {
    std::thread([] {}).join();
    return own_threads();
}

bool wait_threads(int wanted, int ms) {
    for (int i = 0; i < ms && own_threads() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return own_threads() == wanted;
}

// Answers like a server: a SYN-ACK to every SYN, an ACK to every data PDU.
class Responder {
public:
    explicit Responder(raw_peer p) : peer_(p), thread_([this] { run(); }) {}
    ~Responder() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        close_peer(peer_);
    }

private:
    void run() {
        while (!stopping_) {
            const auto h = recv_pdu(peer_, 5);
            if (!h) continue;
            if (h->syn == 1 && h->ack == 0) send_pdu(peer_, header(1234, 0, 0, 0, 1, 1));
            if (h->syn == 0 && h->ack == 0) send_pdu(peer_, header(1234, 0, 0xFFFFFFFF, h->seq_num, 0, 1));
        }
    }
    raw_peer peer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every acknowledgement waiter is reaped by its round: once connect, the
// sends and close have returned, the caller's thread is the only one.
TEST(Threads, ClientLeavesNoWaiterBehind) {
    version = 4;
    debug = 0;
    timeout = 3000;
    set_loss_rate(0);
    const int before = threads_before_the_engine();
    capture_start();
    {
        Responder server(open_peer(SERVER_UDP_PORT, CLIENT_UDP_PORT));
        const int s = kiv_tcp_socket(CLIENT);
        ASSERT_GE(s, 0);
        ASSERT_EQ(kiv_tcp_connect(s, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}), 0);
        char text[] = "trois messages";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kiv_tcp_send(s, text, sizeof text), static_cast<int>(sizeof text));
        kiv_tcp_close(s);
    }
    capture_stop();
    EXPECT_EQ(own_threads(), before);
}

// After the open the SYN-ACK resender ends at its next look; the reception
// thread is the one thread the server adds for good.
TEST(Threads, ServerKeepsOnlyItsReceptionThread) {
    version = 4;
    debug = 0;
    timeout = 3000;
    set_loss_rate(0);
    const int before = threads_before_the_engine();
    capture_start();
    raw_peer client = open_peer(CLIENT_UDP_PORT, SERVER_UDP_PORT);
    const int s = kiv_tcp_socket(SERVER);
    ASSERT_GE(s, 0);
    ASSERT_EQ(kiv_tcp_bind(s, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}), 0);
    std::thread accepter([s] {
        kiv_tcp_sock_addr a{};
        kiv_tcp_accept(s, &a);
    });
    for (int i = 0; i < 2000 && get_state(tab_sockets[s]) != ACCEPTING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send_pdu(client, header(0, 1234, 0, 0xFFFFFFFF, 1, 0));
    ASSERT_TRUE(recv_pdu(client, 2000).has_value());
    send_pdu(client, header(0, 1234, 0xFFFFFFFF, 0, 0, 1));
    accepter.join();
    send_pdu(client, header(0, 1234, 0, 0xFFFFFFFF, 0, 0), "x");
    char buf[8];
    EXPECT_EQ(kiv_tcp_recv(s, buf, sizeof buf), 1);
    EXPECT_TRUE(wait_threads(before + 1, 2000)) << own_threads() << " threads";
    capture_stop();
    close_peer(client);
}

// ---- valgrind --------------------------------------------------------------------

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string candidate = d + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct memcheck_report {
    int errors = -1;             // the ERROR SUMMARY
    long definitely_lost = -1;   // bytes
    int thread_tls_records = 0;  // "possibly lost": the thread-local area of a thread alive at exit
    std::vector<std::string> other_records;
};

// Reads a memcheck log. A thread that is still running when the process
// ends keeps its thread-local area, which memcheck calls "possibly lost";
// that is expected only of the threads that are never joined: the
// reception thread (started by initialize_components) and the SYN-ACK
// resenders (started by process_syn_pdu).
memcheck_report read_memcheck(const std::string& log) {
    memcheck_report r;
    std::smatch m;
    if (std::regex_search(log, m, std::regex("ERROR SUMMARY: ([0-9,]+) errors"))) {
        std::string n = m[1];
        n.erase(std::remove(n.begin(), n.end(), ','), n.end());
        r.errors = std::atoi(n.c_str());
    }
    if (std::regex_search(log, m, std::regex("definitely lost: ([0-9,]+) bytes"))) {
        std::string n = m[1];
        n.erase(std::remove(n.begin(), n.end(), ','), n.end());
        r.definitely_lost = std::atol(n.c_str());
    } else if (log.find("All heap blocks were freed") != std::string::npos ||
               log.find("no leaks are possible") != std::string::npos) {
        r.definitely_lost = 0;
    }
    // Each loss record runs from its title line to the next blank line.
    std::istringstream in(log);
    std::string line, record;
    bool in_record = false;
    auto finish = [&] {
        if (!in_record) return;
        const bool tls = record.find("allocate_dtv") != std::string::npos &&
                         (record.find("initialize_components") != std::string::npos ||
                          record.find("process_syn_pdu") != std::string::npos);
        if (record.find("possibly lost") != std::string::npos && tls)
            ++r.thread_tls_records;
        else
            r.other_records.push_back(record);
        in_record = false;
        record.clear();
    };
    while (std::getline(in, line)) {
        const std::size_t body = line.find("== ");
        const std::string text = body == std::string::npos ? line : line.substr(body + 3);
        if (text.find("in loss record") != std::string::npos) {
            finish();
            in_record = true;
        } else if (in_record && text.empty()) {
            finish();
        }
        if (in_record) record += text + "\n";
    }
    finish();
    return r;
}

class UnderValgrind : public Fixture {};

TEST_F(UnderValgrind, RealServerAndAClientLoseNoMemory) {
    if (sanitized_build()) GTEST_SKIP() << "memcheck cannot run sanitized programs";
    const std::string valgrind = find_program("valgrind");
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
    auto memcheck = [&](const std::string& log, std::vector<std::string> program) {
        std::vector<std::string> argv = {valgrind,          "--tool=memcheck",  "--leak-check=full",
                                         "--error-exitcode=1", "--fair-sched=yes", "--log-file=" + log};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    };
    const std::string server_log = temp_file("memcheck-server");
    const std::string client_log = temp_file("memcheck-client");
    const std::string rec = temp_file("rec");
    files.insert(files.end(), {server_log, client_log, rec});

    child& server = start(memcheck(server_log, {KIV_SERVER_BIN}));
    ASSERT_TRUE(wait_for_file_text(server.out_path, "kiv_tcp_accept", 1, 60000)) << read_file(server_log);
    child& client = start(memcheck(client_log, lab_side("client", 50000, 50, rec)), "un\ndeux\n");
    ASSERT_EQ(wait_exit(client, 120000), 0) << read_file(client_log);
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Message Recu : deux\n", 1, 30000));
    kill(server.pid, SIGTERM);  // memcheck reports when the default action ends the program
    EXPECT_EQ(wait_exit(server, 60000), 128 + SIGTERM);

    const memcheck_report c = read_memcheck(read_file(client_log));
    EXPECT_EQ(c.errors, 0) << read_file(client_log);
    EXPECT_EQ(c.definitely_lost, 0) << read_file(client_log);
    EXPECT_EQ(c.thread_tls_records, 0) << "a thread of the client outlived it:\n" << read_file(client_log);

    const memcheck_report s = read_memcheck(read_file(server_log));
    EXPECT_EQ(s.definitely_lost, 0) << read_file(server_log);
    EXPECT_GE(s.thread_tls_records, 1) << read_file(server_log);  // the reception thread's, at least
    EXPECT_EQ(s.errors, s.thread_tls_records) << "errors beyond the never-joined threads:\n" << read_file(server_log);
    for (const std::string& other : s.other_records)
        EXPECT_EQ(other.find("lost"), std::string::npos) << "server:\n" << other;
}

}  // namespace
