// The engine's socket table and settings, and the calls that only manage the
// table (kiv_tcp_socket, kiv_tcp_bind, kiv_tcp_close). The data path lives in
// transfer.cpp, the intake in intake.cpp, the open in connection.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"

// Test builds of the programs at another level set this at build time; the
// programs themselves keep level 4.
#ifndef KIV_DEFAULT_VERSION
#define KIV_DEFAULT_VERSION 4
#endif
// Held as int8_t and read through level(), which clamps it, so a value outside 1..4 never reaches
// the protocol code that asks for the level.
std::atomic<int8_t> version{KIV_DEFAULT_VERSION};
std::atomic<int8_t> debug{1};
// In microseconds: wait_round hands it to sleep_usec, so 5000000 makes each round last 5 s. It is
// read again at each round, so a change takes effect from the next one.
std::atomic<int32_t> timeout{5000000};

// Static storage starts zeroed, so a fresh loss window sums to 0 and accept_loss refuses losses
// until eight sends have been acknowledged.
enhanced_socket tab_sockets[MAX_SOCKETS];
std::atomic<int32_t> socket_desc{0};
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t envoi_syn_ack_tid;
engine_counters counters{};

int level() {
    const int v = version.load(std::memory_order_relaxed);
    return v < 1 ? 1 : (v > 4 ? 4 : v);
}

void store_addr(kiv_tcp_sock_addr& to, const kiv_tcp_sock_addr& from) {
    field_store(to.ip_addr, from.ip_addr);
    field_store(to.ip_addr_size, from.ip_addr_size);
    field_store(to.port, from.port);  // last: the intake finds a record by its port
}

kiv_tcp_sock_addr load_addr(const kiv_tcp_sock_addr& a) {
    kiv_tcp_sock_addr out{};
    // The port is read first, mirroring store_addr, which writes it last: a reader that sees a new
    // port also sees the text pointer and size stored before it. Only the pointer is copied, so
    // the text must outlive the record.
    out.port = field_load(a.port);
    out.ip_addr = field_load(a.ip_addr);
    out.ip_addr_size = field_load(a.ip_addr_size);
    return out;
}

enhanced_socket snapshot(const enhanced_socket& s) {
    enhanced_socket out{};
    out.socket.fd = field_load(s.socket.fd);
    // Read before the addresses and sequence bits, so whatever a writer stored ahead of this state
    // is visible in the copy. The fields are still loaded one by one, and a concurrent change can
    // leave old and new values side by side.
    out.socket.state = get_state(s);
    out.socket.addr = load_addr(s.socket.addr);
    out.dist_addr = load_addr(s.dist_addr);
    out.NoSeqLoc = field_load(s.NoSeqLoc);
    out.NoSeqDist = field_load(s.NoSeqDist);
    for (int i = 0; i < 10; ++i) out.buffer.table[i] = field_load(s.buffer.table[i]);
    out.buffer.last_index = field_load(s.buffer.last_index);
    return out;
}

int32_t kiv_tcp_socket(start_mode sm) {
    print_banner("kiv_tcp_socket");
    const int32_t index = socket_desc.load();
    // Records are never reused; once all are handed out there is none to give.
    if (index >= MAX_SOCKETS) return -1;
    enhanced_socket& rec = tab_sockets[index];
    // Stored before socket_desc grows, because valid_socket accepts an index as soon as it is
    // below that count and then looks at fd.
    field_store(rec.socket.fd, index);
    socket_desc.store(index + 1);
    set_state(rec, IDLE);
    display_enhanced_socket(rec, "état du socket");
    field_store(rec.NoSeqLoc, int8_t{0});
    if (initialize_components(sm) < 0) return -1;
    return index;
}

int32_t kiv_tcp_bind(int32_t socket, kiv_tcp_sock_addr addr) {
    print_banner("kiv_tcp_bind");
    // Only an IDLE socket can be bound; success moves it to WAITING, so a second bind on the same
    // socket returns -1.
    if (valid_socket(socket) == 0 || get_state(tab_sockets[socket]) != IDLE) return -1;
    enhanced_socket& rec = tab_sockets[socket];
    // The address goes in before the state, so a thread that sees WAITING finds it complete.
    store_addr(rec.socket.addr, addr);
    set_state(rec, WAITING);
    display_enhanced_socket(rec, "");
    return 0;
}

int32_t kiv_tcp_close(int32_t socket) {
    std::puts("[KIV-TCP] Appel de la fonction :  kiv_tcp_close");
    if (valid_socket(socket) == 1 && get_state(tab_sockets[socket]) == ESTABLISHED) {
        set_state(tab_sockets[socket], CLOSED);
        // From here valid_socket rejects the descriptor, while its record stays counted in
        // socket_desc.
        field_store(tab_sockets[socket].socket.fd, int32_t{-1});
    }
    return -1;
}

int valid_socket(int32_t socket) {
    // The range test is needed as well as the fd test: a record not yet handed out has fd 0, not
    // -1, and would pass the latter.
    if (socket < 0 || socket >= socket_desc.load()) return 0;
    return field_load(tab_sockets[socket].socket.fd) != -1 ? 1 : 0;
}

int bound_socket(int32_t socket) {
    if (!in_table(socket)) return 0;
    const protocol_state st = get_state(tab_sockets[socket]);
    return (st != IDLE && st != CLOSING && st != CLOSED) ? 1 : 0;
}

int same_addr(const kiv_tcp_sock_addr& addr1, const kiv_tcp_sock_addr& addr2) {
    if (addr1.port != addr2.port || addr1.ip_addr_size != addr2.ip_addr_size) return 0;
    // With no text on either side the equal ports decide. Returning here also keeps a negative
    // size from becoming a huge length in the memcmp cast.
    if (addr1.ip_addr_size <= 0) return 1;
    if (addr1.ip_addr == nullptr || addr2.ip_addr == nullptr) return addr1.ip_addr == addr2.ip_addr ? 1 : 0;
    return std::memcmp(addr1.ip_addr, addr2.ip_addr, static_cast<std::size_t>(addr1.ip_addr_size)) == 0 ? 1 : 0;
}

void error(const char* message, int32_t line) {
    std::printf("%s at line %d\n", message, line);
    std::exit(1);
}

namespace {

// Each engine count and the field of the snapshot it is read into: the one
// list that both the snapshot and the reset go through.
struct counter_link {
    std::atomic<uint64_t> engine_counters::*count;
    uint64_t kiv_tcp_counters::*field;
};

// A new counter needs a row here, or it is neither reported nor reset. Both columns have uniform
// types, so a row that pairs two different counters still compiles.
constexpr counter_link kCounterLinks[] = {
    {&engine_counters::wait_rounds, &kiv_tcp_counters::wait_rounds},
    {&engine_counters::silent_rounds, &kiv_tcp_counters::silent_rounds},
    {&engine_counters::resends, &kiv_tcp_counters::resends},
    {&engine_counters::good_acks, &kiv_tcp_counters::good_acks},
    {&engine_counters::wrong_pdus, &kiv_tcp_counters::wrong_pdus},
    {&engine_counters::syn_acks_during_data, &kiv_tcp_counters::syn_acks_during_data},
    {&engine_counters::losses_accepted, &kiv_tcp_counters::losses_accepted},
    {&engine_counters::losses_refused, &kiv_tcp_counters::losses_refused},
    {&engine_counters::syn_resends, &kiv_tcp_counters::syn_resends},
    {&engine_counters::syn_acks_answered, &kiv_tcp_counters::syn_acks_answered},
    {&engine_counters::not_syn_ack_during_open, &kiv_tcp_counters::not_syn_ack_during_open},
    {&engine_counters::new_data, &kiv_tcp_counters::new_data},
    {&engine_counters::repeated_data, &kiv_tcp_counters::repeated_data},
    {&engine_counters::unexpected, &kiv_tcp_counters::unexpected},
    {&engine_counters::acks_sent, &kiv_tcp_counters::acks_sent},
    {&engine_counters::syn_repeats, &kiv_tcp_counters::syn_repeats},
    {&engine_counters::syn_ack_resends, &kiv_tcp_counters::syn_ack_resends},
    {&engine_counters::queued, &kiv_tcp_counters::queued},
};

}  // namespace

kiv_tcp_counters kiv_tcp_stats() {
    const ip_counters ip = ip_stats();
    kiv_tcp_counters c{};
    c.datagrams_sent = ip.datagrams_sent;
    c.datagrams_dropped = ip.datagrams_dropped;
    c.pdus_received = ip.pdus_received;
    // Each count is loaded on its own with relaxed order, so totals read during traffic may not
    // agree with one another.
    for (const counter_link& l : kCounterLinks) c.*l.field = (counters.*l.count).load(std::memory_order_relaxed);
    return c;
}

void kiv_tcp_stats_reset() {
    ip_stats_reset();
    for (const counter_link& l : kCounterLinks) (counters.*l.count).store(0, std::memory_order_relaxed);
}
