// kiv-lab-side: one side of a KIV-TCP lab experiment. It reads its settings
// from the command line (CLI11), then runs the engine's server or client
// exactly as the programs do (side_run.cpp) and writes what the lab's runner
// reads. Bad options: a reason and the usage on stderr, exit status 2.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "side.h"

namespace {

// Builds one lab::side_settings from the command line and hands it to run_server or run_client,
// whose result becomes the exit status. Option values pass through the lab parsers twice: during
// the CLI11 parse a validator calls them only for their reason, and afterwards main calls them
// again with the same bounds to fill the settings. What a single validator cannot see, such as an
// option of the wrong side or two delays for one datagram, is checked by hand after the parse. The
// output files are opened last, just before the run.
constexpr const char* kUsage = "Usage: kiv-lab-side server|client [OPTIONS]";

// This text is fixed, while the bounds in the options' own lines come from lab::bounds through
// span. The record formats described here are written in side_files.cpp and the ports are also
// spelled out in side_run.cpp's error sentences, so a change there has to be repeated here.
constexpr const char* kFooter = R"(
Runs one side of a KIV-TCP connection, the engine's server or client as the
`server` and `client` programs run it (their own [RIPAK] lines aside), with
the settings given here. The engine's traces go to standard output. Start the
server first; the lab's runner (scripts/lab run) starts both sides for you.

The server binds UDP port 13484, the client 13485, on this host: run two
experiments at once only in network namespaces of their own, e.g.
  unshare -rn bash -c 'ip link set lo up && ...'

What the files hold:
  --records     one line per event, flushed at once: READY (server bound),
                ACCEPTED or CONNECTED, then per message
                "SENT|FAILED|RECV index size given_up hex" (index from 0;
                FAILED: the send returned less than the size; given_up: the
                sender gave the message up at level 3 or 4)
  --counters    one JSON object at the end: "side", "counters" (the engine's
                counts), "kernel_drops" (datagrams the kernel dropped for a
                full receive queue), "open_us", "data_us" (CLOCK_MONOTONIC
                microseconds), "rounds_in_send" (wait rounds of the sends
                after the open), "messages" (sent or received)
  --datagrams   one line per datagram event: "TIME_US EVENT NUMBER HEX",
                EVENT sent, dropped, delayed or received, HEX the 15 header
                bytes then the payload

Random messages (--messages) start with their index, 4 bytes little-endian,
so that the receiver tells a repeat from an equal message; their contents
come from a generator of their own and never change the loss draws.

Examples:
  kiv-lab-side server --level 2 --period 20ms --records server.rec &
  kiv-lab-side client --level 2 --period 20ms --messages 50 --records client.rec
      50 random messages at level 2, 20 ms period, 50 % loss on each side
  kiv-lab-side client --drop 1,4-5 --delay 7:30ms --period 20ms < lines.txt
      each line of lines.txt as a message; the client's datagrams 1, 4 and 5
      are lost, none other, and its 7th leaves 30 ms late
  kiv-lab-side server --stop-on-eof --counters server.json < /dev/null
      a server that ends (exit 0) once no PDU has come for the quiet time

Numbers are decimal digits within their bounds (as the lab's runner reads
them too); durations need their unit (5s, 20ms, 500us; a bare 500 is
refused), a delay at least 1us.

Exit status: 0 done; 1 the side could not run (its port taken, a file that
cannot be written: one sentence on stderr); 2 bad options (usage on stderr).)";

// Only prints and returns the status; it does not end the process, so callers must write "return
// usage_error(...)".
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "kiv-lab-side: %s\n%s\nRun 'kiv-lab-side --help' for the options and examples.\n",
                 reason.c_str(), kUsage);
    return 2;
}

// "A..B" of a value's bounds, for the help.
std::string span(const lab::value_bounds& b) { return std::to_string(b.min) + ".." + std::to_string(b.max); }

// A CLI11 check from one of the value parsers: its reason, or "" when the
// value is well formed.
template <class Parse>
CLI::Validator value_check(Parse parse) {
    // CLI11 passes the text by reference because a validator may rewrite it. The parsers used here
    // only read it, so the option keeps what was typed and the second read in main sees the same
    // text. The parser is captured by value since the validator runs long after this call has
    // returned.
    return CLI::Validator([parse](std::string& text) { return parse(text); }, "");
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered even into a pipe or a file, as in the programs.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // run_server keeps a pointer to this object, and the thread that watches standard input reads
    // it, so it lives in main for the whole run. The --stop-on-eof flag and the three file paths
    // are written into it directly by CLI11.
    lab::side_settings s;
    // These defaults win over the ones in side_settings: period and size here, and level, loss,
    // debug and content_seed below, are parsed into s even when their option is absent. To change
    // such a default, change it here.
    std::string side, period = "5s", quiet, drop, size = "4-1000";
    // Numbers are taken as text and read by parse_whole, never by CLI11's
    // own conversions (which take 0x0a, 010 as octal, or wrap -1).
    std::string level = "4", loss = "50", debug = "1", seed, messages, content_seed = "1", count;
    std::vector<std::string> delays;

    CLI::App app;
    app.name("kiv-lab-side");
    app.footer(kFooter);
    app.get_formatter()->column_width(26);

    // The inner lambda holds b by reference and runs only at app.parse, after this call has ended.
    // That works because the callers pass lab::bounds constants; a temporary passed here would
    // dangle.
    const auto duration = [](const lab::value_bounds& b) {
        return value_check([&b](const std::string& t) {
            int64_t us = 0;
            return lab::parse_duration(t, b, us);
        });
    };
    const auto whole = [](const lab::value_bounds& b) {
        return value_check([&b](const std::string& t) {
            uint64_t v = 0;
            return lab::parse_whole(t, b, v);
        });
    };

    // Makes side exactly one of the two words once the parse succeeds, which is why main can later
    // treat whatever is not "server" as the client.
    app.add_option("SIDE", side, "server or client")->required()->check(CLI::IsMember({"server", "client"}));

    const char* both = "Both sides";
    // capture_default_str stores the text the variable holds at this moment for the help, so the
    // default must be assigned before the option is added.
    app.add_option("--level", level, "protocol level, " + span(lab::bounds::level))
        ->check(whole(lab::bounds::level))
        ->type_name("N")
        ->capture_default_str()
        ->group(both);
    app.add_option("--loss", loss, "simulated loss of this side's datagrams, percent " + span(lab::bounds::loss))
        ->check(whole(lab::bounds::loss))
        ->type_name("P")
        ->capture_default_str()
        ->group(both);
    app.add_option("--period", period, "the wait period (5s, 20ms, 500us, 2.5ms)")
        ->check(duration(lab::bounds::period_us))
        ->type_name("D")
        ->capture_default_str()
        ->group(both);
    app.add_option("--debug", debug, "1: traces with the PDU, socket and address dumps; 0: without")
        ->check(whole(lab::bounds::debug))
        ->type_name("0|1")
        ->capture_default_str()
        ->group(both);
    CLI::Option* seed_opt =
        app.add_option("--seed", seed, "seeds the loss draws with srand(S), S not 0 or 1; "
                                       "without it: unseeded, the programs' draws")
            ->check(value_check([](const std::string& t) {
                uint64_t v = 0;
                const lab::value_bounds unseeded{"", 0, lab::bounds::side_seed.min - 1};
                // The test is inverted: an empty reason means the text did read as a number below
                // side_seed's minimum, so with a minimum of 2 both "1" and "01" are refused here
                // with a reason of their own. Other text falls through to the normal bounds, which
                // accept it or explain the fault.
                if (lab::parse_whole(t, unseeded, v).empty()) return t + " gives the unseeded draws; choose another seed";
                return lab::parse_whole(t, lab::bounds::side_seed, v);
            }))
            ->type_name("S")
            ->group(both);
    CLI::Option* drop_opt = app.add_option("--drop", drop,
                                           "scripted loss: exactly these of this side's datagrams "
                                           "(from 1; e.g. 1,3,5-7) are lost; replaces --loss")
                                ->check(value_check([](const std::string& t) {
                                    std::vector<lab::number_range> l;
                                    return lab::parse_number_list(t, l);
                                }))
                                ->type_name("LIST")
                                ->group(both);
    // An option bound to a vector would otherwise take several values in a row;
    // allow_extra_args(false) limits each --delay to one, so in "--delay 7:30ms client" the word
    // client is still read as SIDE.
    app.add_option("--delay", delays, "this side's N-th datagram, if not lost, leaves D later; repeatable")
        ->check(value_check([](const std::string& t) {
            lab::scripted_delay d{};
            return lab::parse_delay(t, d);
        }))
        ->type_name("N:D")
        ->allow_extra_args(false)
        ->group(both);

    const char* client = "Client";
    CLI::Option* messages_opt =
        app.add_option("--messages", messages,
                       "send N random messages (" + span(lab::bounds::messages) +
                           "); without it: each line of standard input")
            ->check(whole(lab::bounds::messages))
            ->type_name("N")
            ->group(client);
    // needs() makes the parse itself refuse --size without --messages. The default text does not
    // count as the option being given.
    CLI::Option* size_opt = app.add_option("--size", size, "sizes of the random messages, bytes " + span(lab::bounds::size))
                                ->check(value_check([](const std::string& t) {
                                    int a = 0, b = 0;
                                    return lab::parse_size_range(t, a, b);
                                }))
                                ->type_name("A-B")
                                ->capture_default_str()
                                ->needs(messages_opt)
                                ->group(client);
    CLI::Option* content_opt =
        app.add_option("--content-seed", content_seed, "seed of the generator of the random messages' contents")
            ->check(whole(lab::bounds::content_seed))
            ->type_name("S")
            ->capture_default_str()
            ->needs(messages_opt)
            ->group(client);

    const char* server = "Server";
    CLI::Option* count_opt =
        app.add_option("--count", count, "exit 0 after receiving N messages (" + span(lab::bounds::count) + ")")
            ->check(whole(lab::bounds::count))
            ->type_name("N")
            ->group(server);
    CLI::Option* eof_opt = app.add_flag("--stop-on-eof", s.stop_on_eof,
                                        "when standard input ends, serve until no PDU has come "
                                        "for the quiet time and no datagram of its own is still "
                                        "delayed, then exit 0")
                               ->group(server);
    // No default is captured for the help because it depends on --period; an empty text after the
    // parse means it has to be computed.
    CLI::Option* quiet_opt = app.add_option("--quiet", quiet, "the quiet time (default: 3 periods, at least 50ms)")
                                 ->check(duration(lab::bounds::quiet_us))
                                 ->type_name("D")
                                 ->needs(eof_opt)
                                 ->group(server);

    const char* files = "Files";
    // The paths are not checked here: a file that cannot be opened is found by open_outputs and
    // ends with status 1, not 2. An empty path means that file is not wanted.
    app.add_option("--records", s.records, "the records of the messages")->type_name("FILE")->group(files);
    app.add_option("--counters", s.counters, "the counters, written at the end")->type_name("FILE")->group(files);
    app.add_option("--datagrams", s.datagrams, "the record of every datagram")->type_name("FILE")->group(files);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as an exception whose exit code is 0, and app.exit prints the help
        // and returns that code. For real errors CLI11's own code is dropped in favour of 2.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return usage_error(e.what());
    }

    s.server = side == "server";
    if (s.server) {
        // count() is the number of times an option was given, so defaults do not trip this.
        // "server --size 8-9" fails earlier, in the parse, for want of --messages; with both
        // given, --messages is the one named here.
        for (const CLI::Option* o : {messages_opt, size_opt, content_opt})
            if (o->count() > 0) return usage_error(o->get_name() + " is an option of the client side");
    } else {
        for (const CLI::Option* o : {count_opt, eof_opt, quiet_opt})
            if (o->count() > 0) return usage_error(o->get_name() + " is an option of the server side");
    }
    // The values were checked by the parse; here they are read.
    uint64_t v = 0;
    // The returned reasons are ignored from here on because typed values have already passed the
    // same check. Defaults have not: one outside its bounds would go unnoticed and leave v with
    // the number read before it.
    lab::parse_whole(level, lab::bounds::level, v);
    s.level = static_cast<int>(v);
    lab::parse_whole(loss, lab::bounds::loss, v);
    s.loss = static_cast<int>(v);
    lab::parse_whole(debug, lab::bounds::debug, v);
    s.debug = static_cast<int>(v);
    lab::parse_whole(content_seed, lab::bounds::content_seed, v);
    s.content_seed = static_cast<uint32_t>(v);
    lab::parse_duration(period, lab::bounds::period_us, s.period_us);
    // Without the option s.seed stays empty and apply_settings does not call srand at all.
    if (seed_opt->count() > 0) {
        // glibc takes seed 0 as 1, and srand(1) is the sequence of a process
        // that never seeds (side_seed starts at 2): checked by the parse.
        lab::parse_whole(seed, lab::bounds::side_seed, v);
        s.seed = static_cast<unsigned>(v);
    }
    // --loss beside --drop is not an error: the rate is still handed to the engine, but decide()
    // in side_loss.cpp then consults only this list.
    if (drop_opt->count() > 0) {
        s.scripted = true;
        lab::parse_number_list(drop, s.drops);
    }
    for (const std::string& d : delays) {
        lab::scripted_delay one{};
        lab::parse_delay(d, one);
        // Each validator call sees one value, so a pair such as 7:30ms and 7:5ms can only be
        // caught here. The lookup in side_loss.cpp returns a single entry per number, so one of
        // the two would be silently ignored.
        for (const lab::scripted_delay& other : s.delays)
            if (other.number == one.number)
                return usage_error("--delay: datagram " + std::to_string(one.number) + " is delayed twice");
        s.delays.push_back(one);
    }
    // delay_of() finds a datagram by binary search, so the list must ascend by number whatever the
    // order on the command line: 9:1ms then 4:2ms becomes 4, 9.
    std::sort(s.delays.begin(), s.delays.end(),
              [](const lab::scripted_delay& a, const lab::scripted_delay& b) { return a.number < b.number; });
    if (messages_opt->count() > 0) {
        lab::parse_whole(messages, lab::bounds::messages, v);
        s.messages = v;
    }
    lab::parse_size_range(size, s.size_min, s.size_max);
    if (count_opt->count() > 0) {
        lab::parse_whole(count, lab::bounds::count, v);
        s.count = v;
    }
    if (!quiet.empty()) {
        lab::parse_duration(quiet, lab::bounds::quiet_us, s.quiet_us);
    } else {
        // Needs s.period_us, so it must come after the period is read. A 20ms period gives 60000
        // us; a 10ms one gives 30000, which is raised to 50000.
        s.quiet_us = std::max<int64_t>(3 * s.period_us, 50000);
    }

    // Opening truncates, so it waits until all options are accepted: a run refused with status 2
    // leaves earlier results untouched. It also installs the datagram observer, which must be in
    // place before the first socket call.
    const std::string not_open = lab::open_outputs(s);
    if (!not_open.empty()) {
        std::fprintf(stderr, "kiv-lab-side: %s\n", not_open.c_str());
        return 1;
    }
    // A server that has started serving ends through _exit in end_server, so run_server returns
    // here only when it could not run; cleanup placed after this call would be skipped.
    return s.server ? lab::run_server(s) : lab::run_client(s);
}
