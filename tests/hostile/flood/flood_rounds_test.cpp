// Strangers that keep a client's receive queue full while it runs its wait
// rounds. The waiter refuses each of their datagrams and goes straight back
// for the next one without waiting, so the end of a round can stop it only
// if every pass of the receive loop is a stop point; otherwise a round lasts
// as long as the flood does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hostile/hostile.h"
#include "zovuri_internal.h"

namespace {

using namespace kivtest;
using namespace hostile;
using clock_type = std::chrono::steady_clock;

constexpr int kFloodThreads = 4;
constexpr int kRounds = 20;
constexpr int32_t kPeriodUs = 20000;
// What a round may take beyond its period. Its own cost is the sleep's
// overshoot, the stop request, the waiter reaching its next stop point (at
// most one refused datagram away, microseconds) and the join; the rest is the
// scheduler's, on a host whose cores the flood's threads keep busy. The
// rounds' mean must stay within 10 ms of the period. A single round may be
// held longer by the scheduler of a loaded host (up to 30 ms here while two
// runs of the suite went side by side), so each round gets 100 ms: an order
// above that, and still far below what a waiter that cannot be stopped
// while the queue stays full does (rounds of 0.1 to 10 s, a mean of
// hundreds of milliseconds). The sanitizers slow every system call and
// thread switch several times over: three times as much for them.
double scale() { return sanitized_build() ? 3.0 : 1.0; }
const double kMeanSlackMs = 10.0 * scale();
const double kRoundSlackMs = 100.0 * scale();

// Threads that send a plausible PDU (a SYN-ACK) from ports of their own to
// the client's port as fast as they can, until stopped.
class Flood {
public:
    explicit Flood(uint16_t target) {
        for (int i = 0; i < kFloodThreads; ++i) {
            raw_peer p = open_from("127.0.0.1", 0, target);
            fds_.push_back(p.fd);
        }
        const std::vector<uint8_t> d = datagram(header(1234, 0, 0, 0, 1, 1));
        for (int fd : fds_) {
            threads_.emplace_back([this, fd, d, target] {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(target);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // Below the round's own threads: on a host with few cores the
                // flood must not be what keeps the round's caller from its CPU.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
                while (!stopping_.load(std::memory_order_relaxed))
                    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            });
        }
    }
    ~Flood() {
        stopping_ = true;
        for (std::thread& t : threads_) t.join();
        for (int fd : fds_) close(fd);
    }
    bool ready() const {
        return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

TEST(StrangersFlood, EveryWaitRoundEndsWithinItsPeriodWhileTheQueueStaysFull) {
    version = 2;
    debug = 0;
    timeout = kPeriodUs;
    set_loss_rate(0);
    capture_start();
    ASSERT_EQ(kiv_tcp_socket(CLIENT), 0);

    std::vector<double> rounds_ms;
    long drops_during = 0;
    int rounds_left_full = 0;
    {
        Flood flood(CLIENT_UDP_PORT);
        ASSERT_TRUE(flood.ready());
        // The queue overflows before the first round starts.
        const auto fill_end = clock_type::now() + std::chrono::seconds(5);
        const long drops_start = udp_socket_queue(CLIENT_UDP_PORT).drops;
        while (udp_socket_queue(CLIENT_UDP_PORT).drops == drops_start && clock_type::now() < fill_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long drops_before = udp_socket_queue(CLIENT_UDP_PORT).drops;
        ASSERT_GT(drops_before, drops_start) << "the flood never filled the client's queue";

        arg_thread waiter{};
        for (int i = 0; i < kRounds; ++i) {
            const auto start = clock_type::now();
            EXPECT_FALSE(wait_round(&waiter)) << "a stranger's datagram was taken in round " << i + 1;
            rounds_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            if (udp_socket_queue(CLIENT_UDP_PORT).queued > 0) ++rounds_left_full;
        }
        drops_during = udp_socket_queue(CLIENT_UDP_PORT).drops - drops_before;
    }
    capture_stop();

    double sum = 0;
    const double period_ms = kPeriodUs / 1000.0;
    bool within = true;
    for (std::size_t i = 0; i < rounds_ms.size(); ++i) {
        sum += rounds_ms[i];
        EXPECT_LE(rounds_ms[i], period_ms + kRoundSlackMs) << "round " << i + 1;
        within = within && rounds_ms[i] <= period_ms + kRoundSlackMs;
    }
    const double mean = sum / static_cast<double>(rounds_ms.size());
    EXPECT_LE(mean, period_ms + kMeanSlackMs) << "the rounds' mean";
    within = within && mean <= period_ms + kMeanSlackMs;
    const double worst = *std::max_element(rounds_ms.begin(), rounds_ms.end());
    // Recorded for the measurement script (bench/flood_rounds.py), not judged.
    RecordProperty("round_mean_us", static_cast<int>(mean * 1000.0));
    RecordProperty("round_worst_us", static_cast<int>(worst * 1000.0));
    RecordProperty("rounds_left_full", rounds_left_full);

    // Rounds that kept their time prove something only if the waiter had a
    // full queue to refuse: on a host whose cores cannot feed the flood
    // faster than the waiter refuses it, the waiter reaches its wait anyway.
    if (within && (drops_during == 0 || rounds_left_full < kRounds / 2))
        GTEST_SKIP() << "the flood kept the queue full at the end of only " << rounds_left_full << " of " << kRounds
                     << " rounds (" << drops_during << " datagrams dropped by the kernel): this host cannot feed it";
}

}  // namespace
