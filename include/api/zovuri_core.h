// KIV-TCP network core: the layer *below* the engine (unlike the usual layout,
// include/api/ holds the lower layer). It owns the process's one UDP socket,
// the simulated loss, the server's reception thread and the application buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zovuri.h"

// A raw datagram, header bytes included.
struct ip_payload {
    unsigned char* data;
    int32_t size;
};

// ---- Wire format: 15 header bytes, little-endian, then the payload ----------
inline constexpr int32_t KIV_TCP_HEADER_SIZE = 15;

// Byte offsets of the header fields.
inline constexpr std::size_t OFF_SOURCE_PORT = 0;  // 2 bytes
inline constexpr std::size_t OFF_DEST_PORT = 2;    // 2 bytes
inline constexpr std::size_t OFF_SEQ_NUM = 4;      // 4 bytes
inline constexpr std::size_t OFF_ACK_NUM = 8;      // 4 bytes
inline constexpr std::size_t OFF_SYN = 12;         // 1 byte
inline constexpr std::size_t OFF_ACK = 13;         // 1 byte
inline constexpr std::size_t OFF_FIN = 14;         // 1 byte

// Writes the 15 header bytes at out.
void encode_kiv_tcp_header(const kiv_tcp_header& h, unsigned char out[KIV_TCP_HEADER_SIZE]);
// Reads the 15 header bytes at in.
kiv_tcp_header decode_kiv_tcp_header(const unsigned char in[KIV_TCP_HEADER_SIZE]);

// A new malloc'd area of pk.payload.size + 15 bytes holding the datagram; the
// caller frees it. {nullptr, -1} when the size is negative or memory is short.
kiv_tcp_payload get_full_stream(kiv_tcp_pdu pk);
// The header of a datagram; an all-zero header for one shorter than 15 bytes.
kiv_tcp_header get_kiv_tcp_header(ip_payload packet);
// A new malloc'd copy of the payload; {nullptr, -1} for a datagram shorter
// than 15 bytes (nothing allocated), {nullptr, 0} for an empty payload.
kiv_tcp_payload get_kiv_tcp_data(ip_payload buff);
void set_kiv_tcp_pdu(kiv_tcp_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                     uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int32_t size);
void print_header(kiv_tcp_pdu bf);

// ---- Simulated IP layer -----------------------------------------------------
inline constexpr uint16_t SERVER_UDP_PORT = 13484;
inline constexpr uint16_t CLIENT_UDP_PORT = 13485;

// Sets the process up once: 1 when ready, -1 when the set-up failed.
int32_t initialize_components(start_mode mode);
// Payload bytes sent (also when the simulated loss dropped the datagram), or -1.
int32_t IP_send(kiv_tcp_pdu pk, kiv_tcp_sock_addr addr);
// Waits for the next PDU from the peer (timeout in ms, 0: no limit). Payload
// bytes received, or -1. The wait, and every pass of the loop that refuses a
// stranger's datagram and takes the next, is a cancellation point whatever
// the caller's cancel state (a caller may keep cancellation off elsewhere and
// still be stopped here, even while strangers keep the queue full); taking
// the datagram is not, so a cancelled caller never loses a datagram. The area at
// pk->payload.data is scratch during the call (a datagram refused for its
// sender may leave bytes there); pk's fields change only for a PDU returned.
int32_t IP_recv(kiv_tcp_pdu* pk, kiv_tcp_sock_addr* addr, uint64_t timeout);
int32_t kiv_tcp_core_send(kiv_tcp_payload buff);
int32_t full_send(kiv_tcp_payload buff);
void set_loss_rate(uint16_t rate);
// The drop threshold for a loss rate (rates above 100 act as 100).
int32_t loss_threshold(uint16_t rate);
uint64_t get_now_time_usec();
uint64_t get_now_time_msec();
int32_t min_size(int32_t s1, int32_t s2);

// ---- What the IP layer does with each datagram ------------------------------
// Every PDU handed to the lossy send (IP_send, kiv_tcp_core_send) is numbered
// from 1 in the process, whichever thread sends it. One decision per datagram
// says whether it is lost and, if not, whether it leaves later. The default
// is the simulated loss: one rand() draw against the loss rate. A tool may
// replace it before the first socket call (like app_buffer_alloc); a
// dropped datagram is traced and counted as any simulated loss.
struct ip_send_decision {
    bool drop;
    uint64_t delay_us;  // > 0: sent that much later by the core, the caller not held
};
using ip_send_decision_fn = ip_send_decision (*)(uint64_t number);
extern ip_send_decision_fn ip_decide;
// The default decision (draws the generator once).
ip_send_decision simulated_loss(uint64_t number);
// Waits until every delayed datagram has left.
void ip_delay_drain();

// An observer of every datagram: handed to the lossy send (sent, dropped,
// delayed; a delayed one is reported again as sent when it leaves) and
// returned by IP_recv (received, numbered from 1 over the PDUs received).
// It runs on the thread that sends or receives, must not block, and sees
// the 15 header bytes and the payload bytes taken (none for a caller that
// asked for the header only). Null: nobody looks. Set before the first
// socket call.
enum class ip_event : int32_t { sent, dropped, delayed, received };
using ip_observer_fn = void (*)(ip_event event, uint64_t number, const unsigned char* header,
                                const unsigned char* payload, int32_t payload_size);
extern ip_observer_fn ip_observe;

// The core's own counts (the engine's kiv_tcp_stats() includes them).
struct ip_counters {
    uint64_t datagrams_sent;     // PDUs handed to the lossy send
    uint64_t datagrams_dropped;  // of those, lost (simulated or scripted)
    uint64_t pdus_received;      // PDUs IP_recv returned to a caller
};
ip_counters ip_stats();
void ip_stats_reset();

// ---- Reception thread and application buffer (SERVER mode) ----------------
inline constexpr int32_t RECEPTION_PAYLOAD_SIZE = 1485;

void* listening(void* arg);

struct app_buffer_entry;
// Copies a message into a new entry, not yet queued; nullptr when memory is
// short (a line is printed; nothing is queued).
app_buffer_entry* app_buffer_prepare(kiv_tcp_payload bf);
// Appends a prepared entry to the queue and wakes the readers.
void app_buffer_commit(app_buffer_entry* entry);
// Queues a copy of a message: 0, or -1 when memory is short (nothing queued).
int app_buffer_put(kiv_tcp_payload bf);
// Takes the oldest message, waiting for one; returns the bytes copied (at
// most app_buff.size; the rest of a longer message is dropped).
int32_t app_buffer_get(kiv_tcp_payload app_buff);
// Messages waiting in the queue (for tests and tools).
std::size_t app_buffer_length();

// Allocation hook of the buffer, for tests of memory exhaustion.
using app_buffer_alloc_fn = void* (*)(std::size_t);
extern app_buffer_alloc_fn app_buffer_alloc;
