// One side of a benchmark measurement, run as a process of its own by
// kiv_bench: the engine's server or client (the calls the text programs
// make, without the programs' own prints), or one end of a plain UDP pair
// that moves the same datagrams between the same ports, as the reference.
//
//   kiv_bench_side server       [version=N] [timeout=USEC] [loss=PCT] [count=N] [marker=1]
//                               [rss=N,N...] [idle=accept|recv] [stdout=line|full] [silent=1]
//   kiv_bench_side client       [version=N] [timeout=USEC] [loss=PCT] [count=N] [size=BYTES]
//                               [markers=1] [rss=N,N...] [stdout=line|full] [rounds=N]
//   kiv_bench_side raw-receiver [marker=1] [echo=1] [count=N] [traces=1|2]
//   kiv_bench_side raw-sender   [count=N] [size=BYTES] [markers=1] [traces=1]
//   kiv_bench_side bare-rounds  [count=N] [timeout=USEC] [peer=1] [size=BYTES]
//
// Results go to file descriptor 3 as "key=value" lines; standard output
// carries the engine's traces (the orchestrator sends it to /dev/null).
//   ready    the side is set up and about to wait (server) or send (client)
//   rss_N    resident memory in KiB after message N
//   cpu_ns, wall_ns, rounds, mallocs, sent, delivered: over the measured phase
//   done     the measured phase is over
//   sleep_*, round_*, peer_round_*: the floors of a wait round (bare-rounds)
// server silent=1: every acknowledgement is lost once the connection is
// open, so each of the client's rounds ends silent, its waiter cancelled;
// client rounds=N: the measured phase is N wait rounds of the first message
// (from the start of its second round to the start of its N+2-th), reported
// from the round count, while the message is sent again and again.
// A receiving side keeps receiving after "done" and a sending side with
// markers=1 keeps sending end markers, until the orchestrator kills it: a
// lost last acknowledgement must still be answered, and the kernel's drop
// counter of a socket can be read only while the socket exists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/zovuri_core.h"
#include "zovuri.h"
#include "zovuri_internal.h"

// ---- Counters fed by the linker's --wrap (see bench/CMakeLists.txt) ---------------
namespace {
std::atomic<uint64_t> engine_mallocs{0};  // malloc calls made by the engine's own code
std::atomic<uint64_t> wait_rounds{0};     // acknowledgement waiters started: one per wait round
void round_started(uint64_t round);       // the measured span of rounds=N
}  // namespace

extern "C" {
void* __real_malloc(std::size_t n);
void* __wrap_malloc(std::size_t n);
int __real_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);
int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);

void* __wrap_malloc(std::size_t n) {
    engine_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(n);
}

int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    if (fn == attente_ack) round_started(wait_rounds.fetch_add(1, std::memory_order_relaxed) + 1);
    return __real_pthread_create(th, attr, fn, arg);
}
}

namespace {

constexpr int kResultFd = 3;
constexpr char kMarker[] = {'E', 'N', 'D'};  // the end marker: a 3-byte message
constexpr int kMarkerPeriodUsec = 5000;

struct options {
    int version = 4;
    int timeout = 5000000;
    int loss = 0;
    long count = 0;
    int size = 16;
    bool marker = false;   // receiver: stop at the end marker
    bool markers = false;  // sender: send end markers after the messages
    std::vector<long> rss_at;
    std::string idle;  // server: "accept" or "recv": report ready, then wait there for ever
    bool echo = false;  // raw receiver: answer every datagram with a bare header
    bool block_buffered = false;  // stdout=full: block-buffered traces (analysis only)
    bool peer = false;  // bare rounds: exchange a datagram with a raw-receiver echo=1 in each round
    int traces = 0;  // raw pair: 1 print the level-1 path's trace lines, one write each; 2 (receiver) the same
                     // split over two threads as the engine's receiver is (analysis only)
    bool silent = false;  // server: lose every acknowledgement once the connection is open
    long rounds = 0;      // client: measure this many (silent) wait rounds of the first message
};

// One result line on the result descriptor, written whole.
void report(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    for (int off = 0; off < n;) {
        const ssize_t w = write(kResultFd, line + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += static_cast<int>(w);
    }
}

[[noreturn]] void fail(const char* what) {
    report("error=%s", what);
    _exit(1);
}

int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// VmRSS of this process in KiB, read without allocating.
long rss_kib() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = std::strstr(text, "VmRSS:");
    return p != nullptr ? std::strtol(p + 6, nullptr, 10) : -1;
}

void report_rss_if_asked(const options& o, long message) {
    for (long at : o.rss_at)
        if (at == message) report("rss_%ld=%ld", message, rss_kib());
}

// The measured phase: CPU time of the whole process (every thread, those
// that have ended included), wall time, and the two counters.
struct phase {
    int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t wall0 = now_ns(CLOCK_MONOTONIC);
    uint64_t mallocs0 = engine_mallocs.load();
    uint64_t rounds0 = wait_rounds.load();

    void finish(const char* count_key, long count) const {
        const int64_t cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const int64_t wall = now_ns(CLOCK_MONOTONIC) - wall0;
        report("cpu_ns=%lld", static_cast<long long>(cpu));
        report("wall_ns=%lld", static_cast<long long>(wall));
        report("mallocs=%llu", static_cast<unsigned long long>(engine_mallocs.load() - mallocs0));
        report("rounds=%llu", static_cast<unsigned long long>(wait_rounds.load() - rounds0));
        report("%s=%ld", count_key, count);
        report("done");
    }
};

// client rounds=N: the span from the start of round 2 (round 1 may still
// meet the server's set-up) to the start of round N+2, from the thread that
// starts the rounds.
long span_rounds = 0;
int64_t span_cpu0 = 0, span_wall0 = 0;

void round_started(uint64_t round) {
    if (span_rounds <= 0) return;
    if (round == 2) {
        span_cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        span_wall0 = now_ns(CLOCK_MONOTONIC);
    } else if (round == static_cast<uint64_t>(span_rounds) + 2) {
        report("cpu_ns=%lld", static_cast<long long>(now_ns(CLOCK_PROCESS_CPUTIME_ID) - span_cpu0));
        report("wall_ns=%lld", static_cast<long long>(now_ns(CLOCK_MONOTONIC) - span_wall0));
        report("rounds=%ld", span_rounds);
        report("done");
    }
}

bool is_marker(const char* data, int n) { return n == 3 && std::memcmp(data, kMarker, 3) == 0; }

void apply_settings(const options& o) {
    version = static_cast<int8_t>(o.version);
    timeout = o.timeout;
    debug = 0;
    set_loss_rate(static_cast<uint16_t>(o.loss));
}

const kiv_tcp_sock_addr kServerAddr{"127.0.0.1", 10, 1234};

int run_server(const options& o) {
    apply_settings(o);
    const int s = kiv_tcp_socket(SERVER);
    if (s < 0) fail("server: network set-up failed (UDP port 13484 taken?)");
    if (kiv_tcp_bind(s, kServerAddr) < 0) fail("server: bind");
    kiv_tcp_sock_addr peer{};
    if (o.idle == "accept") {
        report("ready");
        kiv_tcp_accept(s, &peer);
        fail("server: accept returned while idle");
    }
    if (kiv_tcp_accept(s, &peer) < 0) fail("server: accept");
    if (o.silent) set_loss_rate(100);
    std::vector<char> buf(RECEPTION_PAYLOAD_SIZE);
    if (o.idle == "recv") {
        report("ready");
        for (;;) kiv_tcp_recv(s, buf.data(), static_cast<int>(buf.size()));
    }
    const phase ph;
    report("ready");
    long delivered = 0;
    for (;;) {
        const int n = kiv_tcp_recv(s, buf.data(), static_cast<int>(buf.size()));
        if (o.marker && is_marker(buf.data(), n)) break;
        ++delivered;
        report_rss_if_asked(o, delivered);
        if (o.count > 0 && delivered == o.count) break;
    }
    ph.finish("delivered", delivered);
    for (;;) kiv_tcp_recv(s, buf.data(), static_cast<int>(buf.size()));
}

int run_client(const options& o) {
    apply_settings(o);
    const int s = kiv_tcp_socket(CLIENT);
    if (s < 0) fail("client: network set-up failed (UDP port 13485 taken?)");
    if (kiv_tcp_connect(s, kServerAddr) < 0) fail("client: connect");
    std::vector<char> msg(static_cast<std::size_t>(o.size > 0 ? o.size : 1));
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    msg.back() = '\0';
    if (o.rounds > 0) {
        // Until the orchestrator kills it: the rounds report themselves.
        span_rounds = o.rounds;
        report("ready");
        for (;;) kiv_tcp_send(s, msg.data(), o.size);
    }
    const phase ph;
    report("ready");
    for (long i = 1; i <= o.count; ++i) {
        kiv_tcp_send(s, msg.data(), o.size);
        report_rss_if_asked(o, i);
    }
    ph.finish("sent", o.count);
    if (o.markers) {
        char marker[3];
        std::memcpy(marker, kMarker, 3);
        for (;;) {
            kiv_tcp_send(s, marker, 3);
            sleep_usec(kMarkerPeriodUsec);
        }
    }
    kiv_tcp_close(s);
    return 0;
}

// ---- The reference: the same datagrams over a plain sendto/recvfrom pair ---------

int raw_socket(uint16_t own_port, sockaddr_in* peer, uint16_t peer_port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(own_port);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        close(fd);
        return -1;
    }
    *peer = own;
    peer->sin_port = htons(peer_port);
    return fd;
}

// The lines the level-1 path prints per message at debug 0, in the order a
// lone message shows them: the sender's two (kiv_tcp_send), the receiver's
// four on its reception thread (listening, IP_recv, the intake) and three on
// the application's (kiv_tcp_recv). The traced reference writes them with
// one write() per line, as a line-buffered standard output does, so that the
// output the programs must print is part of the floor the level-1 path is
// measured against.
constexpr const char* kSenderLines[] = {"----------------------------------\n", "Packet envoye\n"};
constexpr const char* kReceiverLines[] = {"je vais recv\n",
                                          "debug : 169\n",
                                          "j'ai recv\n",
                                          "data in the buffer\n",
                                          "[KIV-TCP] Appel de la fonction: kiv_tcp_recv\n",
                                          "procède au app_buffer_get\n",
                                          "payload récupéré\n"};

template <std::size_t N>
void write_lines(const char* const (&lines)[N]) {
    for (const char* line : lines) {
        const std::size_t n = std::strlen(line);
        if (write(STDOUT_FILENO, line, n) != static_cast<ssize_t>(n)) fail("traces: write to standard output failed");
    }
}

// traces=2: the traced receiver split as the engine's receiver is, as an
// analysis: the receiving thread prints its four lines, copies the message
// into a block of its own and queues it; an application thread takes it
// under the queue's lock and condition variable, copies it out, frees it and
// prints its three lines. Both print through the one line-buffered standard
// output, whose lock each write is made under.
struct handed_message {
    handed_message* next;
    std::size_t size;
};

struct hand_over {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
    handed_message* head = nullptr;
    handed_message* tail = nullptr;
};

hand_over handed;

// The application thread counts what it takes and ends the measured phase
// at the end marker, as the engine's server does in kiv_tcp_recv.
void* application_thread(void* arg) {
    const phase& ph = *static_cast<const phase*>(arg);
    unsigned char out[RECEPTION_PAYLOAD_SIZE];
    long delivered = 0;
    bool finished = false;
    for (;;) {
        std::fputs(kReceiverLines[4], stdout);
        std::fputs(kReceiverLines[5], stdout);
        pthread_mutex_lock(&handed.lock);
        while (handed.head == nullptr) pthread_cond_wait(&handed.ready, &handed.lock);
        handed_message* m = handed.head;
        handed.head = m->next;
        if (handed.head == nullptr) handed.tail = nullptr;
        pthread_mutex_unlock(&handed.lock);
        std::memcpy(out, m + 1, m->size);
        const int size = static_cast<int>(m->size);
        std::free(m);
        std::fputs(kReceiverLines[6], stdout);
        if (finished) continue;
        if (is_marker(reinterpret_cast<const char*>(out), size)) {
            ph.finish("delivered", delivered);
            finished = true;
        } else {
            ++delivered;
        }
    }
    return nullptr;
}

void hand_over_message(const unsigned char* data, std::size_t size) {
    std::fputs(kReceiverLines[2], stdout);
    auto* m = static_cast<handed_message*>(std::malloc(sizeof(handed_message) + size));
    if (m == nullptr) fail("raw receiver: out of memory");
    m->next = nullptr;
    m->size = size;
    std::memcpy(m + 1, data, size);
    pthread_mutex_lock(&handed.lock);
    if (handed.tail != nullptr) handed.tail->next = m;
    else handed.head = m;
    handed.tail = m;
    pthread_mutex_unlock(&handed.lock);
    pthread_cond_broadcast(&handed.ready);
    std::fputs(kReceiverLines[3], stdout);
}

int run_raw_receiver(const options& o) {
    sockaddr_in peer{};
    const int fd = raw_socket(SERVER_UDP_PORT, &peer, CLIENT_UDP_PORT);
    if (fd < 0) fail("raw receiver: bind (UDP port 13484 taken?)");
    unsigned char buf[KIV_TCP_HEADER_SIZE + RECEPTION_PAYLOAD_SIZE];
    const phase ph;
    if (o.traces == 2) {
        // The application thread takes over the count and the end of the phase.
        pthread_t th;
        if (pthread_create(&th, nullptr, application_thread, const_cast<phase*>(&ph)) != 0) fail("raw receiver: thread");
        report("ready");
        for (;;) {
            std::fputs(kReceiverLines[0], stdout);
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            std::fputs(kReceiverLines[1], stdout);
            if (n >= KIV_TCP_HEADER_SIZE)
                hand_over_message(buf + KIV_TCP_HEADER_SIZE, static_cast<std::size_t>(n) - KIV_TCP_HEADER_SIZE);
        }
    }
    report("ready");
    long delivered = 0;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < KIV_TCP_HEADER_SIZE) continue;
        if (o.marker && is_marker(reinterpret_cast<char*>(buf) + KIV_TCP_HEADER_SIZE,
                                  static_cast<int>(n) - KIV_TCP_HEADER_SIZE))
            break;
        ++delivered;
        if (o.traces == 1) write_lines(kReceiverLines);
        if (o.echo) {
            // The answer a stop-and-wait receiver gives: a bare header.
            sendto(fd, buf, KIV_TCP_HEADER_SIZE, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        }
        if (o.count > 0 && delivered == o.count) break;
    }
    ph.finish("delivered", delivered);
    for (;;) pause();
}

// The datagram the engine's client sends for a message of the given size:
// the data PDU's header, then the message bytes.
kiv_tcp_header data_header() {
    kiv_tcp_header h{};
    h.source_port = 0;
    h.dest_port = kServerAddr.port;
    h.seq_num = 0;
    h.ack_num = KIV_TCP_NO_NUMBER;
    return h;
}

std::vector<unsigned char> engine_datagram(int size) {
    std::vector<unsigned char> datagram(static_cast<std::size_t>(KIV_TCP_HEADER_SIZE + (size > 0 ? size : 0)));
    encode_kiv_tcp_header(data_header(), datagram.data());
    for (int i = 0; i < size; ++i)
        datagram[static_cast<std::size_t>(KIV_TCP_HEADER_SIZE + i)] = static_cast<unsigned char>('a' + i % 26);
    if (size > 0) datagram.back() = 0;
    return datagram;
}

int run_raw_sender(const options& o) {
    sockaddr_in peer{};
    const int fd = raw_socket(CLIENT_UDP_PORT, &peer, SERVER_UDP_PORT);
    if (fd < 0) fail("raw sender: bind (UDP port 13485 taken?)");
    const std::vector<unsigned char> datagram = engine_datagram(o.size);
    unsigned char marker[KIV_TCP_HEADER_SIZE + 3];
    encode_kiv_tcp_header(data_header(), marker);
    std::memcpy(marker + KIV_TCP_HEADER_SIZE, kMarker, 3);

    const phase ph;
    report("ready");
    for (long i = 0; i < o.count; ++i) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        if (o.traces != 0) write_lines(kSenderLines);
    }
    ph.finish("sent", o.count);
    if (o.markers) {
        for (;;) {
            sendto(fd, marker, sizeof marker, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            sleep_usec(kMarkerPeriodUsec);
        }
    }
    return 0;
}

// ---- The floor of a wait round, without the protocol --------------------------------
// peer=0: the same sleep the engine uses, alone; then the same sleep inside
// the bare shape of a round: a thread started (one that ends at once, as a
// waiter that has its PDU does), the whole period slept, the thread
// cancelled and reaped.
// peer=1: a stop-and-wait round on a plain UDP socket, with a raw-receiver
// echo=1 as the peer: one datagram out, a thread that blocks in recvfrom
// for the answer, the whole period slept, the thread cancelled and reaped.

void* bare_waiter(void*) { return nullptr; }

void* raw_waiter(void* arg) {
    unsigned char buf[KIV_TCP_HEADER_SIZE + RECEPTION_PAYLOAD_SIZE];
    recv(*static_cast<int*>(arg), buf, sizeof buf, 0);
    return nullptr;
}

void report_span(const char* key, int64_t cpu0, int64_t wall0) {
    report("%s_cpu_ns=%lld", key, static_cast<long long>(now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0));
    report("%s_wall_ns=%lld", key, static_cast<long long>(now_ns(CLOCK_MONOTONIC) - wall0));
}

void bare_round(void* (*fn)(void*), void* arg, int period) {
    pthread_t th;
    const bool started = pthread_create(&th, nullptr, fn, arg) == 0;
    sleep_usec(period);
    if (started) {
        pthread_cancel(th);
        pthread_join(th, nullptr);
    }
}

int run_bare_rounds(const options& o) {
    if (!o.peer) {
        int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = now_ns(CLOCK_MONOTONIC);
        for (long i = 0; i < o.count; ++i) sleep_usec(o.timeout);
        report_span("sleep", cpu0, wall0);
        cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        wall0 = now_ns(CLOCK_MONOTONIC);
        for (long i = 0; i < o.count; ++i) bare_round(bare_waiter, nullptr, o.timeout);
        report_span("round", cpu0, wall0);
    } else {
        sockaddr_in peer{};
        int fd = raw_socket(CLIENT_UDP_PORT, &peer, SERVER_UDP_PORT);
        if (fd < 0) fail("bare rounds: bind (UDP port 13485 taken?)");
        const std::vector<unsigned char> datagram = engine_datagram(o.size);
        const int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = now_ns(CLOCK_MONOTONIC);
        for (long i = 0; i < o.count; ++i) {
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            bare_round(raw_waiter, &fd, o.timeout);
        }
        report_span("peer_round", cpu0, wall0);
    }
    report("done");
    return 0;
}

std::vector<long> parse_list(const char* v) {
    std::vector<long> out;
    while (*v != '\0') {
        char* end = nullptr;
        out.push_back(std::strtol(v, &end, 10));
        if (end == v) break;
        v = (*end == ',') ? end + 1 : end;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s server|client|raw-receiver|raw-sender|bare-rounds [key=value...]\n", argv[0]);
        return 2;
    }
    options o;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr) {
            std::fprintf(stderr, "%s: expected key=value, got %s\n", argv[0], argv[i]);
            return 2;
        }
        const std::string key(argv[i], static_cast<std::size_t>(eq - argv[i]));
        const char* v = eq + 1;
        if (key == "version") o.version = std::atoi(v);
        else if (key == "timeout") o.timeout = std::atoi(v);
        else if (key == "loss") o.loss = std::atoi(v);
        else if (key == "count") o.count = std::atol(v);
        else if (key == "size") o.size = std::atoi(v);
        else if (key == "marker") o.marker = std::atoi(v) != 0;
        else if (key == "markers") o.markers = std::atoi(v) != 0;
        else if (key == "rss") o.rss_at = parse_list(v);
        else if (key == "idle") o.idle = v;
        else if (key == "echo") o.echo = std::atoi(v) != 0;
        else if (key == "peer") o.peer = std::atoi(v) != 0;
        else if (key == "traces") o.traces = std::atoi(v);
        else if (key == "silent") o.silent = std::atoi(v) != 0;
        else if (key == "rounds") o.rounds = std::atol(v);
        else if (key == "stdout") o.block_buffered = std::strcmp(v, "full") == 0;
        else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], key.c_str());
            return 2;
        }
    }
    // As in the text programs: line-buffered, one write per trace line;
    // stdout=full buffers by blocks instead, to measure what that costs.
    std::setvbuf(stdout, nullptr, o.block_buffered ? _IOFBF : _IOLBF, BUFSIZ);
    const std::string role = argv[1];
    if (role == "server") return run_server(o);
    if (role == "client") return run_client(o);
    if (role == "raw-receiver") return run_raw_receiver(o);
    if (role == "raw-sender") return run_raw_sender(o);
    if (role == "bare-rounds") return run_bare_rounds(o);
    std::fprintf(stderr, "%s: unknown role %s\n", argv[0], role.c_str());
    return 2;
}
