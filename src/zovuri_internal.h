// Engine internals shared by its files: the socket table, the records that a
// caller shares with its helper threads, and the helpers every file uses.
// Applications use zovuri.h only; tests reach in here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zovuri.h"

// ---- Records ----------------------------------------------------------------

// The loss window: outcomes of the last ten sends, 1 = acknowledged, 0 = given up.
struct circularBuffer {
    int8_t table[10];
    int8_t last_index;  // entry written last; the next outcome goes into the one after
};

struct enhanced_socket {
    kiv_tcp_sock socket;
    kiv_tcp_sock_addr dist_addr;  // the peer; its port is the destination of every PDU sent
    int8_t NoSeqLoc;              // sequence bit of the next data PDU sent
    int8_t NoSeqDist;             // sequence bit expected of the next new data PDU
    circularBuffer buffer;
};

// Shared by a caller and the thread it starts: an acknowledgement waiter
// (recpt, pdu_r) or a SYN-ACK resender (socket, pdu_r).
struct arg_thread {
    int32_t recpt;
    int32_t socket;
    kiv_tcp_pdu pdu_r;
};

inline constexpr int32_t MAX_SOCKETS = 1024;

extern enhanced_socket tab_sockets[MAX_SOCKETS];
extern std::atomic<int32_t> socket_desc;  // records handed out so far; only grows
extern pthread_mutex_t mutex;             // with end_accept_cond: the end of a passive open
extern pthread_cond_t end_accept_cond;
extern pthread_t envoi_syn_ack_tid;       // the latest resender started
extern const char* const protocol_states[8];

// ---- Shared fields ------------------------------------------------------------
// The reception thread, a resender and the application's thread all touch
// the same records without a lock; every access to a record field goes
// through these, and a field another thread reads once it sees a state is
// stored before that state.
template <class T>
T field_load(const T& f) {
    return std::atomic_ref<T>(const_cast<T&>(f)).load(std::memory_order_acquire);
}
template <class T>
void field_store(T& f, T v) {
    std::atomic_ref<T>(f).store(v, std::memory_order_release);
}

inline protocol_state get_state(const enhanced_socket& s) { return field_load(s.socket.state); }
inline void set_state(enhanced_socket& s, protocol_state st) { field_store(s.socket.state, st); }
void store_addr(kiv_tcp_sock_addr& to, const kiv_tcp_sock_addr& from);
kiv_tcp_sock_addr load_addr(const kiv_tcp_sock_addr& a);
// A consistent-enough copy of a record for a dump.
enhanced_socket snapshot(const enhanced_socket& s);

// The protocol level in force: version clamped to 1..4.
int level();
// A sequence bit as a 32-bit number field (widened with its sign).
inline uint32_t widen(int8_t bit) { return static_cast<uint32_t>(static_cast<int32_t>(bit)); }
inline bool in_table(int socket) { return socket >= 0 && socket < MAX_SOCKETS; }

// ---- Counters ----------------------------------------------------------------------
// The engine's counts, one per event where it happens (kiv_tcp_stats() reads
// them with the core's). Relaxed: they order nothing.
struct engine_counters {
    std::atomic<uint64_t> wait_rounds, silent_rounds, resends, good_acks, wrong_pdus, syn_acks_during_data,
        losses_accepted, losses_refused, syn_resends, syn_acks_answered, not_syn_ack_during_open, new_data,
        repeated_data, unexpected, acks_sent, syn_repeats, syn_ack_resends, queued;
};
extern engine_counters counters;
inline void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// ---- Table predicates and the fatal report -----------------------------------
int valid_socket(int32_t socket);
int bound_socket(int32_t socket);
int same_addr(const kiv_tcp_sock_addr& addr1, const kiv_tcp_sock_addr& addr2);
[[noreturn]] void error(const char* message, int32_t line);

// ---- Traces ----------------------------------------------------------------------
void print_banner(const char* call);
void debug_message(const char* text);  // printed only when debug is non-zero
void display_kiv_tcp_pdu(kiv_tcp_pdu pdu, const char* prefix);
void display_enhanced_socket(const enhanced_socket& sock, const char* prefix);
void display_kiv_tcp_sock_addr(kiv_tcp_sock_addr addr, const char* prefix);

// ---- Waiting -----------------------------------------------------------------------
// Sleeps the whole period, whatever signals arrive.
void sleep_usec(int64_t usec);
void* attente_ack(void* arg);
// One wait round: starts a waiter, sleeps timeout, stops and reaps it.
// true when the waiter received a PDU (in waiter->pdu_r).
bool wait_round(arg_thread* waiter);

// ---- Loss window --------------------------------------------------------------------
void addValueCircularBuff(circularBuffer* buffer, char Value);
int accept_loss(int socket);
void reset_loss_window(circularBuffer* buffer);

// ---- Intake rows ------------------------------------------------------------------
void receive_new_data(enhanced_socket& sock, const kiv_tcp_pdu& pdu, kiv_tcp_sock_addr addr);       // R4
void receive_repeated_data(enhanced_socket& sock, const kiv_tcp_pdu& pdu, kiv_tcp_sock_addr addr);  // R5
void process_syn_pdu(kiv_tcp_pdu pdu, kiv_tcp_sock_addr addr, int kiv_sock);                         // R1
void complete_passive_open(enhanced_socket& sock);                                                   // R3
void* envoi_syn_ack(void* arg);
