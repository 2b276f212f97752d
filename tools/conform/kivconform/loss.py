"""The programs' simulated loss, predicted: the platform generator (glibc's
rand) never seeded draws the same sequence in every run, so the fate of a
program's k-th send is known before it runs."""

from __future__ import annotations

RAND_MAX = 2147483647


def draws(seed: int = 1):
    """glibc rand() after srand(seed) (an unseeded process is seed 1)."""
    r = [0] * 34
    r[0] = seed if seed != 0 else 1
    for i in range(1, 31):
        r[i] = (16807 * r[i - 1]) % 2147483647
    for i in range(31, 34):
        r[i] = r[i - 31]
    ring = list(r)  # the last 34 values
    k = 34
    while True:
        v = (ring[(k - 31) % 34] + ring[(k - 3) % 34]) & 0xFFFFFFFF
        ring[k % 34] = v
        if k >= 344:
            yield v >> 1
        k += 1


def threshold(rate: int) -> int:
    """The lossy send's threshold: a draw at or below it is lost."""
    import math
    x = float(rate) / 100.0 * 2147483647.0
    return int(math.floor(x + 0.5))  # halves away from zero (x >= 0)


def pattern(n: int, rate: int = 50, seed: int = 1) -> list[bool]:
    """True for each of the first n sends that the loss drops."""
    t = threshold(rate)
    g = draws(seed)
    return [next(g) <= t for _ in range(n)]


def align(sent_on_wire: int, drops_printed: int, rate: int = 50) -> tuple[list[int] | None, str]:
    """Maps each datagram the program put on the wire to the number of its
    send (from 1), when the counts agree with the unseeded draws: the sends
    are sent_on_wire + drops_printed in all. None and the reason otherwise."""
    total = sent_on_wire + drops_printed
    p = pattern(total, rate)
    dropped = sum(p)
    if dropped != drops_printed:
        return None, ("%d sends (%d on the wire, %d loss lines): the unseeded draws drop %d of the first %d"
                      % (total, sent_on_wire, drops_printed, dropped, total))
    return [i + 1 for i, d in enumerate(p) if not d], ""
