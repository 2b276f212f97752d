// kiv-lab-side: one side of a lab experiment, the engine's server or client
// run with its settings from the command line, writing what the lab's runner
// reads (records of messages, counters, a record of every datagram).
//   side.cpp options -> side_loss.cpp (the IP layer's decision) ->
//   side_run.cpp (the socket calls) -> side_files.cpp (what is written)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "side_bounds.h"  // generated from kivlab/bounds.txt, the runner's table too

namespace lab {

// Sizes of random messages: room for the 4-byte index, and no more than the
// server's reception area takes.
inline constexpr int kMinMessageSize = static_cast<int>(bounds::size.min);
inline constexpr int kMaxMessageSize = static_cast<int>(bounds::size.max);

struct number_range {
    uint64_t first;
    uint64_t last;  // inclusive
};

struct scripted_delay {
    uint64_t number;  // the side's datagram number, from 1
    int64_t delay_us;
};

struct side_settings {
    bool server = false;
    int level = 4;
    int loss = 50;
    int64_t period_us = 5000000;
    int debug = 1;
    std::optional<unsigned> seed;  // srand(seed); none: the unseeded draws

    bool scripted = false;  // --drop: drops exactly these, no draws
    std::vector<number_range> drops;
    std::vector<scripted_delay> delays;  // sorted by number, one per number

    // client
    std::optional<uint64_t> messages;  // random messages; none: lines of standard input
    int size_min = 4;
    int size_max = 1000;
    uint32_t content_seed = 1;

    // server
    std::optional<uint64_t> count;
    bool stop_on_eof = false;
    int64_t quiet_us = 0;  // set from the period when not given

    std::string records;
    std::string counters;
    std::string datagrams;
};

// ---- Values of options (side_values.cpp) -----------------------------------
// Each returns "" when the text is well formed, else the reason, and fills
// its result only then. Numbers are decimal digits only (no sign, no base
// prefix; leading zeros are decimal), within the value's bounds.

// A whole number within b.
std::string parse_whole(const std::string& text, const value_bounds& b, uint64_t& value);
// "5s", "20ms", "500us", "2.5ms": whole microseconds within b. A bare
// number is refused: its unit is never guessed.
std::string parse_duration(const std::string& text, const value_bounds& b, int64_t& us);
// "1,3,5-7": datagram numbers within bounds::datagram, ranges inclusive
// and ascending.
std::string parse_number_list(const std::string& text, std::vector<number_range>& out);
// "N:D": datagram N (from 1) leaves D later (D within bounds::delay_us).
std::string parse_delay(const std::string& text, scripted_delay& out);
// "A-B" (or "N" for A = B = N), within kMinMessageSize..kMaxMessageSize.
std::string parse_size_range(const std::string& text, int& min, int& max);

// ---- The IP layer's decision (side_loss.cpp) -------------------------------
// Installs the decision the settings ask for (none: the simulated loss as
// the programs have it). Call before the first socket call.
void install_loss(const side_settings& s);
// The datagrams the decision has delayed so far (each leaves later, on the
// core's delay thread).
uint64_t delays_scheduled();

// ---- Files (side_files.cpp) ------------------------------------------------
// Opens (truncates) the files asked for and starts the datagram record.
// "" when every file is open, else a sentence saying which one failed.
std::string open_outputs(const side_settings& s);
// One line of the records: a bare word (READY, ACCEPTED, CONNECTED) ...
void record_event(const char* word);
// ... or a message: "TAG index size given_up hex".
void record_message(const char* tag, uint64_t index, int size, bool given_up, const unsigned char* data);
// Takes the records for good: no line is written after it (the side is
// about to end while another thread may still be receiving).
void seal_records();

struct side_summary {
    bool server = false;
    std::optional<int64_t> open_start_us, open_end_us;
    std::optional<int64_t> data_start_us, data_end_us;  // client
    std::optional<uint64_t> rounds_in_send;             // client
    uint64_t messages = 0;
};
// Writes the counters object (the engine's counters and the kernel's drops
// read now). False when the file could not be written.
bool write_counters(const side_summary& summary);

// CLOCK_MONOTONIC in microseconds (the clock of both sides on one machine).
int64_t monotonic_us();
// The kernel's drop count of this network namespace's UDP socket bound to
// the port (from /proc/self/net/udp); none when there is no such socket.
std::optional<uint64_t> kernel_drops(uint16_t udp_port);

// ---- The two sides (side_run.cpp) ------------------------------------------
// Exit status of the side: 0 done, 1 it could not run (a sentence on stderr).
int run_server(const side_settings& s);
int run_client(const side_settings& s);

}  // namespace lab
