/* A student's KIV-TCP network layer (see kiv.h): the one UDP socket of the
 * process, the wire format and the simulated loss. */
#define _GNU_SOURCE
#include "kiv.h"

#include <arpa/inet.h>
#include <math.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Builds datagrams from PDUs and reads them back, while keeping console output from several
   threads readable. net_open has to succeed before net_send or net_recv, since both use sock and
   peer without checking them, and no lock guards either variable. An outgoing PDU is serialized by
   net_send and then passes through lossy_sendto, which either sends it or drops it. say and
   dump_pdu share out_lock, which covers console output only. */
static int sock = -1;
static struct sockaddr_in peer;
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
static const unsigned loss_rate = 50;

void say(const char* line)
{
    pthread_mutex_lock(&out_lock);
    fputs(line, stdout);
    fputc('\n', stdout);
    pthread_mutex_unlock(&out_lock);
}

void sleep_us(long us)
{
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    /* When a signal interrupts the sleep, nanosleep writes the remaining time back into t, so the
       loop resumes with what is left instead of starting over. */
    while (nanosleep(&t, &t) != 0) {
    }
}

int net_open(int local_port, int peer_port)
{
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    struct hostent* he = gethostbyname("localhost");
    if (he == NULL || he->h_addrtype != AF_INET)
        return -1;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(peer_port);
    /* The hostent belongs to the resolver's static storage, so the address is copied out for later
       sends. */
    memcpy(&peer.sin_addr, he->h_addr_list[0], sizeof peer.sin_addr);
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(local_port);
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, (struct sockaddr*)&me, sizeof me) != 0)
        return -1;
    return 0;
}

#ifdef FAULT_NET_ORDER
/* The header in network byte order, as sockets "should" be written. */
#define ENC16(x) htons(x)
#define ENC32(x) htonl(x)
#else
/* The header in the host's order (little-endian here), as the protocol says. */
#define ENC16(x) (x)
#define ENC32(x) (x)
#endif

static void put16(unsigned char* p, uint16_t v)
{
    v = ENC16(v);
    memcpy(p, &v, 2);
}

static void put32(unsigned char* p, uint32_t v)
{
    v = ENC32(v);
    memcpy(p, &v, 4);
}

static uint16_t get16(const unsigned char* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    /* A byte swap is its own inverse, so the macro that encodes also decodes. */
    return ENC16(v);
}

static uint32_t get32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ENC32(v);
}

static int lossy_sendto(const unsigned char* buf, int len)
{
#ifdef FAULT_SEEDED
    /* Seeded once from the clock, "to make it more random". */
    static int seeded = 0;
    if (!seeded) {
        srand((unsigned)time(NULL));
        seeded = 1;
    }
#endif
    int random = rand();
    /* A draw must exceed this to be sent: at 50 the threshold is 1073741824, so about half of
       rand()'s range is dropped. */
    int threshold = (int)round((double)(float)loss_rate / 100.0 * 2147483647.0);
    if (random > threshold) {
#ifdef FAULT_MUTE
        /* The size of the pointer, not of the address: sendto refuses it. */
        return (int)sendto(sock, buf, len, 0, (struct sockaddr*)&peer, sizeof(&peer));
#else
        return (int)sendto(sock, buf, len, 0, (struct sockaddr*)&peer, sizeof peer);
#endif
    }
    say("[ZOVURI-CORE] Perte du paquet");
    /* A drop reports the full length, so net_send's caller can't tell it from a real send. */
    return len;
}

int net_send(const pdu* p)
{
    unsigned char* buf = malloc(HEADER_SIZE + p->size + 1);
    if (buf == NULL)
        return -1;
    /* Fields are written at fixed offsets because the struct is usually padded to 16 bytes, while
       the wire header has 15. */
    put16(buf, p->h.sport);
    put16(buf + 2, p->h.dport);
    put32(buf + 4, p->h.seq);
    put32(buf + 8, p->h.ack_num);
    buf[12] = p->h.syn;
    buf[13] = p->h.ack;
    buf[14] = p->h.fin;
    if (p->size > 0)
        memcpy(buf + HEADER_SIZE, p->data, p->size);
    int n = lossy_sendto(buf, HEADER_SIZE + p->size);
    free(buf);
    return n < 0 ? -1 : n - HEADER_SIZE;
}

int net_recv(pdu* p, unsigned char* buf, int cap)
{
    unsigned char area[HEADER_SIZE + 1500];
    if (cap > 1500)
        cap = 1500;
    ssize_t n = recvfrom(sock, area, HEADER_SIZE + cap, 0, NULL, NULL);
    int result = -1;
    /* A failed receive or a datagram shorter than the header leaves p untouched and returns -1;
       exactly 15 bytes is a valid PDU with an empty payload, returning 0. */
    if (n >= HEADER_SIZE) {
        p->h.sport = get16(area);
        p->h.dport = get16(area + 2);
        p->h.seq = get32(area + 4);
        p->h.ack_num = get32(area + 8);
        p->h.syn = area[12];
        p->h.ack = area[13];
        p->h.fin = area[14];
        p->size = (int)n - HEADER_SIZE;
        if (p->size > 0 && buf != NULL)
            memcpy(buf, area + HEADER_SIZE, p->size);
        /* The payload isn't owned by p: it lives in the caller's buffer and lasts until that is
           reused. */
        p->data = buf;
        result = p->size;
    }
    say("debug : 169");
    return result;
}

void dump_pdu(const pdu* p, const char* title)
{
    /* Held for the whole block so that it prints in one piece; calling say in here would deadlock
       on the same mutex. */
    pthread_mutex_lock(&out_lock);
    printf("------------------------------------------\n%s\n", title);
    printf("ACK Flag: %d\nFIN Flag: %d\nSYN Flag: %d\n", p->h.ack, p->h.fin, p->h.syn);
    printf("Source Port: %hu\nDestination Port: %hu\n", p->h.sport, p->h.dport);
    printf("Sequence Number: %u\nAcknowledgment Number: %u\n", p->h.seq, p->h.ack_num);
    printf("Payload Size: %d\n", p->size);
    if (p->size != 0)
        printf("Payload Data: %.*s\n", p->size, (const char*)p->data);
    else
        printf("Payload Data is NULL\n");
    printf("----------------------------------\n");
    pthread_mutex_unlock(&out_lock);
}
