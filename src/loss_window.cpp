// The loss window of level 3 and up: the outcomes of a socket's last ten
// sends, consulted by kiv_tcp_send after a silent round to decide whether
// the message may be given up.
#include "zovuri_internal.h"

void addValueCircularBuff(circularBuffer* buffer, char Value) {
    const int8_t next = static_cast<int8_t>((field_load(buffer->last_index) + 1) % 10);
    field_store(buffer->last_index, next);
    field_store(buffer->table[next], static_cast<int8_t>(Value));
}

int accept_loss(int socket) {
    if (!in_table(socket)) return 0;
    int sum = 0;
    for (const int8_t& v : tab_sockets[socket].buffer.table) sum += field_load(v);
    return sum > 7 ? 1 : 0;  // at least 8 of the last ten went through
}

void reset_loss_window(circularBuffer* buffer) {
    for (int8_t& v : buffer->table) field_store(v, int8_t{0});
    field_store(buffer->last_index, int8_t{0});
}
