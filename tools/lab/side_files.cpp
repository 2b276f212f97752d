// What kiv-lab-side writes beside the engine's traces: the records of its
// messages (--records), the record of every datagram (--datagrams, from the
// core's observer) and its counters at the end (--counters). Every line goes
// out with one write(), so a side that is killed leaves whole lines only.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/zovuri_core.h"
#include "side.h"

namespace lab {

namespace {

int records_fd = -1;
int counters_fd = -1;
int datagrams_fd = -1;
// The records are written by the application's thread and, on a server that
// stops at the end of its input, sealed by the thread that ends the side.
std::mutex records_lock;

constexpr char kHexDigits[] = "0123456789abcdef";

char* put_hex(char* out, const unsigned char* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        *out++ = kHexDigits[bytes[i] >> 4];
        *out++ = kHexDigits[bytes[i] & 15];
    }
    return out;
}

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

int open_output(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

const char* event_name(ip_event ev) {
    switch (ev) {
        case ip_event::sent: return "sent";
        case ip_event::dropped: return "dropped";
        case ip_event::delayed: return "delayed";
        case ip_event::received: return "received";
    }
    return "unknown";
}

// "TIME_US EVENT NUMBER HEX": the 15 header bytes, then the payload bytes.
void observe_datagram(ip_event ev, uint64_t number, const unsigned char* header, const unsigned char* payload,
                      int32_t payload_size) {
    // The observer may run on a waiter that its caller cancels: the line is
    // written whole or not begun.
    int old_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    const int64_t now = monotonic_us();
    if (payload == nullptr || payload_size < 0) payload_size = 0;
    // A line of the largest PDU fits on the stack; a larger one (never sent
    // by an engine) takes the heap.
    char small[64 + 2 * (KIV_TCP_HEADER_SIZE + RECEPTION_PAYLOAD_SIZE)];
    std::string large;
    const std::size_t need = 64 + 2 * (static_cast<std::size_t>(KIV_TCP_HEADER_SIZE) + static_cast<std::size_t>(payload_size));
    char* line = small;
    if (need > sizeof small) {
        large.resize(need);
        line = large.data();
    }
    char* p = line + std::snprintf(line, 64, "%lld %s %llu ", static_cast<long long>(now), event_name(ev),
                                   static_cast<unsigned long long>(number));
    p = put_hex(p, header, KIV_TCP_HEADER_SIZE);
    p = put_hex(p, payload, payload_size);
    *p++ = '\n';
    write_all(datagrams_fd, line, static_cast<std::size_t>(p - line));
    pthread_setcancelstate(old_state, nullptr);
}

void append_optional(std::string& out, const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a string literal + std::string.
    if (a && b) {
        out += '[';
        out += std::to_string(*a);
        out += ", ";
        out += std::to_string(*b);
        out += ']';
    } else {
        out += "null";
    }
}

struct counter_field {
    const char* name;
    uint64_t kiv_tcp_counters::*field;
};

constexpr counter_field kCounterFields[] = {
    {"datagrams_sent", &kiv_tcp_counters::datagrams_sent},
    {"datagrams_dropped", &kiv_tcp_counters::datagrams_dropped},
    {"pdus_received", &kiv_tcp_counters::pdus_received},
    {"wait_rounds", &kiv_tcp_counters::wait_rounds},
    {"silent_rounds", &kiv_tcp_counters::silent_rounds},
    {"resends", &kiv_tcp_counters::resends},
    {"good_acks", &kiv_tcp_counters::good_acks},
    {"wrong_pdus", &kiv_tcp_counters::wrong_pdus},
    {"syn_acks_during_data", &kiv_tcp_counters::syn_acks_during_data},
    {"losses_accepted", &kiv_tcp_counters::losses_accepted},
    {"losses_refused", &kiv_tcp_counters::losses_refused},
    {"syn_resends", &kiv_tcp_counters::syn_resends},
    {"syn_acks_answered", &kiv_tcp_counters::syn_acks_answered},
    {"not_syn_ack_during_open", &kiv_tcp_counters::not_syn_ack_during_open},
    {"new_data", &kiv_tcp_counters::new_data},
    {"repeated_data", &kiv_tcp_counters::repeated_data},
    {"unexpected", &kiv_tcp_counters::unexpected},
    {"acks_sent", &kiv_tcp_counters::acks_sent},
    {"syn_repeats", &kiv_tcp_counters::syn_repeats},
    {"syn_ack_resends", &kiv_tcp_counters::syn_ack_resends},
    {"queued", &kiv_tcp_counters::queued},
};

}  // namespace

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string open_outputs(const side_settings& s) {
    struct wanted {
        const std::string& path;
        int& fd;
        const char* what;
    };
    const wanted files[] = {{s.records, records_fd, "records"},
                            {s.counters, counters_fd, "counters"},
                            {s.datagrams, datagrams_fd, "datagram record"}};
    for (const wanted& w : files) {
        if (w.path.empty()) continue;
        w.fd = open_output(w.path);
        if (w.fd < 0) return std::string("cannot open the ") + w.what + " file " + w.path + ": " + std::strerror(errno);
    }
    if (datagrams_fd >= 0) ip_observe = observe_datagram;
    return "";
}

void record_event(const char* word) {
    if (records_fd < 0) return;
    const std::string line = std::string(word) + "\n";
    const std::lock_guard<std::mutex> hold(records_lock);
    write_all(records_fd, line.data(), line.size());
}

void record_message(const char* tag, uint64_t index, int size, bool given_up, const unsigned char* data) {
    if (records_fd < 0) return;
    if (size < 0) size = 0;
    std::string line(64 + 2 * static_cast<std::size_t>(size), '\0');
    char* p = line.data();
    p += std::snprintf(p, 64, "%s %llu %d %d ", tag, static_cast<unsigned long long>(index), size, given_up ? 1 : 0);
    p = put_hex(p, data, size);
    *p++ = '\n';
    line.resize(static_cast<std::size_t>(p - line.data()));
    const std::lock_guard<std::mutex> hold(records_lock);
    write_all(records_fd, line.data(), line.size());
}

void seal_records() {
    records_lock.lock();  // held until the process ends
}

std::optional<uint64_t> kernel_drops(uint16_t udp_port) {
    std::ifstream f("/proc/self/net/udp");
    std::string line;
    std::getline(f, line);  // column names
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", udp_port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> col;
        for (std::string c; in >> c;) col.push_back(c);
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        if (col.size() < 13 || !col[1].ends_with(port)) continue;
        uint64_t drops = 0;
        const std::string& text = col.back();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), drops);
        if (ec != std::errc() || end != text.data() + text.size()) return {};
        return drops;
    }
    return {};
}

bool write_counters(const side_summary& summary) {
    if (counters_fd < 0) return true;
    const kiv_tcp_counters c = kiv_tcp_stats();
    const std::optional<uint64_t> drops = kernel_drops(summary.server ? SERVER_UDP_PORT : CLIENT_UDP_PORT);
    std::string out = std::string("{\"side\": \"") + (summary.server ? "server" : "client") + "\", \"counters\": {";
    bool first = true;
    for (const counter_field& f : kCounterFields) {
        out += first ? "" : ", ";
        out += std::string("\"") + f.name + "\": " + std::to_string(c.*f.field);
        first = false;
    }
    out += "}, \"kernel_drops\": " + (drops ? std::to_string(*drops) : std::string("null"));
    out += ", \"open_us\": ";
    append_optional(out, summary.open_start_us, summary.open_end_us);
    out += ", \"data_us\": ";
    append_optional(out, summary.data_start_us, summary.data_end_us);
    out += ", \"rounds_in_send\": " + (summary.rounds_in_send ? std::to_string(*summary.rounds_in_send) : "null");
    out += ", \"messages\": " + std::to_string(summary.messages) + "}\n";
    const ssize_t w = write(counters_fd, out.data(), out.size());
    const bool ok = w == static_cast<ssize_t>(out.size()) && close(counters_fd) == 0;
    counters_fd = -1;
    return ok;
}

}  // namespace lab
