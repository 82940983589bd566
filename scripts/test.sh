#!/usr/bin/env bash
# The test command: a clean build into build/, every test through CTest, the
# installation into a temporary DESTDIR and the Debian package, then the
# non-window tests again in a build with AddressSanitizer and UBSan, then the fuzz
# targets for a short time (clang, libFuzzer). After each CTest run the whole test
# log is searched for the test settings' shared values (scripts/scan-secrets.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-type-literals.sh
jobs=$(nproc)

rm -rf build build-asan build-fuzz
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j "$jobs"
# No test output (the programs' own included) shows a shared value of the test settings.
python3 scripts/scan-secrets.py build/data/test-settings.toml build/Testing/Temporary

# The installed program runs from where it was put, and the package carries
# every file the installation puts there.
expected=(
  usr/bin/isp usr/bin/isp-pack
  usr/share/man/man1/isp.1.gz usr/share/man/man1/isp-pack.1.gz
  usr/share/applications/isp.desktop usr/share/icons/hicolor/scalable/apps/isp.svg
  usr/share/doc/isp/examples/isp.toml.example
)
[ -f data/udev/70-isp-hidraw.rules ] && expected+=(usr/lib/udev/rules.d/70-isp-hidraw.rules)
destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT
DESTDIR="$destdir" cmake --install build --prefix /usr --strip >/dev/null
for f in "${expected[@]}"; do
  [ -e "$destdir/$f" ] || { echo "install: $f is missing"; exit 1; }
done
"$destdir/usr/bin/isp" --version
"$destdir/usr/bin/isp" --help >/dev/null
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/isp_*.deb)
listing=$(dpkg-deb -c "$deb")
for f in "${expected[@]}"; do
  grep -q " \./$f\$" <<<"$listing" || { echo "package: $f is missing from $deb"; exit 1; }
done
echo "package: $deb ($(dpkg-deb -f "$deb" Depends))"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DISP_SANITIZE=ON -DISP_GUI=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# The interruption table (interrupted whole runs over pseudo-terminals, some
# minutes of protocol time-outs) runs in the build above; here its timing would
# be the sanitizers', not the program's.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE window -E '^Table/InterruptedRun'
python3 scripts/scan-secrets.py build-asan/data/test-settings.toml build-asan/Testing/Temporary

if [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DISP_FUZZ=ON -DISP_GUI=OFF -DISP_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  for f in build-fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="fuzz/seeds/${name#fuzz_}"
    [ -d "$seeds" ] || seeds=""
    if "$f" -max_total_time="${ISP_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
      echo "fuzz target $name: no failure in ${ISP_FUZZ_SECONDS:-20} s"
    else
      tail -40 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1
    fi
  done
fi
