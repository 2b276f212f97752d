// The wait round of the reliable levels: a waiter thread (TAA) takes at most
// one PDU from the endpoint while the sender sleeps the whole period; then the
// waiter is stopped and reaped. Used by kiv_tcp_send and kiv_tcp_connect.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"

void sleep_usec(int64_t usec) {
    if (usec <= 0) return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(usec / 1000000);
    deadline.tv_nsec += static_cast<long>((usec % 1000000) * 1000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // An absolute deadline: a signal that interrupts the sleep does not stretch it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void* attente_ack(void* arg) {
    // Cancellation stays off for the waiter's whole life except while
    // IP_recv waits for a datagram (the wait turns it on by itself): a stop
    // that landed in one of its writes would cut a line or print it twice,
    // and one that landed after a datagram was taken would lose it.
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    auto* waiter = static_cast<arg_thread*>(arg);
    debug_message("début du TAA: thread d'attente de ACK'\n");
    waiter->pdu_r.payload.data = nullptr;  // header only: any payload is discarded
    waiter->pdu_r.payload.size = 0;
    waiter->recpt = IP_recv(&waiter->pdu_r, nullptr, 0);
    std::puts("TAA: reception effectuee, autodestruction entamee");
    return nullptr;
}

bool wait_round(arg_thread* waiter) {
    waiter->recpt = -1;
    count(counters.wait_rounds);
    std::puts("avant creation thread TAA");
    pthread_t th;
    const bool started = pthread_create(&th, nullptr, attente_ack, waiter) == 0;
    std::puts("aprés creation thread TAA");
    sleep_usec(timeout.load(std::memory_order_relaxed));
    if (started) {
        // pthread_cancel succeeds on a waiter that has returned but is not yet
        // reaped, so how it ended is told by what the join reports.
        pthread_cancel(th);
        void* how = nullptr;
        pthread_join(th, &how);
        if (how != PTHREAD_CANCELED) std::fputs("destruction du TAA", stdout);
    }
    if (waiter->recpt == -1) count(counters.silent_rounds);
    return waiter->recpt != -1;
}
