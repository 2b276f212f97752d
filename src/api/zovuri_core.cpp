// The simulated IP layer: the process's one UDP socket on loopback, its one
// peer, and the lossy send. The engine calls IP_send/IP_recv; in SERVER mode
// the set-up also starts the reception thread (reception.cpp).
#include "api/zovuri_core.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

ip_send_decision_fn ip_decide = nullptr;
ip_observer_fn ip_observe = nullptr;

namespace {

// Written only by the set-up, which runs before any other thread of the core
// exists; atomic so that tests may look from any thread.
std::atomic<int32_t> initialized{-1};
int sys_socket = -1;
sockaddr_in remote_addr{};
std::atomic<uint16_t> loss_rate{50};
pthread_t listen_th;

// Printed after every receive; a fixed text, written rather than formatted.
constexpr char kDebugLine[] = "debug : 169\n";

// Datagram numbers run over the whole process and are never reset (a
// scripted loss names datagrams by them); the counts can be reset.
std::atomic<uint64_t> last_number{0};
std::atomic<uint64_t> last_received{0};
std::atomic<uint64_t> sent_count{0};
std::atomic<uint64_t> dropped_count{0};
std::atomic<uint64_t> received_count{0};

void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// The observer sees a datagram as its header and its payload.
void observe(ip_event event, uint64_t number, const iovec* iov, int iovcnt) {
    const ip_observer_fn fn = ip_observe;
    if (fn == nullptr) return;
    if (iovcnt == 2) {
        fn(event, number, static_cast<const unsigned char*>(iov[0].iov_base),
           static_cast<const unsigned char*>(iov[1].iov_base), static_cast<int32_t>(iov[1].iov_len));
    } else if (iov[0].iov_len >= static_cast<std::size_t>(KIV_TCP_HEADER_SIZE)) {
        const auto* bytes = static_cast<const unsigned char*>(iov[0].iov_base);
        fn(event, number, bytes, bytes + KIV_TCP_HEADER_SIZE,
           static_cast<int32_t>(iov[0].iov_len) - KIV_TCP_HEADER_SIZE);
    }
}

// The first IPv4 address of "localhost", with the given UDP port.
bool resolve_localhost(uint16_t udp_port, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool found = false;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(out, ai->ai_addr, sizeof(sockaddr_in));
            out->sin_port = htons(udp_port);
            found = true;
            break;
        }
    }
    freeaddrinfo(res);
    return found;
}

// Time limits run on the monotonic clock: a change of the wall clock must
// not stretch or cut a wait.
uint64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_msec() { return monotonic_usec() / 1000u; }

bool from_peer(const sockaddr_in& from, socklen_t len) {
    return len >= sizeof(sockaddr_in) && from.sin_family == AF_INET &&
           from.sin_addr.s_addr == remote_addr.sin_addr.s_addr && from.sin_port == remote_addr.sin_port;
}

ssize_t send_now(const iovec* iov, int iovcnt) {
    msghdr msg{};
    msg.msg_name = &remote_addr;
    msg.msg_namelen = sizeof remote_addr;
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
    return sendmsg(sys_socket, &msg, 0);
}

// ---- Delayed datagrams ---------------------------------------------------------
// A delayed datagram is copied and sent by a thread of the core when it is
// due, so the sending thread goes on at once (a late acknowledgement does
// not hold the reception thread). The thread starts with the first delay.
struct delayed_datagram {
    uint64_t number;
    std::vector<unsigned char> bytes;
};
pthread_mutex_t delay_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t delay_cond;  // a new datagram, or the queue drained (monotonic clock)
pthread_once_t delay_once = PTHREAD_ONCE_INIT;
bool delay_thread_started = false;
bool delay_sending = false;  // the thread holds a datagram outside the queue
std::multimap<uint64_t, delayed_datagram>* delay_queue = nullptr;  // due time (us) -> datagram

void delay_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&delay_cond, &attr);
    pthread_condattr_destroy(&attr);
    delay_queue = new std::multimap<uint64_t, delayed_datagram>();
}

void* delay_sender(void*) {
    pthread_mutex_lock(&delay_lock);
    for (;;) {
        while (delay_queue->empty()) pthread_cond_wait(&delay_cond, &delay_lock);
        auto first = delay_queue->begin();
        const uint64_t due = first->first;
        if (monotonic_usec() < due) {
            timespec at{static_cast<time_t>(due / 1000000u), static_cast<long>((due % 1000000u) * 1000u)};
            pthread_cond_timedwait(&delay_cond, &delay_lock, &at);
            continue;  // an earlier datagram may have come meanwhile
        }
        delayed_datagram d = std::move(first->second);
        delay_queue->erase(first);
        delay_sending = true;
        pthread_mutex_unlock(&delay_lock);
        iovec iov{d.bytes.data(), d.bytes.size()};
        observe(ip_event::sent, d.number, &iov, 1);
        send_now(&iov, 1);
        pthread_mutex_lock(&delay_lock);
        delay_sending = false;
        pthread_cond_broadcast(&delay_cond);
    }
    return nullptr;
}

void send_later(uint64_t number, const iovec* iov, int iovcnt, uint64_t delay_us) {
    pthread_once(&delay_once, delay_init);
    delayed_datagram d{number, {}};
    for (int i = 0; i < iovcnt; ++i) {
        const auto* b = static_cast<const unsigned char*>(iov[i].iov_base);
        d.bytes.insert(d.bytes.end(), b, b + iov[i].iov_len);
    }
    pthread_mutex_lock(&delay_lock);
    if (!delay_thread_started) {
        pthread_t th;
        if (pthread_create(&th, nullptr, delay_sender, nullptr) == 0) {
            pthread_detach(th);
            delay_thread_started = true;
        }
    }
    if (delay_thread_started) {
        delay_queue->emplace(monotonic_usec() + delay_us, std::move(d));
        pthread_cond_broadcast(&delay_cond);
        pthread_mutex_unlock(&delay_lock);
        return;
    }
    pthread_mutex_unlock(&delay_lock);
    // No thread to send it later: it leaves now rather than never.
    observe(ip_event::sent, number, iov, iovcnt);
    send_now(iov, iovcnt);
}

// Every datagram is numbered and counted, then the decision says whether it
// is lost, leaves later or leaves now. The default decision draws the
// generator once per datagram, whatever the rate.
int32_t lossy_send(const iovec* iov, int iovcnt, int32_t total) {
    const uint64_t number = last_number.fetch_add(1, std::memory_order_relaxed) + 1;
    count(sent_count);
    const ip_send_decision_fn decide = ip_decide;
    const ip_send_decision d = decide != nullptr ? decide(number) : simulated_loss(number);
    if (d.drop) {
        count(dropped_count);
        observe(ip_event::dropped, number, iov, iovcnt);
        std::puts("[ZOVURI-CORE] Perte du paquet");
        return total;
    }
    if (d.delay_us > 0) {
        observe(ip_event::delayed, number, iov, iovcnt);
        send_later(number, iov, iovcnt, d.delay_us);
        return total;
    }
    // Observed before it leaves: a record of it then never comes after the
    // receiver's record of the same datagram.
    observe(ip_event::sent, number, iov, iovcnt);
    return static_cast<int32_t>(send_now(iov, iovcnt));
}

}  // namespace

ip_send_decision simulated_loss(uint64_t /*number*/) {
    const int random = std::rand();
    return {random <= loss_threshold(loss_rate.load(std::memory_order_relaxed)), 0};
}

void ip_delay_drain() {
    if (pthread_once(&delay_once, delay_init) != 0) return;
    pthread_mutex_lock(&delay_lock);
    while (!delay_queue->empty() || delay_sending) pthread_cond_wait(&delay_cond, &delay_lock);
    pthread_mutex_unlock(&delay_lock);
}

ip_counters ip_stats() {
    return {sent_count.load(std::memory_order_relaxed), dropped_count.load(std::memory_order_relaxed),
            received_count.load(std::memory_order_relaxed)};
}

void ip_stats_reset() {
    sent_count.store(0, std::memory_order_relaxed);
    dropped_count.store(0, std::memory_order_relaxed);
    received_count.store(0, std::memory_order_relaxed);
}

int32_t loss_threshold(uint16_t rate) {
    if (rate > 100) rate = 100;  // above 100 the product no longer fits 32 bits
    const double share = static_cast<double>(static_cast<float>(rate)) / 100.0;
    return static_cast<int32_t>(std::round(share * 2147483647.0));
}

int32_t initialize_components(start_mode mode) {
    if (initialized.load() != -1) return initialized.load();

    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;

    const bool server = (mode == SERVER);
    sockaddr_in local{};
    sockaddr_in remote{};
    // Both programs run on one host: bind to loopback only, so nothing off
    // the host can reach either of them.
    bool ok = resolve_localhost(server ? SERVER_UDP_PORT : CLIENT_UDP_PORT, &local) &&
              resolve_localhost(server ? CLIENT_UDP_PORT : SERVER_UDP_PORT, &remote) &&
              bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!ok) {
        close(s);
        return -1;
    }
    sys_socket = s;
    remote_addr = remote;
    initialized.store(1);

    if (server && pthread_create(&listen_th, nullptr, listening, nullptr) != 0) {
        // A server without its reception thread would receive nothing: fail.
        initialized.store(-1);
        sys_socket = -1;
        close(s);
        return -1;
    }
    return 1;
}

int32_t kiv_tcp_core_send(kiv_tcp_payload buff) {
    if (buff.size < 0) return -1;
    iovec iov{buff.data, static_cast<std::size_t>(buff.size)};
    return lossy_send(&iov, 1, buff.size);
}

int32_t IP_send(kiv_tcp_pdu pk, kiv_tcp_sock_addr /*addr: every datagram goes to the one peer*/) {
    if (initialized.load(std::memory_order_relaxed) != 1) return -1;
    // A size whose datagram would not fit 32 bits is refused like a negative one.
    if (pk.payload.size < 0 || pk.payload.size > INT32_MAX - KIV_TCP_HEADER_SIZE ||
        (pk.payload.size > 0 && pk.payload.data == nullptr))
        return -1;
    // The header and the payload go out as one datagram straight from where
    // they lie: no datagram area is built.
    unsigned char head[KIV_TCP_HEADER_SIZE];
    encode_kiv_tcp_header(pk.header, head);
    iovec iov[2] = {{head, sizeof head}, {pk.payload.data, static_cast<std::size_t>(pk.payload.size)}};
    const int32_t sent = lossy_send(iov, 2, pk.payload.size + KIV_TCP_HEADER_SIZE);
    return sent == -1 ? -1 : sent - KIV_TCP_HEADER_SIZE;
}

int32_t IP_recv(kiv_tcp_pdu* pk, kiv_tcp_sock_addr* addr, uint64_t timeout) {
    if (initialized.load(std::memory_order_relaxed) != 1) return -1;

    const int32_t capacity = pk->payload.size > 0 ? pk->payload.size : 0;
    // A limit too far away to reach (the sum would wrap) is no limit.
    const uint64_t start = monotonic_msec();
    const uint64_t deadline = (timeout == 0 || timeout > UINT64_MAX - start) ? 0 : start + timeout;
    int32_t result = -1;
    int old_cancel = PTHREAD_CANCEL_ENABLE;
    int ignored = 0;
    bool cancel_disabled = false;
    unsigned char head[KIV_TCP_HEADER_SIZE];
    iovec iov[2] = {{head, sizeof head}, {pk->payload.data, static_cast<std::size_t>(capacity)}};
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_iov = iov;
    msg.msg_iovlen = capacity > 0 ? 2 : 1;

    // A stop (thread cancellation) acts only in the wait (poll) or at the
    // start of a pass, before a datagram is taken; from the moment one is
    // taken until it is stored and reported, cancellation is held off, so a
    // cancelled waiter never takes a datagram with it. A datagram already
    // waiting is taken without a wait: a busy reception thread makes one
    // system call per datagram, not two. Both stop points act whatever the
    // caller's own cancel state: a waiter keeps cancellation off everywhere
    // else, so a stop never cuts one of its lines in the middle of a write,
    // and strangers that keep the queue full (every pass refuses one of
    // theirs and goes straight on to the next) must not keep the end of a
    // round from stopping it.
    for (;;) {
        // The caller's state is kept in old_cancel for the rest of the pass.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_cancel);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
        cancel_disabled = true;
        msg.msg_namelen = sizeof from;
        const ssize_t n = recvmsg(sys_socket, &msg, MSG_DONTWAIT);
        if (n >= KIV_TCP_HEADER_SIZE && from_peer(from, msg.msg_namelen)) {
            pk->header = decode_kiv_tcp_header(head);
            pk->payload.size = static_cast<int32_t>(n) - KIV_TCP_HEADER_SIZE;
            if (addr != nullptr) {
                addr->ip_addr = "localhost";
                addr->ip_addr_size = 10;
                addr->port = pk->header.source_port;
            }
            result = pk->payload.size;
            count(received_count);
            const uint64_t number = last_received.fetch_add(1, std::memory_order_relaxed) + 1;
            const iovec taken[2] = {iov[0], {pk->payload.data, static_cast<std::size_t>(pk->payload.size)}};
            observe(ip_event::received, number, taken, 2);
            break;
        }
        pthread_setcancelstate(old_cancel, &ignored);
        cancel_disabled = false;
        // Only the peer process speaks this protocol; anything else (another
        // local program, a runt datagram) is dropped and the wait goes on.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;

        int wait_ms = -1;
        if (deadline != 0) {
            const uint64_t now = monotonic_msec();
            if (now >= deadline) break;
            const uint64_t left = deadline - now;
            wait_ms = left > 1000000000u ? 1000000000 : static_cast<int>(left);
        }
        if (n >= 0) continue;  // a refused datagram: the next one may be waiting already
        pollfd p{sys_socket, POLLIN, 0};
        int caller_state = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &caller_state);
        pthread_testcancel();
        const int ready = poll(&p, 1, wait_ms);
        pthread_setcancelstate(caller_state, &ignored);
        if (ready == 0 || (ready < 0 && errno != EINTR)) break;
    }

    std::fputs(kDebugLine, stdout);
    if (cancel_disabled) pthread_setcancelstate(old_cancel, &ignored);
    return result;
}

int32_t full_send(kiv_tcp_payload buff) {
    if (initialized.load(std::memory_order_relaxed) != 1 || buff.size < 0) return -1;
    return static_cast<int32_t>(sendto(sys_socket, buff.data, static_cast<std::size_t>(buff.size), 0,
                                       reinterpret_cast<const sockaddr*>(&remote_addr), sizeof remote_addr));
}

void set_loss_rate(uint16_t rate) { loss_rate.store(rate, std::memory_order_relaxed); }

uint64_t get_now_time_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t get_now_time_msec() { return get_now_time_usec() / 1000u; }

int32_t min_size(int32_t s1, int32_t s2) { return s1 > s2 ? s2 : s1; }
