// The two sides of kiv-lab-side: the socket calls the server and client
// programs make (none of the programs' own prints), each message recorded,
// the counters written at the end. The engine's traces go to standard
// output as in the programs.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "api/zovuri_core.h"
#include "side.h"
#include "zovuri.h"

namespace lab {

namespace {

const kiv_tcp_sock_addr kServerAddr{"127.0.0.1", 10, 1234};

void apply_settings(const side_settings& s) {
    version = static_cast<int8_t>(s.level);
    debug = static_cast<int8_t>(s.debug);
    timeout = static_cast<int32_t>(s.period_us);
    set_loss_rate(static_cast<uint16_t>(s.loss));
    // The one generator of the core draws once per datagram sent; the
    // message contents come from a generator of their own.
    if (s.seed) std::srand(*s.seed);
    install_loss(s);
}

int cannot_run(const char* sentence) {
    std::fflush(stdout);
    std::fprintf(stderr, "kiv-lab-side: %s\n", sentence);
    return 1;
}

void sleep_us(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// ---- Server ------------------------------------------------------------------

// Shared by the application's thread and the thread that ends the side at
// the end of its input.
struct server_run {
    const side_settings* settings = nullptr;
    std::atomic<uint64_t> recorded{0};  // RECV lines written
    std::atomic<int64_t> open_start_us{-1};
    std::atomic<int64_t> open_end_us{-1};
};
server_run server;

// Lets every delayed datagram of this side leave, then writes the counters
// and ends the process. The reception thread is never joined (it waits in
// its receive for good), so the side ends with _exit once its files are
// complete: a datagram still in the delay queue then would be counted as
// sent and never leave.
[[noreturn]] void end_server() {
    ip_delay_drain();
    seal_records();
    side_summary summary;
    summary.server = true;
    if (server.open_end_us.load() >= 0) {
        summary.open_start_us = server.open_start_us.load();
        summary.open_end_us = server.open_end_us.load();
    }
    summary.messages = server.recorded.load();
    const bool written = write_counters(summary);
    std::fflush(stdout);
    if (!written) {
        std::fprintf(stderr, "kiv-lab-side: the counters file %s could not be written\n",
                     server.settings->counters.c_str());
        _exit(1);
    }
    _exit(0);
}

// Returns once no PDU has arrived for the quiet time.
void wait_quiet(int64_t quiet, int64_t step) {
    uint64_t seen = kiv_tcp_stats().pdus_received;
    int64_t since = monotonic_us();
    while (monotonic_us() - since < quiet) {
        sleep_us(step);
        const uint64_t now_seen = kiv_tcp_stats().pdus_received;
        if (now_seen != seen) {
            seen = now_seen;
            since = monotonic_us();
        }
    }
}

// --stop-on-eof: once standard input has ended, the side keeps serving until
// no PDU has arrived for the quiet time (datagrams still in flight, at
// level 1 with no acknowledgement to wait for, are not lost to the stop)
// and none of its own datagrams is still delayed, then until every message
// queued for the application has been recorded.
void* stop_at_end_of_input(void*) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;  // end of input, or an input that cannot be read
    }
    const int64_t quiet = server.settings->quiet_us;
    const int64_t step = std::clamp<int64_t>(quiet / 10, 100, 5000);
    // A delayed datagram that leaves after the quiet time may still be
    // answered: the quiet time starts again once it has left.
    uint64_t drained = 0;
    for (;;) {
        wait_quiet(quiet, step);
        const uint64_t scheduled = delays_scheduled();
        if (scheduled == drained) break;
        ip_delay_drain();
        drained = scheduled;
    }
    // The intake queues a message after it has acknowledged it; the
    // application's thread records it after taking it. Bounded, should a
    // message be queued where this side does not read it.
    const int64_t until = monotonic_us() + quiet;
    while (server.recorded.load() < kiv_tcp_stats().queued && monotonic_us() < until) sleep_us(step);
    end_server();
}

// ---- Client ------------------------------------------------------------------

// A random message: its index (little-endian, 4 bytes), then random bytes,
// so that a receiver tells a repeat from an equal message.
int random_message(std::mt19937& gen, const side_settings& s, uint64_t index, unsigned char* out) {
    std::uniform_int_distribution<int> size_of(s.size_min, s.size_max);
    std::uniform_int_distribution<int> byte_of(0, 255);
    const int size = size_of(gen);
    const auto i = static_cast<uint32_t>(index);
    out[0] = static_cast<unsigned char>(i);
    out[1] = static_cast<unsigned char>(i >> 8);
    out[2] = static_cast<unsigned char>(i >> 16);
    out[3] = static_cast<unsigned char>(i >> 24);
    for (int k = kMinMessageSize; k < size; ++k) out[k] = static_cast<unsigned char>(byte_of(gen));
    return size;
}

}  // namespace

int run_server(const side_settings& s) {
    server.settings = &s;
    apply_settings(s);
    const int sock = kiv_tcp_socket(SERVER);
    if (sock < 0) return cannot_run("cannot set up the server's UDP port 13484 (is another server running?)");
    if (kiv_tcp_bind(sock, kServerAddr) < 0) return cannot_run("the server's socket could not be bound");
    record_event("READY");
    if (s.stop_on_eof) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t stopper;
        const int started = pthread_create(&stopper, &attr, stop_at_end_of_input, nullptr);
        pthread_attr_destroy(&attr);
        if (started != 0) return cannot_run("the thread that watches standard input could not start");
    }
    kiv_tcp_sock_addr peer{};
    server.open_start_us = monotonic_us();
    if (kiv_tcp_accept(sock, &peer) < 0) return cannot_run("the server's socket could not accept");
    server.open_end_us = monotonic_us();
    record_event("ACCEPTED");

    // Room for the largest payload the reception thread takes.
    std::vector<unsigned char> buf(RECEPTION_PAYLOAD_SIZE);
    for (uint64_t i = 0; !s.count || i < *s.count; ++i) {
        const int n = kiv_tcp_recv(sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
        record_message("RECV", i, n, false, buf.data());
        server.recorded.fetch_add(1);
    }
    end_server();
}

int run_client(const side_settings& s) {
    apply_settings(s);
    const int sock = kiv_tcp_socket(CLIENT);
    if (sock < 0) return cannot_run("cannot set up the client's UDP port 13485 (is another client running?)");
    side_summary summary;
    summary.open_start_us = monotonic_us();
    if (kiv_tcp_connect(sock, kServerAddr) == -1) return cannot_run("the connection could not be opened");
    summary.open_end_us = monotonic_us();
    record_event("CONNECTED");
    const uint64_t rounds_after_open = kiv_tcp_stats().wait_rounds;

    // Standard input is read as the client program reads it: up to 999
    // bytes of a line, its line end, and the zero byte after them.
    constexpr int kLineBuffer = 1000;
    std::vector<unsigned char> buf(kMaxMessageSize > kLineBuffer ? kMaxMessageSize : kLineBuffer);
    std::mt19937 gen(s.content_seed);
    for (uint64_t i = 0;; ++i) {
        int size = 0;
        if (s.messages) {
            if (i >= *s.messages) break;
            size = random_message(gen, s, i, buf.data());
        } else {
            char* line = reinterpret_cast<char*>(buf.data());
            if (std::fgets(line, kLineBuffer, stdin) == nullptr) break;
            size = static_cast<int>(std::strlen(line) + 1);
        }
        const uint64_t accepted_before = kiv_tcp_stats().losses_accepted;
        const int64_t start = monotonic_us();
        if (!summary.data_start_us) summary.data_start_us = start;
        const int sent = kiv_tcp_send(sock, reinterpret_cast<char*>(buf.data()), size);
        summary.data_end_us = monotonic_us();
        const bool given_up = kiv_tcp_stats().losses_accepted > accepted_before;
        record_message(sent == size ? "SENT" : "FAILED", i, size, given_up, buf.data());
        ++summary.messages;
    }
    kiv_tcp_close(sock);
    // A delayed datagram leaves before the process ends.
    ip_delay_drain();
    summary.rounds_in_send = kiv_tcp_stats().wait_rounds - rounds_after_open;
    if (!write_counters(summary)) {
        std::fprintf(stderr, "kiv-lab-side: the counters file %s could not be written\n", s.counters.c_str());
        return 1;
    }
    return 0;
}

}  // namespace lab
