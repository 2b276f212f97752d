// Test-only driver: runs one side of a connection with the settings given on
// its command line, and records every message it sent or received in a file
// (one line each, bytes in hex), apart from the engine's traces on stdout.
//   kiv_driver server|client [--version N] [--timeout USEC] [--loss PCT] [--debug D]
//              [--count N] [--seed S] [--max-size BYTES] [--out FILE]
// A client with --count sends N messages of random bytes (sizes 0..max-size)
// instead of reading lines from its input; a server with --count exits after
// N messages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/zovuri_core.h"
#include "zovuri.h"
#include "zovuri_internal.h"

namespace {

struct options {
    bool server = false;
    long count = -1;
    unsigned seed = 1;
    int max_size = 1485;
    const char* out = "/dev/null";
};

void write_record(FILE* out, const char* tag, long index, int size, int given_up, const unsigned char* data) {
    std::fprintf(out, "%s %ld %d %d ", tag, index, size, given_up);
    for (int i = 0; i < size; ++i) std::fprintf(out, "%02x", data[i]);
    std::fputc('\n', out);
    std::fflush(out);
}

int run_server(const options& o, FILE* out) {
    const int s = kiv_tcp_socket(SERVER);
    if (s < 0 || kiv_tcp_bind(s, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}) < 0) return 1;
    kiv_tcp_sock_addr peer{};
    if (kiv_tcp_accept(s, &peer) < 0) return 1;
    std::fprintf(out, "ACCEPTED\n");
    std::fflush(out);
    std::vector<unsigned char> buf(4096);
    for (long i = 0; o.count < 0 || i < o.count; ++i) {
        const int n = kiv_tcp_recv(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
        write_record(out, "RECV", i, n, 0, buf.data());
    }
    return 0;
}

int run_client(const options& o, FILE* out) {
    const int s = kiv_tcp_socket(CLIENT);
    if (s < 0) return 1;
    if (kiv_tcp_connect(s, kiv_tcp_sock_addr{"127.0.0.1", 10, 1234}) < 0) return 1;
    std::fprintf(out, "CONNECTED\n");
    std::fflush(out);
    std::vector<unsigned char> buf(static_cast<std::size_t>(o.max_size > 1000 ? o.max_size : 1000) + 1);
    std::mt19937 gen(o.seed);
    std::uniform_int_distribution<int> size_of(0, o.max_size);
    std::uniform_int_distribution<int> byte_of(0, 255);
    for (long i = 0;; ++i) {
        int size = 0;
        if (o.count >= 0) {
            if (i >= o.count) break;
            size = size_of(gen);
            for (int k = 0; k < size; ++k) buf[static_cast<std::size_t>(k)] = static_cast<unsigned char>(byte_of(gen));
        } else {
            if (std::fgets(reinterpret_cast<char*>(buf.data()), 1000, stdin) == nullptr) break;
            size = static_cast<int>(std::strlen(reinterpret_cast<char*>(buf.data())) + 1);
        }
        const int sent = kiv_tcp_send(s, reinterpret_cast<char*>(buf.data()), size);
        // A message given up at level 3 leaves a 0 as the newest outcome.
        const circularBuffer& w = tab_sockets[s].buffer;
        const int given_up = (level() >= 3 && w.table[w.last_index] == 0) ? 1 : 0;
        write_record(out, sent == size ? "SENT" : "FAILED", i, size, given_up, buf.data());
    }
    kiv_tcp_close(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    options o;
    if (argc < 2 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
        std::fprintf(stderr, "usage: %s server|client [options]\n", argv[0]);
        return 2;
    }
    o.server = std::strcmp(argv[1], "server") == 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--version") version = static_cast<int8_t>(std::atoi(v));
        else if (key == "--timeout") timeout = std::atoi(v);
        else if (key == "--loss") set_loss_rate(static_cast<uint16_t>(std::atoi(v)));
        else if (key == "--debug") debug = static_cast<int8_t>(std::atoi(v));
        else if (key == "--count") o.count = std::atol(v);
        else if (key == "--seed") o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (key == "--max-size") o.max_size = std::atoi(v);
        else if (key == "--out") o.out = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    FILE* out = std::fopen(o.out, "w");
    if (out == nullptr) return 2;
    const int rc = o.server ? run_server(o, out) : run_client(o, out);
    std::fclose(out);
    return rc;
}
