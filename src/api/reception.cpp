// The server's reception thread and the application buffer. The thread reads
// every datagram and hands it to the engine's intake; the intake queues the
// payloads it delivers here, and kiv_tcp_recv takes them out in order.
//   listening() -> IP_recv() -> process_received_PDU() (-> app_buffer_put())
#include <pthread.h>
#include <sys/queue.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/zovuri_core.h"

struct app_buffer_entry {
    kiv_tcp_payload bf;  // bf.data points into this same allocation, right after the entry
    TAILQ_ENTRY(app_buffer_entry) entries;
};

namespace {

TAILQ_HEAD(tailhead, app_buffer_entry);

// One queue per process, shared by all sockets and unbounded by design.
tailhead app_buffer_head = TAILQ_HEAD_INITIALIZER(app_buffer_head);
std::size_t app_buffer_count = 0;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_empty_cond = PTHREAD_COND_INITIALIZER;

void unlock_on_unwind(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

}  // namespace

app_buffer_alloc_fn app_buffer_alloc = std::malloc;

void* listening(void* /*arg*/) {
    std::puts("[ZOVURI-CORE] Demarrage du thread de reception reseau...");
    // The one receive area of the thread, reused for every datagram: up to
    // 1500-byte datagrams arrive whole, longer payloads are cut to 1485 bytes.
    unsigned char area[RECEPTION_PAYLOAD_SIZE];
    kiv_tcp_pdu pdu_tmp{};
    kiv_tcp_sock_addr remote{};
    pdu_tmp.payload.data = area;
    for (;;) {
        pdu_tmp.payload.size = RECEPTION_PAYLOAD_SIZE;
        std::puts("je vais recv");
        const int32_t recv_size = IP_recv(&pdu_tmp, &remote, 0);
        std::puts("j'ai recv");
        if (recv_size == -1) {
            std::puts("Error in recv");
            continue;
        }
        process_received_PDU(pdu_tmp, remote);
    }
    return nullptr;
}

app_buffer_entry* app_buffer_prepare(kiv_tcp_payload bf) {
    const int32_t size = bf.size > 0 ? bf.size : 0;
    // Entry and copy in one allocation: one malloc and one free per message.
    auto* entry = static_cast<app_buffer_entry*>(app_buffer_alloc(sizeof(app_buffer_entry) + static_cast<std::size_t>(size)));
    if (entry == nullptr) {
        std::printf("[ZOVURI-CORE] Memoire epuisee: message de %d octets non mis en file\n", size);
        return nullptr;
    }
    entry->bf.data = reinterpret_cast<unsigned char*>(entry + 1);
    entry->bf.size = size;
    if (size > 0) std::memcpy(entry->bf.data, bf.data, static_cast<std::size_t>(size));
    return entry;
}

void app_buffer_commit(app_buffer_entry* entry) {
    pthread_mutex_lock(&lock);
    TAILQ_INSERT_TAIL(&app_buffer_head, entry, entries);
    ++app_buffer_count;
    pthread_mutex_unlock(&lock);
    pthread_cond_broadcast(&buffer_empty_cond);
}

int app_buffer_put(kiv_tcp_payload bf) {
    app_buffer_entry* entry = app_buffer_prepare(bf);
    if (entry == nullptr) return -1;
    app_buffer_commit(entry);
    return 0;
}

int32_t app_buffer_get(kiv_tcp_payload app_buff) {
    app_buffer_entry* entry = nullptr;
    int32_t n = 0;
    pthread_mutex_lock(&lock);
    // The wait is a cancellation point; the handler releases the lock then.
    pthread_cleanup_push(unlock_on_unwind, &lock);
    while (TAILQ_EMPTY(&app_buffer_head)) pthread_cond_wait(&buffer_empty_cond, &lock);
    entry = TAILQ_FIRST(&app_buffer_head);
    n = min_size(entry->bf.size, app_buff.size);
    if (n < 0) n = 0;
    if (n > 0) std::memcpy(app_buff.data, entry->bf.data, static_cast<std::size_t>(n));
    TAILQ_REMOVE(&app_buffer_head, entry, entries);
    --app_buffer_count;
    pthread_cleanup_pop(1);
    std::free(entry);
    return n;
}

std::size_t app_buffer_length() {
    pthread_mutex_lock(&lock);
    const std::size_t n = app_buffer_count;
    pthread_mutex_unlock(&lock);
    return n;
}
