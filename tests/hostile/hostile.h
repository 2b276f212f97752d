// Helpers of the hostile-traffic and fault tests: strangers' sockets, the
// kernel's view of a UDP socket, a process's memory, threads and CPU time,
// junk datagrams, and a fixture that never leaves a process or socket behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"

namespace hostile {

using bytes = std::vector<uint8_t>;

// ---- Sockets ------------------------------------------------------------------------
// A UDP socket bound to ip:port (port 0: any free port), sending to
// 127.0.0.1:to_port. The address and port it sends from are what the core
// compares with its peer's.
kivtest::raw_peer open_from(const char* ip, uint16_t port, uint16_t to_port);
// The bytes waiting in the receive queue of the UDP socket bound to
// 127.0.0.1:port, and the datagrams the kernel dropped for it (-1: no such socket).
struct udp_queue {
    long queued = -1;
    long drops = -1;
};
udp_queue udp_socket_queue(uint16_t port);
// Waits until that socket's receive queue is empty; false after ms.
bool wait_drained(uint16_t port, int ms = 10000);

// ---- A process, from /proc ------------------------------------------------------------
long vm_rss_kib(pid_t pid);
int thread_count(pid_t pid);
// User + system CPU time consumed so far, in seconds.
double cpu_seconds(pid_t pid);
bool alive(pid_t pid);

// ---- Junk ----------------------------------------------------------------------------
inline constexpr int kJunkLengths[] = {0, 1, 14, 15, 16, 1500, 1501, 9000, 65000};
// A datagram of the given length: a header of random numbers (some of them
// 0, 1 or 0xFFFFFFFF), flag bytes drawn from {0, 1, 2, 255}, a destination
// port drawn from {1234, 0, 4321, any} and random payload bytes; shorter than
// the header, just random bytes.
bytes junk(std::mt19937& gen, int length);
bool whole_header(const bytes& d);
kiv_tcp_header header_of(const bytes& d);
void set_header(bytes& d, const kiv_tcp_header& h);

// ---- The programs ---------------------------------------------------------------------
// The lab's side program at level 4 with debug on, its records in out.
std::vector<std::string> lab_side(const char* side, int period_us, int loss, const std::string& out,
                                  const std::vector<std::string>& more = {});
std::string temp_file(const char* stem);
// The memory a process may gain while it handles traffic that it must not
// keep. Sanitizer runtimes keep freed memory in quarantine, so they get more.
long rss_growth_bound_kib();
bool sanitized_build();

// Children and sockets of one test, released in TearDown whatever happened.
class Fixture : public ::testing::Test {
protected:
    void TearDown() override;
    kivtest::child& start(const std::vector<std::string>& argv, const std::string& input = "", bool keep_stdin_open = false);
    kivtest::raw_peer& peer(kivtest::raw_peer p);
    // Fails the test when a child wrote anything on its standard error (a
    // sanitizer's report lands there; the programs never write there).
    void expect_quiet_stderr(const kivtest::child& c);
    // After whatever the test threw at it, a real peer (the lab's client side,
    // 20 ms period, no loss) still opens the server's connection and gets
    // one line through; neither side wrote on standard error.
    void expect_peer_still_delivers(const kivtest::child& server, const std::string& line);

    std::deque<kivtest::child> children;  // a deque: references stay valid
    std::deque<kivtest::raw_peer> peers;
    std::vector<std::string> files;
};

}  // namespace hostile
