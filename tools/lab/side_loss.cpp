// The IP layer's decision for each datagram of this side: the scripted loss
// (--drop: exactly the listed numbers are lost, nothing is drawn) or the
// simulated loss, and the scripted delays (--delay) on top of either.
// The core calls the decision on whichever thread sends; the tables are
// written once, before the first socket call, and only read afterwards.
#include <algorithm>
#include <atomic>

#include "api/zovuri_core.h"
#include "side.h"

namespace lab {

namespace {

bool scripted = false;
std::vector<number_range> drops;
std::vector<scripted_delay> delays;  // sorted by number
std::atomic<uint64_t> delayed{0};    // decisions that delayed a datagram

bool listed(uint64_t number) {
    return std::any_of(drops.begin(), drops.end(),
                       [number](const number_range& r) { return r.first <= number && number <= r.last; });
}

uint64_t delay_of(uint64_t number) {
    const auto at = std::lower_bound(delays.begin(), delays.end(), number,
                                     [](const scripted_delay& d, uint64_t n) { return d.number < n; });
    return at != delays.end() && at->number == number ? static_cast<uint64_t>(at->delay_us) : 0;
}

ip_send_decision decide(uint64_t number) {
    ip_send_decision d{};
    if (scripted) {
        d.drop = listed(number);
    } else {
        d = simulated_loss(number);  // the one draw this datagram takes
    }
    d.delay_us = d.drop ? 0 : delay_of(number);
    if (d.delay_us > 0) delayed.fetch_add(1);
    return d;
}

}  // namespace

void install_loss(const side_settings& s) {
    scripted = s.scripted;
    drops = s.drops;
    delays = s.delays;
    // Without a script the core's own default stays in place: the same
    // draws, in the same order, as the programs.
    if (scripted || !delays.empty()) ip_decide = decide;
}

uint64_t delays_scheduled() { return delayed.load(); }

}  // namespace lab
