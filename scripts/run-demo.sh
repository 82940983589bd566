#!/usr/bin/env bash
# The README's run command: installs what the build needs, builds the tool into
# build/ and runs it. isp opens its main window when a display is available and
# runs in the console otherwise; arguments are passed on (scripts/run-demo.sh
# --console 3 FULLAUTO). The exit status is isp's own (1: no firmware carried).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${ISP_BUILD_DIR:-build}"
echo "run-demo: building isp in $build/" >&2
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Quiet when all goes well; a failed build shows its end and stops the script
# with a status that isp itself never gives.
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$(nproc)" --target isp; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run-demo: the build failed" >&2
  exit 125
fi
status=0
"$build/bin/isp" "$@" || status=$?
exit "$status"
