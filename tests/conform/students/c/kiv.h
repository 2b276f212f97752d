/* A student's KIV-TCP, written in C from the protocol's rules for the
 * conformance kit's tests: the network layer shared by client.c and
 * server.c (datagrams of a 15-byte little-endian header and a payload,
 * the simulated loss drawn from glibc's rand(), never seeded).
 *
 * One source for every variant: the build sets KIV_LEVEL (2, 3 or 4),
 * KIV_TIMEOUT_US (the period) and at most one FAULT_* to make a faulty
 * program, each a mistake a student plausibly makes. */
#ifndef STUDENT_KIV_H
#define STUDENT_KIV_H

#include <stdint.h>
#include <stdio.h>

#ifndef KIV_LEVEL
#define KIV_LEVEL 4
#endif
#ifndef KIV_TIMEOUT_US
#define KIV_TIMEOUT_US 5000000
#endif

#define HEADER_SIZE 15
#define NO_NUMBER 0xFFFFFFFFu

typedef struct {
    uint16_t sport, dport;
    uint32_t seq, ack_num;
    uint8_t syn, ack, fin;
} header;

typedef struct {
    header h;
    const unsigned char* data;
    int size;
} pdu;

enum state { IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING, ACCEPTING, WAITING };

/* Opens the UDP socket on local_port, peer at localhost:peer_port. 0 or -1. */
int net_open(int local_port, int peer_port);
/* Sends through the simulated loss; the payload size (also when dropped) or -1. */
int net_send(const pdu* p);
/* Receives one datagram into p (payload into buf, at most cap bytes); its
 * payload size or -1. */
int net_recv(pdu* p, unsigned char* buf, int cap);
void dump_pdu(const pdu* p, const char* title);
void say(const char* line); /* one line, whole */
void sleep_us(long us);

#endif
