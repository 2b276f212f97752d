"""The sweep's plots (matplotlib, Agg): wait rounds per message beside the
level-2 figure 1/(1-p)^2, the delivered and the lost shares, and the time
per message in periods, each against the loss rate, one line per level;
with several seeds a point is the mean and its bar spans min to max."""

from __future__ import annotations

import csv
import os
import sys

from . import units

# Figure name -> (column of the results table, title, y label).
FIGURES = {
    "rounds": ("wait_rounds_per_message", "Wait rounds per message", "wait rounds per message"),
    "delivered": ("delivered_share", "Delivered", "share of the messages"),
    "lost": ("sent_not_delivered_share", 'Counted as sent but lost', "share of the messages"),
    "periods": ("periods_per_message", "Time per message", "periods per message"),
}
# Level -> (marker, line style): colour never carries the level alone.
STYLE = {1: ("o", "-"), 2: ("s", "--"), 3: ("^", "-."), 4: ("D", ":")}
FILES = ("rounds-per-message", "delivery", "time-per-message")


class PlotError(Exception):
    pass


def _num(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def points(rows: list[dict]) -> list[dict]:
    """One point per figure, level and loss rate (the client's; a sweep
    sets both sides alike): n, mean, min and max over the seeds."""
    groups: dict[tuple, list[float]] = {}
    late: dict[tuple, int] = {}
    for r in rows:
        level, loss = _num(r.get("level")), _num(r.get("loss_client"))
        if level is None or loss is None:
            continue
        for fig, (col, _, _) in FIGURES.items():
            v = _num(r.get(col))
            if v is not None:
                groups.setdefault((fig, level, loss), []).append(float(v))
                late[(fig, level, loss)] = late.get((fig, level, loss), 0) + (
                    1 if (_num(r.get("late_arrivals_total")) or 0) > 0 else 0)
    out = []
    for (fig, level, loss), vs in sorted(groups.items()):
        out.append({"figure": fig, "level": level, "loss": loss, "n": len(vs), "late": late[(fig, level, loss)],
                    "mean": sum(vs) / len(vs), "min": min(vs), "max": max(vs)})
    return out


def write_points(path: str, pts: list[dict]) -> None:
    # late: how many of the n runs met late arrivals (a fault of the machine).
    cols = ["figure", "level", "loss", "n", "late", "mean", "min", "max"]
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(cols)
        for p in pts:
            w.writerow([repr(round(p[c], 6)) if isinstance(p[c], float) else p[c] for c in cols])


def _pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise PlotError("cannot plot: matplotlib is not importable by %s (%s); run the lab with /usr/bin/python3 "
                        "(Debian: apt-get install python3-matplotlib)" % (sys.executable, e))
    # The same results give the same SVG bytes: fixed ids, no date.
    matplotlib.rcParams["svg.hashsalt"] = "kiv-tcp-lab"
    matplotlib.rcParams["svg.fonttype"] = "path"
    return plt


def _subtitle(rows: list[dict]) -> str:
    def values(key):
        return sorted({r.get(key) for r in rows if _num(r.get(key)) is not None})
    bits = []
    msgs = values("messages")
    if msgs:
        bits.append("%s messages" % "/".join(map(str, msgs)))
    periods = values("period_us")
    if periods:
        bits.append("period %s" % "/".join(units.format_duration(int(p)) for p in periods))
    seeds = values("seed")
    if len(seeds) > 1:
        bits.append("%d seeds (mean, bar: min-max)" % len(seeds))
    return ", ".join(bits)


def _series(ax, pts: list[dict], fig: str, dodge: float = 0.0) -> bool:
    """One line per level; `dodge` shifts the levels apart sideways (in
    loss percent) where their points often coincide."""
    drawn = False
    levels = sorted({p["level"] for p in pts if p["figure"] == fig})
    for i, level in enumerate(levels):
        mine = sorted((p for p in pts if p["figure"] == fig and p["level"] == level), key=lambda p: p["loss"])
        shift = dodge * (i - (len(levels) - 1) / 2)
        x = [p["loss"] + shift for p in mine]
        y = [p["mean"] for p in mine]
        # The mean of equal values may round a hair outside them.
        err = [[max(0.0, p["mean"] - p["min"]) for p in mine], [max(0.0, p["max"] - p["mean"]) for p in mine]]
        marker, line = STYLE.get(level, ("x", "-"))
        spread = any(p["n"] > 1 for p in mine)
        ax.errorbar(x, y, yerr=err if spread else None, marker=marker, linestyle=line, capsize=3 if spread else 0,
                    color="C%d" % (level - 1), label="level %d" % level)
        # A point with a run that met late arrivals is the machine's as
        # much as the protocol's: ringed, never drawn unmarked.
        tainted = [(xx, p["mean"]) for xx, p in zip(x, mine) if p.get("late")]
        if tainted:
            ax.plot([t[0] for t in tainted], [t[1] for t in tainted], linestyle="none", marker="o", markersize=14,
                    markerfacecolor="none", markeredgecolor="red", markeredgewidth=1.5,
                    label=None if _LATE_LABEL in ax.get_legend_handles_labels()[1] else _LATE_LABEL)
        drawn = True
    return drawn


_LATE_LABEL = "met late arrivals (machine busy)"


def _floor(ax, pts: list[dict], dodge: float) -> None:
    """Each level's floor in the time plot: its wait rounds per message,
    each a whole period (rounds x period, per message, in periods)."""
    levels = sorted({p["level"] for p in pts if p["figure"] == "rounds"})
    for i, level in enumerate(levels):
        mine = sorted((p for p in pts if p["figure"] == "rounds" and p["level"] == level), key=lambda p: p["loss"])
        shift = dodge * (i - (len(levels) - 1) / 2)
        ax.plot([p["loss"] + shift for p in mine], [p["mean"] for p in mine], color="C%d" % (level - 1),
                linestyle=(0, (6, 2, 1, 2)), linewidth=1, marker="_", markersize=14, markeredgewidth=2,
                label="level %d floor: rounds x period" % level)


def _dodge(pts: list[dict]) -> float:
    """Levels often coincide (3 and 4 above all): each is shifted sideways
    by a little under 1 % of the loss range."""
    losses = [p["loss"] for p in pts]
    return 0.008 * (max(losses) - min(losses)) if losses else 0.0


def _frame(ax, title: str, ylabel: str) -> None:
    ax.set_title(title)
    ax.set_xlabel("loss rate on each side (%; the levels' points slightly apart)")
    ax.set_ylabel(ylabel)
    ax.grid(True, alpha=0.3)


def _legend(ax) -> None:
    if ax.get_legend_handles_labels()[0]:
        ax.legend()


def _save(plt, figure, out: str, name: str) -> list[str]:
    written = []
    for ext in ("svg", "png"):
        path = os.path.join(out, "%s.%s" % (name, ext))
        tmp = path + ".tmp." + ext
        if ext == "svg":
            figure.savefig(tmp, format="svg", metadata={"Date": None})
        else:
            figure.savefig(tmp, format="png", dpi=120)
        os.replace(tmp, path)
        written.append(os.path.basename(path))
    plt.close(figure)
    return written


def draw_all(out: str, rows: list[dict], pts: list[dict]) -> list[str]:
    """Writes the three plots as SVG and PNG into `out`; returns the file
    names written."""
    plt = _pyplot()
    sub = _subtitle(rows)
    written = []

    fig, ax = plt.subplots(figsize=(8, 4.5))
    col, title, ylabel = FIGURES["rounds"]
    if _series(ax, pts, "rounds", dodge=_dodge(pts)):
        losses = [p["loss"] for p in pts if p["figure"] == "rounds"]
        lo, hi = min(losses), min(max(losses), 95)
        grid = [lo + (hi - lo) * i / 200 for i in range(201)]
        ax.plot(grid, [1 / (1 - p / 100) ** 2 for p in grid], color="black", linestyle=(0, (1, 1)), linewidth=1.5,
                label="level 2 theory: 1/(1-p)²")
    else:
        ax.text(0.5, 0.5, "no wait rounds: level 1 sends without them", transform=ax.transAxes, ha="center")
    _frame(ax, "%s\n%s" % (title, sub), ylabel)
    _legend(ax)
    fig.tight_layout()
    written += _save(plt, fig, out, FILES[0])

    fig, axes = plt.subplots(1, 2, figsize=(10, 4.5), sharey=True)
    for ax, key in zip(axes, ("delivered", "lost")):
        col, title, ylabel = FIGURES[key]
        _series(ax, pts, key, dodge=_dodge(pts))
        _frame(ax, title, ylabel)
        ax.set_ylim(-0.05, 1.05)
        _legend(ax)
    fig.suptitle("Delivered and counted as sent but lost (%s)" % sub if sub else "Delivered and counted as sent but lost")
    fig.tight_layout()
    written += _save(plt, fig, out, FILES[1])

    fig, ax = plt.subplots(figsize=(8, 4.5))
    col, title, ylabel = FIGURES["periods"]
    _series(ax, pts, "periods", dodge=_dodge(pts))
    _floor(ax, pts, _dodge(pts))
    _frame(ax, "%s against its floor (from the first data send to the return of the last)\n%s" % (title, sub),
           ylabel)
    _legend(ax)
    fig.tight_layout()
    written += _save(plt, fig, out, FILES[2])
    return written
