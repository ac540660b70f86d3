#!/usr/bin/env bash
# Benchmark of the whole updater, never run by the tests:
#  1. a 256 MiB ZIP update on loopback, from the updater's start to the relaunch of the product,
#     against the same work done with curl, md5sum and unzip in the same run (the ratio is printed);
#  2. the program's peak resident memory over that run (GNU time);
#  3. its CPU use over 10 s of waiting with the window open (the 50 ms timer running).
# Usage: bench/update.sh [BUILD_DIR]   (default build/; SIZE_MIB overrides the 256 MiB)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$top/build}}
updater="$build/updater/updater"
server_bin="$build/tests/test_server"
size_mib=${SIZE_MIB:-256}
for f in "$updater" "$server_bin" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-bench.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_lines() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
now() { date +%s.%N; }

: >"$work/xvfb"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/xvfb" >/dev/null 2>&1 &
pids+=($!)
wait_for_lines "$work/xvfb" 1
export DISPLAY=":$(head -n1 "$work/xvfb")"

sku=bench-product
echo "making a ${size_mib} MiB ZIP installer..."
mkdir -p "$work/stage/Bench Product" "$work/files"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/stage/Bench Product/payload.bin"
(cd "$work/stage" && zip -q -0 -r "$work/files/bench.zip" "Bench Product")
rm -rf "$work/stage"
zip_file="$work/files/bench.zip"
md5=$(md5sum "$zip_file" | cut -d' ' -f1)
size=$(stat -c %s "$zip_file")

"$server_bin" --folder "$work/files" >"$work/files.out" 2>/dev/null &
pids+=($!)
wait_for_lines "$work/files.out" 1
files_url="http://127.0.0.1:$(sed -n 1p "$work/files.out")"

routes() { # routes FILE MD5
  cat >"$1" <<EOF
{ "/api/resources/soft/$sku/mac/latest?architecture=intel": { "json": { "resources": [ {
  "product_sku": "$sku", "version": "2.0.0", "permalink": "$files_url/$3",
  "resources_site_link": "$files_url/", "size": $size, "checksum": "$2" } ] } } }
EOF
}
routes "$work/routes.json" "$md5" bench.zip
"$server_bin" --routes "$work/routes.json" >"$work/res.out" 2>/dev/null &
pids+=($!)
wait_for_lines "$work/res.out" 1
resources="http://127.0.0.1:$(sed -n 1p "$work/res.out")"

cat >"$work/product" <<EOF
#!/bin/sh
date +%s.%N > '$work/relaunched-at'
EOF
chmod 755 "$work/product"

run_updater() { # run_updater SERVER DOWNLOAD_DIR -> runs under GNU time, max RSS in $work/rss
  mkdir -p "$2" "$work/shared"
  env UPDATER_DOWNLOAD_DIR="$2" UPDATER_SHARED_FOLDER="$work/shared" UPDATER_XPC_SOCKET_DIR="$work" \
    /usr/bin/time -f '%M' -o "$work/rss" "$updater" --product-sku "$sku" --server "$1" -- "$work/product" \
    >/dev/null 2>&1
}

echo "updater: download, check and install of $((size / 1048576)) MiB..."
rm -f "$work/relaunched-at"
start=$(now)
run_updater "$resources" "$work/download"
relaunched=$(cat "$work/relaunched-at")
updater_s=$(echo "$relaunched - $start" | bc -l)
rss_kib=$(tail -n1 "$work/rss")

echo "reference: curl + md5sum + unzip of the same file..."
mkdir -p "$work/reference"
start=$(now)
curl -s -o "$work/reference/bench.zip" "$files_url/bench.zip"
[ "$(stat -c %s "$work/reference/bench.zip")" = "$size" ]
[ "$(md5sum "$work/reference/bench.zip" | cut -d' ' -f1)" = "$md5" ]
unzip -q -o "$work/reference/bench.zip" -d "$work/reference"
reference_s=$(echo "$(now) - $start" | bc -l)
rm -rf "$work/reference" "$work/download"

echo "idle: CPU over 10 s with the window open..."
# A damaged archive leaves the window at "Install failed." with its timer running.
head -c 100000 /dev/urandom >"$work/files/broken.zip"
broken_md5=$(md5sum "$work/files/broken.zip" | cut -d' ' -f1)
size=$(stat -c %s "$work/files/broken.zip")
routes "$work/routes-idle.json" "$broken_md5" broken.zip
"$server_bin" --routes "$work/routes-idle.json" >"$work/idle.out" 2>/dev/null &
pids+=($!)
wait_for_lines "$work/idle.out" 1
mkdir -p "$work/download-idle"
env UPDATER_DOWNLOAD_DIR="$work/download-idle" UPDATER_SHARED_FOLDER="$work/shared" UPDATER_XPC_SOCKET_DIR="$work" \
  "$updater" --product-sku "$sku" --server "http://127.0.0.1:$(sed -n 1p "$work/idle.out")" -- "$work/product" \
  >/dev/null 2>&1 &
idle_pid=$!
pids+=($idle_pid)
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$idle_pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep 10
t1=$(ticks)
kill "$idle_pid"
idle_cpu=$(echo "($t1 - $t0) / $hz / 10 * 100" | bc -l)

printf '\nResults (%d MiB ZIP on loopback)\n' "$size_mib"
printf '  updater, start to relaunch:      %8.2f s\n' "$updater_s"
printf '  curl + md5sum + unzip:           %8.2f s\n' "$reference_s"
printf '  ratio updater / reference:       %8.2f\n' "$(echo "$updater_s / $reference_s" | bc -l)"
printf '  updater peak resident memory:    %8.1f MiB\n' "$(echo "$rss_kib / 1024" | bc -l)"
printf '  CPU while waiting, window open:  %8.2f %% of one core (10 s)\n' "$idle_cpu"
