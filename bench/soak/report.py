"""The soak's report: counts and violations as text, and a plot of the run (matplotlib)."""
import time


def text(summary):
    out = []
    add = out.append
    add("Soak report: %.1f min, seed %s, %d boards x %d sensors%s" % (
        summary["minutes"], summary["seed"], summary["boards"], summary["sensors"],
        ", injected: " + summary["inject"] if summary["inject"] else ""))
    add("Started %s; %d monitor passes" % (
        time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(summary["started"])),
        summary["monitor_passes"]))
    add("")
    add("Faults injected:")
    for kind, count in sorted(summary["faults"].items()):
        add("  %-24s %d" % (kind, count))
    c = summary["crossings"]
    add("Crossings: %d rail moves on %d rails, %d crossing messages expected; %d rails' "
        "streams not verifiable (stream gaps)" % (c["moves"], c["rails_moved"],
                                                 c["messages_expected"],
                                                 c["events_unverifiable"]))
    hnr = summary["hnr"]
    done = [r for r in hnr if r.get("ok")]
    if done:
        add("Power-downs: %d of %d boards over HNR; pass counts %s; seconds max %.2f; "
            "%d power_down events" % (len(done), len(hnr),
                                      sorted({r["passes"] for r in done}),
                                      max(r["seconds"] for r in done),
                                      summary["power_down_events"]))
    else:
        add("Power-downs: none of %d boards over HNR" % len(hnr))
    requests = summary["requests"]
    add("Requests: %d (%s), %d failed without an answer" % (
        sum(requests.values()), ", ".join("%s: %d" % kv for kv in sorted(requests.items())),
        summary["request_errors"]))
    clients = summary["clients"]
    add("Clients: %d reconnects, %d stream connects, %d stalled streams closed by the daemon, "
        "checked stream %d connects and %d notifications" % (
            clients.get("reconnects", 0), clients.get("stream_connects", 0),
            clients.get("stalled_streams_closed", 0), summary["checked_stream_connects"],
            summary["checked_notifications"]))
    add("Rotations: %d (configuration reloads seen in /healthz: %d); /metrics scrapes: %d; "
        "sensor log files: %d" % (summary["rotations"], summary["reloads"], summary["scrapes"],
                                  summary["sensor_log_files"]))
    add("Judged: %d fan samples, %d health samples, %d board passes of sensor lines" % (
        summary["fan_samples_judged"], summary["health_samples_judged"],
        summary["sensor_line_passes_judged"]))
    slopes = summary["slopes_per_hour"]
    add("Growth per hour after %.0f s of warm-up%s: RSS %s MB, descriptors %s, threads %s" % (
        summary["warmup_seconds"], "" if summary["slopes_judged"] else " (too short to judge)",
        fmt(slopes["rss_mb"]), fmt(slopes["fds"]), fmt(slopes["threads"])))
    add("")
    items = summary["violations"]
    add("Violations: %d" % len(items))
    for item in items:
        add("  %s %s %s" % (time.strftime("%H:%M:%S", time.localtime(item["time"])),
                            item["kind"], item["detail"]))
    return "\n".join(out) + "\n"


def fmt(value):
    return "n/a" if value is None else "%.2f" % value


def plot(path, resources, pass_seconds, latency, started):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "not drawn (python3-matplotlib missing)"
    minutes = lambda t: (t - started) / 60.0  # noqa: E731
    figure, axes = plt.subplots(4, 1, figsize=(11, 12), sharex=True)
    t = [minutes(r[0]) for r in resources]
    axes[0].plot(t, [r[1] for r in resources], color="tab:blue")
    axes[0].set_ylabel("RSS (MB)")
    fds = axes[1]
    fds.plot(t, [r[2] for r in resources], color="tab:green", label="descriptors")
    fds.set_ylabel("descriptors")
    threads = fds.twinx()
    threads.plot(t, [r[3] for r in resources], color="tab:red", label="threads")
    threads.set_ylabel("threads")
    workers = sorted({w for _, seconds in pass_seconds for w in seconds})
    for worker in workers:
        points = [(minutes(t0), s[worker] * 1000.0) for t0, s in pass_seconds
                  if s.get(worker) is not None]
        axes[2].plot([p[0] for p in points], [p[1] for p in points], label=worker, lw=0.8)
    axes[2].set_ylabel("last pass (ms)")
    axes[2].set_yscale("log")
    axes[2].legend(loc="upper right", fontsize=8)
    axes[3].plot([minutes(p[0]) for p in latency], [p[1] * 1000 for p in latency], label="p50")
    axes[3].plot([minutes(p[0]) for p in latency], [p[2] * 1000 for p in latency], label="p99")
    axes[3].set_ylabel("request latency (ms, per 10 s)")
    axes[3].set_yscale("log")
    axes[3].legend(loc="upper right", fontsize=8)
    axes[3].set_xlabel("minutes")
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
    return path
