#!/usr/bin/env bash
# The README's run command: installs what the build needs, builds the tool into
# build/ and runs a programming run against the device simulator.
#
# It makes a demo bundle (isp carrying sample firmware 1.07 for a type-1 control
# panel), starts isp-devsim playing that device on a pseudo-terminal with older
# firmware (1.05) in its flash, aliases COM3 to the terminal in a settings file
# made from the test settings, and runs the bundle on COM3: in its main
# window when a display is available (the run starts at once and asks before it
# writes; the window stays), in the console otherwise (FULLAUTO, no questions,
# the program ends after the run). The device keeps its flash in
# build/demo/device-flash.bin, so running the demo again finds "the same";
# delete build/demo to start over. Arguments replace the port and mode words
# (scripts/run-demo.sh --console 3 FULLAUTO). The exit status is isp's own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${ISP_BUILD_DIR:-build}"
bin="$build/bin"
demo="$build/demo"
echo "run-demo: building isp and its tools in $build/" >&2
mkdir -p "$demo"
log="$demo/build.log"
# Quiet when all goes well; a failed build shows its end and stops the script
# with a status that isp itself never gives.
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$(nproc)" --target isp isp-devsim isp-mkimage isp-pack; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run-demo: the build failed" >&2
  exit 125
fi

# The firmware the bundle carries, and the older build the device starts with.
"$bin/isp-mkimage" --size-class=0x8004 --type=1 --version=1.07 --seed=7 --out="$demo/firmware-1.07.bin" >/dev/null
[ -f "$demo/device-flash.bin" ] ||
  "$bin/isp-mkimage" --size-class=0x8004 --type=1 --version=1.05 --seed=3 --out="$demo/device-flash.bin" >/dev/null
"$bin/isp-pack" build --base "$bin/isp" --out "$demo/isp" "$demo/firmware-1.07.bin" >/dev/null

# The device, until this script ends; it writes its flash back when it ends.
devsim_pid=""
stop_device() {
  if [ -n "$devsim_pid" ]; then
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  fi
}
trap stop_device EXIT
"$bin/isp-devsim" --settings="$build/data/test-settings.toml" --device=classic --type=1 \
  --flash="$demo/device-flash.bin" --flash-out="$demo/device-flash.bin" \
  >"$demo/devsim.out" 2>"$demo/devsim.err" </dev/null &
devsim_pid=$!
pty=""
for _ in $(seq 50); do
  pty="$(head -n 1 "$demo/devsim.out" 2>/dev/null || true)"
  [ -n "$pty" ] && break
  kill -0 "$devsim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$pty" ]; then
  cat "$demo/devsim.err" >&2
  echo "run-demo: the device simulator did not start" >&2
  exit 125
fi

# The test settings with COM3 on the device's terminal; a file holding [peer]
# values must be private to its owner (the build keeps such a copy in data/).
(umask 077 && sed "s|^\[ports\]\$|[ports]\nCOM3 = \"$pty\"|" "$build/data/test-settings.toml" >"$demo/settings.toml")
chmod 600 "$demo/settings.toml"

if [ "$#" -eq 0 ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then set -- 3; else set -- 3 FULLAUTO; fi
fi
echo "run-demo: a type-1 control panel on $pty as COM3; running isp $*" >&2
status=0
"$demo/isp" --settings="$demo/settings.toml" "$@" || status=$?
exit "$status"
