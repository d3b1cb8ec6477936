#!/usr/bin/env bash
# GET /metrics of the real daemon on a simulated rack of 100 boards x 100 sensors, measured with
# curl: the median and 90th percentile time of a scrape, its bytes and samples, next to /healthz
# on the same daemon, and the daemon's CPU time per scrape; scrapes on one kept-alive connection
# (as Prometheus makes them) and on a new connection each; side by side, the scrape gzip-compressed
# and the thresholds' own scrape (/metrics/thresholds), plain and compressed; then the same scrape
# while every BMC answers 200 ms late (a scrape reads only the cache, so it should cost the same).
# Usage: bench/run-metrics.sh [BUILD_DIR]   (TALVOR_BENCH_SCRAPES, default 50, per series)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
daemon="$build/bin/talvor-platformd"
scrapes="${TALVOR_BENCH_SCRAPES:-50}"
[ -x "$daemon" ] || { echo "run-metrics: $daemon not built"; exit 1; }
command -v curl >/dev/null || { echo "run-metrics: curl missing"; exit 1; }

tmp="$(mktemp -d /tmp/talvor-bench-metrics.XXXXXX)"
pid=""
cleanup() {
    [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
    rm -rf "$tmp"
}
trap cleanup EXIT

python3 - "$tmp/rack.xml" <<'PY'
import sys
types = [("TEMPERATURE", "degrees C", 45, -5, 0, 5, 70, 80, 90), ("VOLTAGE", "V", 12, 10.8, 11, 11.4, 12.6, 13, 13.2),
         ("CURRENT", "A", 3, None, None, None, 8, 9, 10), ("POWER", "W", 40, None, None, None, 90, 100, 110)]
out = ['<rack thermal="0">']
for b in range(1, 101):
    out.append('<board address="proc:%d" type="PROC" name="proc%d" prefix="PRC">' % (b, b))
    if b == 1:
        out[-1] = '<board address="icb:0" type="ICB" name="icb" prefix="ICB">'
        out += ['<fan reference="0x%02X" count="297"/>' % a for a in (0x40, 0x48, 0x50, 0x58, 0x60, 0x68)]
    for s in range(1, 101):
        t, units, nominal, lnr, lc, lnc, hnc, hc, hnr = types[s % 4]
        limits = "".join(' %s="%s"' % (k, v) for k, v in
                         (("lnr", lnr), ("lc", lc), ("lnc", lnc), ("hnc", hnc), ("hc", hc), ("hnr", hnr)) if v is not None)
        out.append('<sensor id="%d" name="%s %d" type="%s" units="%s" nominal="%s"%s value="%s"/>'
                   % (s, t.title(), s, t, units, nominal, limits, nominal + (s % 7) * 0.125))
    out.append('</board>')
out.append('</rack>')
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$tmp/talvor-platformd.xml" <<XML
<talvor-platformd><bmc backend="simulator" rack="$tmp/rack.xml"/><registry listen="127.0.0.1"/>
<monitor><frequency>5</frequency></monitor></talvor-platformd>
XML
"$daemon" -c "$tmp/talvor-platformd.xml" -l "$tmp/log" -p "$port" 2>"$tmp/stderr" &
pid=$!
base="http://127.0.0.1:$port"

samples() { grep -vc '^#' "$1" || true; }
readings() { grep -c '^talvor_sensor_\(temperature_celsius\|volts\|amperes\|watts\){' "$1" || true; }
for _ in $(seq 300); do # up to 30 s for the first monitor pass to fill the cache
    if curl -fsS -o "$tmp/scrape" "$base/metrics" 2>/dev/null &&
        [ "$(readings "$tmp/scrape")" -ge 10000 ]; then
        break
    fi
    sleep 0.1
done
[ "$(readings "$tmp/scrape")" -ge 10000 ] ||
    { echo "run-metrics: the cache never held 10000 sensors"; cat "$tmp/stderr"; exit 1; }

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
p90() { sort -g | awk '{ a[NR] = $1 } END { print a[int(NR * 0.9 + 0.5)] }'; }
series() { # URL [CURL OPTIONS] -> one time_total in ms per line, all on one connection
    local url="$1" args=()
    shift
    for _ in $(seq "$scrapes"); do args+=(-o /dev/null "$url"); done
    curl -fsS "$@" -w '%{time_total}\n' "${args[@]}" | awk '{ printf "%.3f\n", $1 * 1000 }'
}
gzip_header=(-H 'Accept-Encoding: gzip')
fresh_series() { # URL -> the same, a new connection each
    for _ in $(seq "$scrapes"); do
        curl -fsS -o /dev/null -w '%{time_total}\n' "$1" | awk '{ printf "%.3f\n", $1 * 1000 }'
    done
}
delay_every_board() { # MS
    for b in icb $(seq -f 'proc%g' 2 100); do
        curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/json' -d "{\"value\": $1}" \
            "$base/api/v1/nodes/simulator/boards/$b/delay_ms"
    done
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before="$(cpu_ticks)"
series "$base/metrics" >"$tmp/scrape.ms"
after="$(cpu_ticks)"
fresh_series "$base/metrics" >"$tmp/fresh.ms"
series "$base/healthz" >"$tmp/health.ms"
series "$base/metrics" "${gzip_header[@]}" >"$tmp/gzip.ms"
series "$base/metrics/thresholds" >"$tmp/thresholds.ms"
series "$base/metrics/thresholds" "${gzip_header[@]}" >"$tmp/thresholds-gzip.ms"
curl -fsS -o "$tmp/scrape" "$base/metrics"
curl -fsS "${gzip_header[@]}" -o "$tmp/scrape.gz" "$base/metrics"
curl -fsS -o "$tmp/thresholds" "$base/metrics/thresholds"
curl -fsS "${gzip_header[@]}" -o "$tmp/thresholds.gz" "$base/metrics/thresholds"
delay_every_board 200
sleep 1 # passes now crawl over the late BMCs
series "$base/metrics" >"$tmp/late.ms"
delay_every_board 0 # so the workers stop promptly

scrape_median="$(median <"$tmp/scrape.ms")"
late_median="$(median <"$tmp/late.ms")"
printf 'rack: 100 boards x 100 sensors; %s scrapes per series\n' "$scrapes"
printf '%-40s %10s bytes %8s samples\n' "/metrics" "$(wc -c <"$tmp/scrape")" "$(samples "$tmp/scrape")"
printf '%-40s %10s bytes\n' "/metrics, gzip" "$(wc -c <"$tmp/scrape.gz")"
printf '%-40s %10s bytes %8s samples\n' "/metrics/thresholds" "$(wc -c <"$tmp/thresholds")" \
    "$(samples "$tmp/thresholds")"
printf '%-40s %10s bytes\n' "/metrics/thresholds, gzip" "$(wc -c <"$tmp/thresholds.gz")"
# The daemon's own CPU time per scrape (its workers' passes included, a few per cent here): less
# moved by other load on the machine than the times curl sees.
awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$scrapes" \
    'BEGIN { printf "daemon CPU per scrape (kept-alive series): %.2f ms\n", t * 1000 / hz / n }'
row() { printf '%-40s median %8.2f ms   p90 %8.2f ms\n' "$1" "$(median <"$2")" "$(p90 <"$2")"; }
row "GET /metrics, kept-alive connection" "$tmp/scrape.ms"
row "GET /metrics, new connection each" "$tmp/fresh.ms"
row "GET /metrics, gzip, kept-alive" "$tmp/gzip.ms"
row "GET /metrics/thresholds, kept-alive" "$tmp/thresholds.ms"
row "GET /metrics/thresholds, gzip, kept-alive" "$tmp/thresholds-gzip.ms"
row "GET /healthz, kept-alive connection" "$tmp/health.ms"
row "GET /metrics, BMCs 200 ms late" "$tmp/late.ms"
awk -v a="$late_median" -v b="$scrape_median" 'BEGIN { printf "late BMCs / normal: %.2f\n", a / b }'
