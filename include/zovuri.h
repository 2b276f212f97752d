// KIV-TCP engine: the socket calls an application makes, and the PDU types
// that the engine and the network core below it share.
#pragma once

#include <atomic>
#include <cstdint>

// Address of a protocol endpoint as the engine sees it. The record never owns
// its text; every text used here has static lifetime.
struct kiv_tcp_sock_addr {
    const char* ip_addr;   // "127.0.0.1" in the programs, "localhost" when reported by IP_recv
    int32_t ip_addr_size;  // bytes of ip_addr that belong to the address, NUL included
    uint16_t port;         // protocol port (not a UDP port)
};

// A view of message bytes; it owns them only where a call says it hands over a new area.
struct kiv_tcp_payload {
    unsigned char* data;
    int32_t size;  // in a receive call: first the capacity, then the bytes received
};

struct kiv_tcp_header {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t seq_num;  // 0xFFFFFFFF: no number
    uint32_t ack_num;  // 0xFFFFFFFF: no number
    uint8_t syn;
    uint8_t ack;
    uint8_t fin;
};

// A plain value, copied freely; it never owns the bytes its payload points at.
struct kiv_tcp_pdu {
    kiv_tcp_header header;
    kiv_tcp_payload payload;
};

inline constexpr uint32_t KIV_TCP_NO_NUMBER = 0xFFFFFFFFu;

enum protocol_state : int32_t {
    IDLE = 0,
    CLOSED = 1,
    SYN_SENT = 2,
    SYN_RECEIVED = 3,
    ESTABLISHED = 4,
    CLOSING = 5,
    ACCEPTING = 6,
    WAITING = 7,
};

enum start_mode : int32_t {
    CLIENT = 0,
    SERVER = 1,
};

// The public part of a socket record. Fields that several threads touch are
// plain here and accessed atomically by the engine.
struct kiv_tcp_sock {
    int32_t fd;  // index in the table, -1 once closed
    protocol_state state;
    kiv_tcp_sock_addr addr;  // own address; addr.port keys the intake's lookup
};

// Settings: process-wide, read by every thread at each use. Nothing in the
// system writes them; a test or an application may set them before a call.
extern std::atomic<int8_t> version;   // protocol level 1..4 (below 1 acts as 1, above 4 as 4)
extern std::atomic<int8_t> debug;     // non-zero: PDU, socket and address dumps are printed
extern std::atomic<int32_t> timeout;  // every protocol wait, in microseconds

// The socket calls. They return -1 on failure; kiv_tcp_close always returns -1.
int32_t kiv_tcp_socket(start_mode sm);
int32_t kiv_tcp_bind(int32_t socket, kiv_tcp_sock_addr addr);
int32_t kiv_tcp_close(int32_t socket);
int kiv_tcp_connect(int socket, kiv_tcp_sock_addr addr);
int kiv_tcp_accept(int socket, kiv_tcp_sock_addr* addr);
int kiv_tcp_send(int kiv_sock, char* mesg, int mesg_size);
int kiv_tcp_recv(int socket, char* mesg, int max_mesg_size);

// What this process's engine and network core did, counted as it happens
// (relaxed atomics: a snapshot taken while threads run may be mid-update).
// Client side: every round that is not silent is counted in exactly one of
// good_acks, wrong_pdus, syn_acks_during_data, syn_acks_answered and
// not_syn_ack_during_open.
struct kiv_tcp_counters {
    // both sides
    uint64_t datagrams_sent;     // PDUs handed to the IP layer's send
    uint64_t datagrams_dropped;  // of those, lost by the simulated or scripted loss
    uint64_t pdus_received;      // PDUs the IP layer returned to a caller
    // the sending side (kiv_tcp_connect, kiv_tcp_send)
    uint64_t wait_rounds;
    uint64_t silent_rounds;
    uint64_t resends;                  // data PDUs sent again after a silent round
    uint64_t good_acks;                // "le bon Ack a été reçu"
    uint64_t wrong_pdus;               // "mauvais pdu reçu"
    uint64_t syn_acks_during_data;     // "PDU SYN ACK recu a nouveau (Doublon) "
    uint64_t losses_accepted;          // "===========Perte Acceptée============"
    uint64_t losses_refused;           // "============Perte inacceptable============="
    uint64_t syn_resends;              // "SYN ACK pas encore recu, envoi d'un doublon du syn"
    uint64_t syn_acks_answered;        // "Bon PDU SYN ACK recu "
    uint64_t not_syn_ack_during_open;  // "Le pdu recu n'est pas un SYN ACK"
    // the receiving side (the intake)
    uint64_t new_data;         // R4: "PDU data recu "
    uint64_t repeated_data;    // R5: "PDU data recu (Doublon)"
    uint64_t unexpected;       // R6: "PDU inattendu recu :"
    uint64_t acks_sent;        // acknowledgements of data sent by R4 and R5
    uint64_t syn_repeats;      // R2: "Doublon PDU SYN recu"
    uint64_t syn_ack_resends;  // copies sent by the SYN-ACK resender
    uint64_t queued;           // messages put into the application buffer
};
kiv_tcp_counters kiv_tcp_stats();
void kiv_tcp_stats_reset();

// The intake: the server's reception thread hands it every PDU it receives.
void process_received_PDU(kiv_tcp_pdu pdu, kiv_tcp_sock_addr addr);
