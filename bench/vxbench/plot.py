"""The results table as a chart (matplotlib, from Debian's python3-matplotlib).

One row of bars per case, one bar per tool: its median time, on a log
scale (the cases span a tenth of a second to minutes). vexamund's bars are
drawn in a strong colour, the peers' in greys; the limit reader is not a
bar but a mark across its case, the bound a fetch can reach.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

OURS_COLOUR = "#d9480f"
PEER_COLOURS = {"mpop": "#495057", "fetchmail": "#868e96", "getmail": "#ced4da", "mbsync": "#343a40"}
LIMIT_COLOUR = "#1971c2"


def _ours(tool):
    return tool.startswith("vexamund")


def chart(results, path, title):
    """Writes the chart of `results` (the suite's Result list) to `path`."""
    cases = []
    for r in results:
        if r.case != "window" and r.median() and r.case not in cases:
            cases.append(r.case)
    rows = []   # (y, case, tool, median)
    limits = []  # (y_top, y_bottom, median)
    y = 0.0
    ticks = []
    for case in cases:
        group = [r for r in results if r.case == case and r.median()]
        bars = [r for r in group if r.tool != "limit"]
        top = y
        for r in bars:
            rows.append((y, case, r.tool, r.median()))
            y += 1
        ticks.append(((top + y - 1) / 2, case))
        lim = next((r for r in group if r.tool == "limit"), None)
        if lim:
            limits.append((top - 0.45, y - 0.55, lim.median()))
        y += 0.8   # gap between cases

    fig, ax = plt.subplots(figsize=(10, 0.32 * y + 1.6), dpi=110)
    for yy, case, tool, median in rows:
        colour = OURS_COLOUR if _ours(tool) else PEER_COLOURS.get(tool, "#adb5bd")
        ax.barh(yy, median, height=0.8, color=colour)
        ax.text(median * 1.04, yy, f"{tool}  {median:.3g} s", va="center", fontsize=7,
                fontweight="bold" if _ours(tool) else "normal")
    for top, bottom, median in limits:
        ax.plot([median, median], [top, bottom], color=LIMIT_COLOUR, linewidth=2.2)
    ax.set_xscale("log")
    ax.set_yticks([t for t, _ in ticks])
    ax.set_yticklabels([c for _, c in ticks], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("median wall time, seconds (log scale); shorter is faster")
    longest = max((m for _, _, _, m in rows), default=1.0)
    shortest = min([m for _, _, _, m in rows] + [m for _, _, m in limits], default=0.1)
    ax.set_xlim(shortest / 2, longest * 6)
    ax.grid(axis="x", which="both", color="#e9ecef", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_title(title, fontsize=9)
    legend = [Patch(color=OURS_COLOUR, label="vexamund"),
              Line2D([0], [0], color=LIMIT_COLOUR, linewidth=2.2, label="limit (bench/limit)")]
    legend += [Patch(color=c, label=n) for n, c in PEER_COLOURS.items()]
    ax.legend(handles=legend, loc="upper right", fontsize=7, frameon=True)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
