// Test helpers: capture of standard output, PDUs built by hand, a raw UDP
// socket that plays the peer process, the loss pattern of an unseeded
// process, and child processes that are always reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/zovuri_core.h"

namespace kivtest {

// ---- Standard output ---------------------------------------------------------
// Sends fd 1 to a temporary file until capture_stop(); everything the
// process prints meanwhile is readable with captured().
void capture_start();
std::string captured();
void capture_stop();
// Waits (up to ms) until the captured output holds needle at least count times.
bool wait_for_output(std::string_view needle, int count = 1, int ms = 3000);
int count_of(std::string_view hay, std::string_view needle);

// ---- PDUs --------------------------------------------------------------------------
kiv_tcp_header header(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack_num, uint8_t syn,
                      uint8_t ack, uint8_t fin = 0);
std::vector<uint8_t> datagram(const kiv_tcp_header& h, std::string_view payload = {});

// ---- The peer process, played by a raw UDP socket ---------------------------------
struct raw_peer {
    int fd = -1;
    uint16_t peer_udp_port = 0;
};
// Binds 127.0.0.1:own_udp_port; sends to 127.0.0.1:peer_udp_port.
raw_peer open_peer(uint16_t own_udp_port, uint16_t peer_udp_port);
void close_peer(raw_peer& p);
void send_raw(const raw_peer& p, const std::vector<uint8_t>& bytes);
void send_pdu(const raw_peer& p, const kiv_tcp_header& h, std::string_view payload = {});
std::optional<std::vector<uint8_t>> recv_raw(const raw_peer& p, int timeout_ms);
// The next datagram decoded; its payload in *payload when given.
std::optional<kiv_tcp_header> recv_pdu(const raw_peer& p, int timeout_ms, std::string* payload = nullptr);
// Every datagram that arrives within ms.
std::vector<kiv_tcp_header> drain_pdus(const raw_peer& p, int ms);

// ---- Simulated loss ------------------------------------------------------------
// For the first count datagrams of a process that has not drawn yet: true
// where the lossy send drops the datagram at the given rate.
std::vector<bool> drop_pattern(int count, uint16_t rate);

// ---- The records of the lab's side program ------------------------------------
// A message line of the file kiv-lab-side writes with --records:
// "SENT|FAILED|RECV index size given_up hex".
struct side_record {
    std::string tag;
    long index = 0;
    int size = 0;
    bool given_up = false;
    std::string hex;  // the message's bytes
};
// The records of one tag (e.g. "SENT"), in file order.
std::vector<side_record> side_records(const std::string& path, const std::string& tag);
std::string to_hex(std::string_view bytes);

// ---- Child processes ---------------------------------------------------------
struct child {
    pid_t pid = -1;
    int stdin_fd = -1;  // -1 once closed
    std::string out_path;
    std::string err_path;
};
// Starts argv[0] with the given arguments, stdout and stderr to files of its
// own. When keep_stdin_open is false, input is written and stdin closed.
child spawn(const std::vector<std::string>& argv, const std::string& input = "", bool keep_stdin_open = false);
void write_stdin(child& c, const std::string& text);
void close_stdin(child& c);
// Exit status (or 128 + signal), or -1 when it did not end within ms.
int wait_exit(child& c, int ms);
// Kills (SIGKILL) and reaps; safe to call twice.
void kill_child(child& c);
std::string read_file(const std::string& path);
bool wait_for_file_text(const std::string& path, std::string_view needle, int count, int ms);

}  // namespace kivtest
