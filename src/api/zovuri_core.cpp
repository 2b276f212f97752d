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
uint64_t monotonic_msec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool from_peer(const sockaddr_in& from, socklen_t len) {
    return len >= sizeof(sockaddr_in) && from.sin_family == AF_INET &&
           from.sin_addr.s_addr == remote_addr.sin_addr.s_addr && from.sin_port == remote_addr.sin_port;
}

// One draw of the generator per datagram, whatever the rate; the datagram
// (given as an I/O vector) goes out only when the draw passes the threshold.
int32_t lossy_send(const iovec* iov, int iovcnt, int32_t total) {
    const int random = std::rand();
    if (random > loss_threshold(loss_rate.load(std::memory_order_relaxed))) {
        msghdr msg{};
        msg.msg_name = &remote_addr;
        msg.msg_namelen = sizeof remote_addr;
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
        return static_cast<int32_t>(sendmsg(sys_socket, &msg, 0));
    }
    std::puts("[ZOVURI-CORE] Perte du paquet");
    return total;
}

}  // namespace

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
    if (pk.payload.size < 0 || (pk.payload.size > 0 && pk.payload.data == nullptr)) return -1;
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

    // A stop (thread cancellation) acts only in the wait (poll) or just
    // before a datagram is taken; from the moment one is taken until it is
    // stored and reported, cancellation is held off, so a cancelled waiter
    // never takes a datagram with it. A datagram already waiting is taken
    // without a wait: a busy reception thread makes one system call per
    // datagram, not two.
    for (;;) {
        pthread_testcancel();  // a stop already requested acts here, as in the wait
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_cancel);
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
        const int ready = poll(&p, 1, wait_ms);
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
