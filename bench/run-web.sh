#!/usr/bin/env bash
# The rack page on a 100 x 100 simulated rack in headless Chromium: load time, keeping up with a
# 1 s monitor, and the reading history's memory per sensor.
# Usage: bench/run-web.sh [BUILD_DIR]   (env: BOARDS, SENSORS, LOADS, SECONDS, OPEN, SAMPLES)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
[ -x "$build/bin/talvor-platformd" ] || { echo "run-web: $build/bin/talvor-platformd not built"; exit 1; }
# Debian's interpreter: python3-selenium is a Debian package.
TALVOR_BIN_DIR="$build/bin" TALVOR_SOURCE_DIR="$here/.." /usr/bin/python3 "$here/web_page_bench.py"
