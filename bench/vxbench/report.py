"""The results table and the targets it is read against."""
import time

OURS = "vexamund-maild"
PEERS = ("mpop", "fetchmail", "getmail", "mbsync")
OURS_POP3 = "vexamund-maild pop3s"   # the service over POP3 in an IMAP case


def _row_cells(r, ours_median):
    med = r.median()
    if r.note and not r.outcomes:
        return [r.tool, r.case, r.note, "", "", "", ""]
    if med is None:
        return [r.tool, r.case, "FAILED (see below)", "", "", "", ""]
    mbs = f"{r.total_bytes / med / 1e6:.1f}" if r.total_bytes else ""
    mps = f"{r.messages / med:.0f}" if r.messages else ""
    ratio = ""
    if ours_median and (not r.tool.startswith("vexamund") or r.tool == OURS_POP3):
        ratio = f"{med / ours_median:.2f}×"
    fails = len(r.errors())
    secs = f"{med:.3f}" + (f" ({fails} failed)" if fails else "")
    return [r.tool, r.case, secs, mbs, mps, f"{r.peak_rss_kb() / 1024:.1f}", ratio]


def _ours(rows):
    for r in rows:
        if r.tool in (OURS, "vexamund (headless)"):
            return r.median()
    return None


def _targets(results):
    by_case = {}
    for r in results:
        by_case.setdefault(r.case, {})[r.tool] = r
    lines = []
    for case, tools in by_case.items():
        ours = tools.get(OURS)
        if ours and ours.median():
            m = ours.median()
            peers = {n: tools[n].median() for n in PEERS if n in tools and tools[n].median()}
            if peers:
                fastest = min(peers, key=peers.get)
                ok = m <= peers[fastest]
                lines.append(f"{case}: {'MET' if ok else 'MISSED'} at least as fast as the fastest peer "
                             f"({fastest} {peers[fastest]:.3f} s, ours {m:.3f} s)")
            if "limit" in tools and tools["limit"].median():
                lim = tools["limit"].median()
                lines.append(f"{case}: {'MET' if m <= 1.5 * lim else 'MISSED'} within 1.5× of the limit "
                             f"(limit {lim:.3f} s, ours {m / lim:.2f}×)")
            if "limit-parallel" in tools and tools["limit-parallel"].median():
                par = tools["limit-parallel"].median()
                lines.append(f"{case}: ours {m / par:.2f}× the parallel limit ({par:.3f} s)")
            if "+20 ms" in case:
                for n in ("fetchmail", "getmail"):
                    if peers.get(n):
                        lines.append(f"{case}: {'MET' if peers[n] >= 5 * m else 'MISSED'} at least 5× faster "
                                     f"than {n} ({peers[n] / m:.1f}×)")
                if peers.get("mpop"):
                    lines.append(f"{case}: {'MET' if m <= peers['mpop'] else 'MISSED'} not slower than mpop "
                                 f"({peers['mpop'] / m:.2f}×)")
            if case.startswith("listing of"):
                rss = ours.peak_rss_kb() / 1024
                lines.append(f"{case}: {'MET' if rss < 64 else 'MISSED'} service peak RSS under 64 MB "
                             f"({rss:.1f} MB)")
            if case.startswith("IMAP "):
                _imap_targets(case, tools, m, lines)
            if "100 MB" in case and not case.startswith("IMAP "):
                rss = ours.peak_rss_kb() / 1024
                lines.append(f"{case}: {'MET' if rss < 32 else 'MISSED'} service peak RSS under 32 MB "
                             f"({rss:.1f} MB)")
        poll_peers = {n: tools[n].median() for n in ("fetchmail", "mpop") if n in tools and tools[n].median()}
        poll_limit = tools.get("limit") if case.startswith("poll cycle") else None
        if poll_peers and poll_limit and poll_limit.median():
            # What a client doing the least per account reaches against the
            # fastest peer: the most that any poll cycle can win here.
            fastest = min(poll_peers, key=poll_peers.get)
            speedup = poll_peers[fastest] / poll_limit.median()
            lines.append(f"{case}: the limit is {speedup:.2f}× faster than the fastest peer "
                         f"({fastest} {poll_peers[fastest]:.3f} s, limit {poll_limit.median():.3f} s): "
                         f"{'room' if speedup >= 1.3 else 'no room'} for 1.3×")
        for variant in ("vexamund (headless)", "vexamund (Xvfb)"):
            v = tools.get(variant)
            if v and v.median():
                peers = poll_peers
                if peers:
                    fastest = min(peers, key=peers.get)
                    ok = v.median() <= peers[fastest]
                    lines.append(f"{case}, {variant}: {'MET' if ok else 'MISSED'} no slower than the fastest "
                                 f"peer ({fastest} {peers[fastest]:.3f} s, ours {v.median():.3f} s)")
                    speedup = peers[fastest] / v.median()
                    lines.append(f"{case}, {variant}: {'MET' if speedup >= 1.3 else 'MISSED'} at least 1.3× "
                                 f"faster than the fastest peer ({speedup:.2f}×)")
                if poll_limit and poll_limit.median():
                    lines.append(f"{case}, {variant}: ours {v.median() / poll_limit.median():.2f}× the limit "
                                 f"({poll_limit.median():.3f} s)")
            if v:
                for key, value in v.extra.items():
                    lines.append(f"{case}, {variant}: {key}: {value}")
        if poll_limit:
            for key, value in poll_limit.extra.items():
                lines.append(f"{case}, limit: {key}: {value}")
    return lines


def _imap_targets(case, tools, m, lines):
    """The IMAP column's targets: 2× mbsync and within 1.2× of our own
    POP3 time for the many small messages, no slower than mbsync for the
    large ones, and the service under 32 MB in every IMAP case."""
    mb = tools.get("mbsync")
    mb = mb.median() if mb else None
    if mb and "10 KB" in case:
        lines.append(f"{case}: {'MET' if mb >= 2 * m else 'MISSED'} at least 2× faster than mbsync "
                     f"({mb / m:.2f}×)")
    if mb and "1 MB" in case:
        lines.append(f"{case}: {'MET' if m <= mb else 'MISSED'} no slower than mbsync ({mb / m:.2f}×)")
    pop3 = tools.get(OURS_POP3)
    if pop3 and pop3.median() and "10 KB" in case:
        p = pop3.median()
        lines.append(f"{case}: {'MET' if m <= 1.2 * p else 'MISSED'} within 1.2× of our own POP3 time "
                     f"(POP3 {p:.3f} s, IMAP {m / p:.2f}× it)")
    elif pop3 and pop3.median():
        lines.append(f"{case}: ours over IMAP {m / pop3.median():.2f}× ours over POP3 ({pop3.median():.3f} s)")
    rss = tools[OURS].peak_rss_kb() / 1024
    lines.append(f"{case}: {'MET' if rss < 32 else 'MISSED'} service peak RSS under 32 MB ({rss:.1f} MB)")
    for name, r in tools.items():
        for key, value in r.extra.items():
            lines.append(f"{case}, {name}: {key}: {value:.3f}" if isinstance(value, float)
                         else f"{case}, {name}: {key}: {value}")


def _growth(results):
    """Ten times the messages should take at most 11 times as long."""
    ours = {r.case: r.median() for r in results if r.tool == OURS and r.median()}
    lines = []
    for small, many in (("200 × 10 KB", "2,000 × 10 KB"), ("2,000 × 10 KB", "20,000 × 10 KB")):
        if small in ours and many in ours and not (small == "200 × 10 KB" and "20,000 × 10 KB" in ours):
            ratio = ours[many] / ours[small]
            lines.append(f"{many} against {small}: {'MET' if ratio <= 11 else 'MISSED'} within 11× "
                         f"({ratio:.2f}×)")
    return lines


def _failures(results):
    lines = []
    for r in results:
        for e in sorted(set(r.errors())):
            lines.append(f"FAILED {r.tool}, {r.case}: {e[:300]}")
    return lines


def _window(results):
    lines = []
    for r in results:
        if r.case != "window":
            continue
        if r.note:
            lines.append(f"window: {r.note}")
        for key, value in r.extra.items():
            lines.append(f"window: {key} = {value:g}" if isinstance(value, float) else f"window: {key} = {value}")
    return lines


def table(results, runs, elapsed, markdown, commit="unknown"):
    head = ["tool", "case", "median s", "MB/s", "msg/s", "peak RSS MB", "peer ÷ ours"]
    rows = []
    cases = []
    for r in results:
        if r.case != "window" and r.case not in cases:
            cases.append(r.case)
    for case in cases:
        group = [r for r in results if r.case == case]
        ours = _ours(group)
        rows += [_row_cells(r, ours) for r in group]
    out = []
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    if markdown:
        out.append(f"Run of {stamp} at commit {commit}, {runs} runs per tool and case, "
                   f"{elapsed / 60:.1f} minutes in all.\n")
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        out += ["| " + " | ".join(c) + " |" for c in rows]
        out.append("")
        out += ["- " + l for l in _targets(results) + _growth(results) + _window(results) + _failures(results)]
    else:
        widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(head)]
        fmt = "  ".join("{:<%d}" % w for w in widths)
        out.append(fmt.format(*head))
        out.append("  ".join("-" * w for w in widths))
        out += [fmt.format(*c) for c in rows]
        out.append("")
        out += _targets(results) + _growth(results) + _window(results) + _failures(results)
        out.append(f"\n{runs} runs per tool and case; {elapsed / 60:.1f} minutes in all ({stamp}, commit {commit}).")
    return "\n".join(out) + "\n"
