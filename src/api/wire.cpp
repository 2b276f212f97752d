// The PDU on the wire: 15 header bytes (little-endian, named offsets) followed
// by the payload. Used by the IP layer on every send and receive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/zovuri_core.h"

namespace {

// Shifting instead of copying memory keeps the wire order the same on any host and needs no
// alignment of p: 13484 (0x34AC) is stored as AC 34.
void put_u16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Starts at the highest byte and shifts it up as lower ones join, so 01 02 00 00 gives 0x0201,
// 513.
uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Goes field by field because the struct's alignment normally pads it to 16 bytes, so a plain copy
// would not match the 15 on the wire.
void encode_kiv_tcp_header(const kiv_tcp_header& h, unsigned char out[KIV_TCP_HEADER_SIZE]) {
    put_u16(out + OFF_SOURCE_PORT, h.source_port);
    put_u16(out + OFF_DEST_PORT, h.dest_port);
    put_u32(out + OFF_SEQ_NUM, h.seq_num);
    put_u32(out + OFF_ACK_NUM, h.ack_num);
    out[OFF_SYN] = h.syn;
    out[OFF_ACK] = h.ack;
    out[OFF_FIN] = h.fin;
}

// Rejects nothing: the flags come back as raw bytes, so a test for == 1 takes a 2 as not set.
kiv_tcp_header decode_kiv_tcp_header(const unsigned char in[KIV_TCP_HEADER_SIZE]) {
    kiv_tcp_header h{};
    h.source_port = get_u16(in + OFF_SOURCE_PORT);
    h.dest_port = get_u16(in + OFF_DEST_PORT);
    h.seq_num = get_u32(in + OFF_SEQ_NUM);
    h.ack_num = get_u32(in + OFF_ACK_NUM);
    h.syn = in[OFF_SYN];
    h.ack = in[OFF_ACK];
    h.fin = in[OFF_FIN];
    return h;
}

kiv_tcp_payload get_full_stream(kiv_tcp_pdu pk) {
    // The upper bound keeps the addition below from overflowing: the largest payload accepted,
    // 2147483632, gives exactly INT32_MAX.
    if (pk.payload.size < 0 || pk.payload.size > INT32_MAX - KIV_TCP_HEADER_SIZE) return {nullptr, -1};
    const int32_t total = pk.payload.size + KIV_TCP_HEADER_SIZE;
    auto* area = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(total)));
    if (area == nullptr) return {nullptr, -1};
    encode_kiv_tcp_header(pk.header, area);
    // An empty payload may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (pk.payload.size > 0) std::memcpy(area + KIV_TCP_HEADER_SIZE, pk.payload.data, static_cast<std::size_t>(pk.payload.size));
    return {area, total};
}

kiv_tcp_header get_kiv_tcp_header(ip_payload packet) {
    if (packet.data == nullptr || packet.size < KIV_TCP_HEADER_SIZE) return kiv_tcp_header{};
    return decode_kiv_tcp_header(packet.data);
}

kiv_tcp_payload get_kiv_tcp_data(ip_payload buff) {
    if (buff.data == nullptr || buff.size < KIV_TCP_HEADER_SIZE) return {nullptr, -1};
    const int32_t n = buff.size - KIV_TCP_HEADER_SIZE;
    // Returns before malloc, which may answer a zero size with null and so make an empty payload
    // look like a failure.
    if (n == 0) return {nullptr, 0};
    auto* area = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n)));
    if (area == nullptr) return {nullptr, -1};
    std::memcpy(area, buff.data + KIV_TCP_HEADER_SIZE, static_cast<std::size_t>(n));
    return {area, n};
}

// Stores the data pointer without copying, so the bytes must outlive every use of the PDU.
void set_kiv_tcp_pdu(kiv_tcp_pdu* pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                     uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin, char* data, int32_t size) {
    pdu->header.source_port = source_port;
    pdu->header.dest_port = dest_port;
    pdu->header.seq_num = seq_num;
    pdu->header.ack_num = ack_num;
    pdu->header.syn = syn;
    pdu->header.ack = ack;
    pdu->header.fin = fin;
    pdu->payload.data = reinterpret_cast<unsigned char*>(data);
    pdu->payload.size = size;
}

void print_header(kiv_tcp_pdu bf) {
    // The signed casts show KIV_TCP_NO_NUMBER as -1.
    std::printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
                static_cast<int32_t>(bf.header.seq_num), static_cast<int32_t>(bf.header.ack_num));
}
