// The application buffer: the one queue of messages per process that the
// intake fills and kiv_tcp_recv empties. Its lock, condition and queue are
// ready from process start, so no socket is needed here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using namespace kivtest;

// Exercises the process-wide message queue through app_buffer_put, app_buffer_get and
// app_buffer_length, from a single thread and with up to four readers blocked in get. The helper
// get surrounds the call with guard bytes so that stray writes show. The AppBuffer fixture starts
// the readers, watches through /proc whether they sleep, and releases and joins them at the end.
// As the queue outlives a test, setup requires it to be empty and teardown drains it.
kiv_tcp_payload view(std::string& s) { return {reinterpret_cast<unsigned char*>(s.data()), static_cast<int32_t>(s.size())}; }

int put(std::string s) { return app_buffer_put(view(s)); }

// What one app_buffer_get left in an area of `capacity` bytes followed by
// guard bytes that no call may touch.
struct taken {
    // -2 stands until app_buffer_get has returned. message() treats a negative count as no text
    // instead of turning it into a huge length.
    int32_t n = -2;
    std::string area;
    std::string message() const { return area.substr(0, static_cast<std::size_t>(n < 0 ? 0 : n)); }
};
constexpr char kGuard = '#';
constexpr int kGuardBytes = 8;

taken get(int32_t capacity) {
    taken t;
    // The buffer is told only of capacity; the 8 bytes behind it are there to show an overrun.
    // With capacity 0 a message is cut to nothing, which makes get(0) a way to discard one.
    t.area.assign(static_cast<std::size_t>(capacity + kGuardBytes), kGuard);
    t.n = app_buffer_get({reinterpret_cast<unsigned char*>(t.area.data()), capacity});
    return t;
}

// Nothing but the message may be written: no terminator, nothing past the capacity.
void expect_untouched_after(const taken& t, std::size_t from) {
    EXPECT_EQ(t.area.substr(from), std::string(t.area.size() - from, kGuard)) << "bytes written past the message";
}

void* no_memory(std::size_t) { return nullptr; }

class AppBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app_buffer_length(), 0u); }
    void TearDown() override {
        // The order matters. Releasing readers queues messages, so the real allocator must be back
        // first. The readers must be joined before the drain, or one could take the last message
        // after the length check and leave get(0) blocked.
        app_buffer_alloc = std::malloc;
        release_readers();
        while (app_buffer_length() > 0) get(0);
    }

    // A thread blocked in app_buffer_get.
    struct reader {
        std::thread th;
        std::atomic<pid_t> tid{0};
        taken got;
        bool done = false;  // under AppBuffer::m
    };

    void start_reader() {
        readers.push_back(std::make_unique<reader>());
        // The thread keeps this plain pointer, which stays valid when the vector grows because
        // each reader is allocated on its own.
        reader* r = readers.back().get();
        r->th = std::thread([this, r] {
            r->tid = gettid();
            // The blocking call runs without m, so the test can still take the lock and inspect
            // the readers meanwhile.
            taken t = get(64);
            std::lock_guard<std::mutex> g(m);
            r->got = std::move(t);
            r->done = true;
            ++finished;
            cv.notify_all();
        });
    }

    // The kernel's view of a thread: 'S' while it sleeps, here in the buffer's wait.
    static char thread_state(pid_t tid) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(f, line);
        // The second field is the thread name in parentheses and may itself hold spaces or ')', so
        // the last ')' is sought. In "71 (a) b) S 1" the state letter is two characters after it.
        const std::size_t close = line.rfind(')');
        return (close != std::string::npos && close + 2 < line.size()) ? line[close + 2] : '?';
    }

    // How often a thread has gone to sleep of its own accord so far.
    static long sleeps_of(pid_t tid) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(f, line);)
            if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
        return -1;
    }

    // True once every reader that has not finished sleeps (twice in a row, so
    // that a reader only passing through the lock does not count).
    bool unfinished_readers_asleep(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int streak = 0;
        while (std::chrono::steady_clock::now() < end) {
            // A tid of 0 means the thread has not begun its work and counts as awake. One
            // unfinished reader awake sets the streak back to 0.
            bool all = true;
            {
                std::lock_guard<std::mutex> g(m);
                for (const auto& r : readers)
                    if (!r->done && (r->tid == 0 || thread_state(r->tid) != 'S')) all = false;
            }
            streak = all ? streak + 1 : 0;
            if (streak >= 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    bool wait_finished(int count, int ms = 5000) {
        std::unique_lock<std::mutex> g(m);
        // The predicate is tested before the first wait, so readers that finished earlier are
        // counted and their wake-up is not missed.
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return finished >= count; });
    }

    int finished_count() {
        std::lock_guard<std::mutex> g(m);
        return finished;
    }

    // Whatever a test left waiting gets a message of its own, then is joined.
    void release_readers() {
        // Each reader makes one get call, so one message apiece frees them. A reader that has its
        // message but has not set done yet is counted too; the surplus message stays queued for
        // the drain in TearDown.
        int waiting = 0;
        {
            std::lock_guard<std::mutex> g(m);
            for (const auto& r : readers) waiting += r->done ? 0 : 1;
        }
        for (int i = 0; i < waiting; ++i) put("release");
        for (auto& r : readers)
            if (r->th.joinable()) r->th.join();
        readers.clear();
    }

    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::unique_ptr<reader>> readers;
};

TEST_F(AppBuffer, MessagesComeOutInArrivalOrderOnePerCall) {
    ASSERT_EQ(put("first"), 0);
    ASSERT_EQ(put(""), 0);  // an empty message keeps its place
    ASSERT_EQ(put("second message"), 0);
    EXPECT_EQ(app_buffer_length(), 3u);

    const taken a = get(64);
    EXPECT_EQ(a.n, 5);
    EXPECT_EQ(a.message(), "first");
    expect_untouched_after(a, 5);

    const taken empty = get(64);
    EXPECT_EQ(empty.n, 0);
    expect_untouched_after(empty, 0);

    const taken b = get(64);
    EXPECT_EQ(b.n, 14);
    EXPECT_EQ(b.message(), "second message");
    expect_untouched_after(b, 14);
    EXPECT_EQ(app_buffer_length(), 0u);
}

TEST_F(AppBuffer, LongMessageIsCutToTheCapacityAndItsRestIsGone) {
    ASSERT_EQ(put("abcdefghijklmnopqrstuvwxyz0123"), 0);  // 30 bytes
    ASSERT_EQ(put("next"), 0);

    const taken cut = get(10);
    EXPECT_EQ(cut.n, 10);
    EXPECT_EQ(cut.message(), "abcdefghij");
    expect_untouched_after(cut, 10);

    const taken next = get(64);
    EXPECT_EQ(next.n, 4);
    EXPECT_EQ(next.message(), "next") << "the 20 cut bytes must not come out as a message";
    EXPECT_EQ(app_buffer_length(), 0u);
}

TEST_F(AppBuffer, EmptyMessageWithoutDataIsQueuedAndTaken) {
    ASSERT_EQ(app_buffer_put({nullptr, 0}), 0);
    EXPECT_EQ(app_buffer_length(), 1u);
    const taken t = get(16);
    EXPECT_EQ(t.n, 0);
    expect_untouched_after(t, 0);
    EXPECT_EQ(app_buffer_length(), 0u);
}

TEST_F(AppBuffer, PutKeepsACopyNotTheCallersBytes) {
    std::string mine = "original";
    ASSERT_EQ(app_buffer_put(view(mine)), 0);
    // The same length as before, so the bytes shown to the queue are overwritten in place; a queue
    // holding only the pointer would give back X's.
    mine.assign("XXXXXXXX");
    EXPECT_EQ(get(64).message(), "original");
}

TEST_F(AppBuffer, ReaderOfAnEmptyQueueWaitsForThePut) {
    start_reader();
    ASSERT_TRUE(unfinished_readers_asleep()) << "the reader never went to sleep";
    EXPECT_EQ(finished_count(), 0) << "a reader returned from an empty queue";

    ASSERT_EQ(put("late"), 0);
    ASSERT_TRUE(wait_finished(1)) << "the put did not wake the reader";
    readers[0]->th.join();
    EXPECT_EQ(readers[0]->got.n, 4);
    EXPECT_EQ(readers[0]->got.message(), "late");
    EXPECT_EQ(app_buffer_length(), 0u);
}

TEST_F(AppBuffer, EachMessageGoesToExactlyOneOfSeveralWaitingReaders) {
    constexpr int kReaders = 4;
    for (int i = 0; i < kReaders; ++i) start_reader();
    ASSERT_TRUE(unfinished_readers_asleep());

    std::vector<long> sleeps_before;
    // Taken while all four sleep. A reader that wakes, finds the queue empty and waits again goes
    // to sleep once more, so its count must have risen afterwards.
    for (const auto& r : readers) sleeps_before.push_back(sleeps_of(r->tid));

    // One put wakes every reader; one takes the message, the others sleep again.
    ASSERT_EQ(put("m0"), 0);
    ASSERT_TRUE(wait_finished(1));
    ASSERT_TRUE(unfinished_readers_asleep()) << "the readers that lost did not wait again";
    EXPECT_EQ(finished_count(), 1);
    EXPECT_EQ(app_buffer_length(), 0u);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i]->done) continue;
        EXPECT_GT(sleeps_of(readers[i]->tid), sleeps_before[i]) << "reader " << i << " was not woken by the put";
    }

    for (int i = 1; i < kReaders; ++i) ASSERT_EQ(put("m" + std::to_string(i)), 0);
    ASSERT_TRUE(wait_finished(kReaders));
    std::vector<std::string> got;
    for (auto& r : readers) {
        r->th.join();
        got.push_back(r->got.message());
    }
    // Which reader gets which message is not fixed, so the sorted list is compared: none lost,
    // none delivered twice.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
    EXPECT_EQ(app_buffer_length(), 0u);
}

TEST_F(AppBuffer, ExhaustedMemoryQueuesNothingAndKeepsTheEarlierMessages) {
    ASSERT_EQ(put("kept one"), 0);
    ASSERT_EQ(put("kept two"), 0);

    // Size 0 is among them because an empty message, too, needs memory for its place in the queue.
    for (const int size : {12, 0, 1485}) {
        SCOPED_TRACE(size);
        app_buffer_alloc = no_memory;
        capture_start();
        const int result = put(std::string(static_cast<std::size_t>(size), 'x'));
        const std::string out = captured();
        // The text is read before the stop, which deletes the file. The checks come after it, so
        // their failure messages do not go into the capture.
        capture_stop();
        app_buffer_alloc = std::malloc;

        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, "[ZOVURI-CORE] Memoire epuisee: message de " + std::to_string(size) +
                           " octets non mis en file\n");
        EXPECT_EQ(app_buffer_length(), 2u);
    }

    EXPECT_EQ(get(64).message(), "kept one");
    EXPECT_EQ(get(64).message(), "kept two");
    ASSERT_EQ(put("after"), 0) << "the buffer must work again once memory is back";
    EXPECT_EQ(get(64).message(), "after");
}

}  // namespace
