#!/usr/bin/env bash
# Benchmark of the whole updater, never run by the tests.
#  1. A ZIP update on loopback, from the updater's start to the relaunch of the product, against the
#     same work done by curl, md5sum and unzip on the same file from the same server. For each size
#     (256 MiB and 1 GiB) and each kind of archive, ROUNDS rounds, the two sides
#     alternating which goes first; each round is printed, then the medians and their ratio.
#     Kinds: stored (one large entry that does not compress), deflated (one large entry of text) and
#     tree (the machine's own programs and libraries, many files in many folders, at zip's default
#     level: an application bundle; bench/make_tree.py).
#     The updater's phases come from the time stamps of the files it creates, writes, reads and
#     removes in its download folder (bench_phases watches it):
#       request   start to the creation of the download file (start-up, resources request, launch)
#       download  creation to the last write of the file
#       checks    last write to the confirm file (size and MD5 check of the downloader, next tick);
#                   of which readback: the downloader reading the file back for its MD5
#       install   confirm file to the end of unpacking, split into
#                   wait    confirm file to the install thread's first read (its idle poll)
#                   md5     the install thread's MD5 read of the installer
#                   unpack  the reads of the unpacking
#       relaunch  end of unpacking to the product's start
#  2. The updater's peak resident memory (GNU time), median over the rounds.
#  3. Its CPU use over IDLE_SECONDS of waiting with the window open and nothing changing.
# Other builds may load the machine: the load average is printed with the figures.
#
# Usage: bench/update.sh [BUILD_DIR]   (default build/)
# Settings: SIZES_MIB="256 1024"  KINDS="stored deflated tree"  ROUNDS=5  IDLE_SECONDS=10  PHASE_EVENTS=1
#           (PHASE_EVENTS=1 prints the raw file events of each of our runs)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$top/build}}
updater="$build/updater/updater"
server_bin="$build/tests/test_server"
watcher="$build/bench/bench_phases"
sizes=${SIZES_MIB:-256 1024}
kinds=${KINDS:-stored deflated tree}
rounds=${ROUNDS:-5}
idle_seconds=${IDLE_SECONDS:-10}
for f in "$updater" "$server_bin" "$watcher" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
for tool in curl md5sum unzip zip Xvfb bc python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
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
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
start_server() { # start_server OUT ARGS... -> base URL in $server_url
  local out=$1
  shift
  "$server_bin" "$@" >"$out" 2>/dev/null &
  pids+=($!)
  server_pid=$!
  wait_for_lines "$out" 1
  server_url="http://127.0.0.1:$(sed -n 1p "$out")"
}

: >"$work/xvfb"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/xvfb" >/dev/null 2>&1 &
pids+=($!)
wait_for_lines "$work/xvfb" 1
export DISPLAY=":$(head -n1 "$work/xvfb")"

sku=bench-product
mkdir -p "$work/files" "$work/shared"
start_server "$work/files.out" --folder "$work/files"
files_url=$server_url

cat >"$work/product" <<EOF
#!/bin/sh
date +%s.%N > '$work/relaunched-at'
EOF
chmod 755 "$work/product"

routes() { # routes FILE NAME: the resources answer for the file NAME of the files server
  local md5 size
  md5=$(md5sum "$work/files/$2" | cut -d' ' -f1)
  size=$(stat -c %s "$work/files/$2")
  cat >"$1" <<EOF
{ "/api/resources/soft/$sku/mac/latest?architecture=intel": { "json": { "resources": [ {
  "product_sku": "$sku", "version": "2.0.0", "permalink": "$files_url/$2",
  "resources_site_link": "$files_url/", "size": $size, "checksum": "$md5" } ] } } }
EOF
}

make_archive() { # make_archive MIB stored|deflated|tree NAME
  local stage="$work/stage/Bench Product" bytes=$(($1 * 1024 * 1024))
  mkdir -p "$stage"
  if [ "$2" = tree ]; then
    python3 "$top/bench/make_tree.py" "$stage/Contents" "$1"
    (cd "$work/stage" && zip -q -r -y "$work/files/$3" "Bench Product")
    rm -rf "$work/stage"
    return
  fi
  mkdir -p "$stage/Contents"
  if [ "$2" = stored ]; then
    head -c "$bytes" /dev/urandom >"$stage/Contents/payload.bin"
    (cd "$work/stage" && zip -q -0 -r "$work/files/$3" "Bench Product")
  else
    # base64 text deflates to about three quarters, like a mix of code and resources
    (set +o pipefail; head -c $((bytes / 4 * 3)) /dev/urandom | base64 -w 76 | head -c "$bytes" >"$stage/Contents/payload.txt")
    (cd "$work/stage" && zip -q -6 -r "$work/files/$3" "Bench Product")
  fi
  head -c 4096 /dev/urandom >"$stage/Contents/Info.bin"
  (cd "$work/stage" && zip -q -r "$work/files/$3" "Bench Product/Contents/Info.bin")
  rm -rf "$work/stage"
}

# Phases of one of our runs from the watcher's events: prints
# "request download checks wait md5 unpack install relaunch readback" in seconds.
phases() { # phases EVENTS START RELAUNCHED
  awk -v start="$2" -v relaunched="$3" '
    $2 == "create" && archive == "" && $3 !~ /\.confirm$/ && $3 !~ /\// { archive = $3; created = $1 }
    archive != "" && $3 == archive ".confirm" && $2 == "close-write" && confirmed == "" { confirmed = $1 }
    archive != "" && $3 == archive {
      if (confirmed == "") {
        if ($2 == "close-write") written = $1
        else if ($2 == "open" && written != "") read_start = $1
        else if ($2 == "close-read" && read_start != "") read_end = $1
      }
      else if ($2 == "open") { opens++; if (opens == 1) md5_start = $1; else if (opens == 2) unpack_start = $1 }
      else if ($2 == "close-read") { if (opens == 1) md5_end = $1; else if (opens >= 2) unpack_end = $1 }
    }
    END {
      if (unpack_end == "") { unpack_start = md5_end; unpack_end = md5_end }
      if (read_end == "") { read_start = written; read_end = written }
      printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", created - start, written - created, confirmed - written,
        md5_start - confirmed, md5_end - md5_start, unpack_end - unpack_start, unpack_end - confirmed,
        relaunched - unpack_end, read_end - read_start
    }' "$1"
}

run_ours() { # run_ours SERVER -> $ours_s, $ours_rss_kib, $ours_phases
  local dl="$work/download" events="$work/events" started
  rm -rf "$dl" "$work/relaunched-at"
  mkdir -p "$dl"
  "$watcher" "$dl" >"$events" &
  local watch_pid=$!
  wait_for_lines "$events" 1
  started=$(now)
  env UPDATER_DOWNLOAD_DIR="$dl" UPDATER_SHARED_FOLDER="$work/shared" UPDATER_XPC_SOCKET_DIR="$work" \
    /usr/bin/time -f '%M' -o "$work/rss" "$updater" --product-sku "$sku" --server "$1" -- "$work/product" \
    >/dev/null 2>&1 || true
  kill "$watch_pid"
  wait "$watch_pid" 2>/dev/null || true
  [ -f "$work/relaunched-at" ] || { echo "the updater did not relaunch the product" >&2; exit 1; }
  local relaunched
  relaunched=$(cat "$work/relaunched-at")
  ours_s=$(echo "$relaunched - $started" | bc -l)
  ours_rss_kib=$(tail -n1 "$work/rss")
  ours_phases=$(phases "$events" "$started" "$relaunched")
  if [ "${PHASE_EVENTS:-0}" = 1 ]; then sed 's/^/    event /' "$events"; fi
  rm -rf "$dl"
}

run_reference() { # run_reference NAME MD5 -> $ref_s, $ref_phases (curl md5sum unzip)
  local ref="$work/reference" t0 t1 t2 t3
  rm -rf "$ref"
  mkdir -p "$ref"
  t0=$(now)
  curl -s -f -o "$ref/$1" "$files_url/$1"
  t1=$(now)
  [ "$(md5sum "$ref/$1" | cut -d' ' -f1)" = "$2" ] || { echo "reference: bad MD5" >&2; exit 1; }
  t2=$(now)
  unzip -q -o "$ref/$1" -d "$ref"
  t3=$(now)
  ref_s=$(echo "$t3 - $t0" | bc -l)
  ref_phases=$(echo "$t1 - $t0; $t2 - $t1; $t3 - $t2" | bc -l | xargs printf '%.3f ')
  rm -rf "$ref"
}

echo "updater against curl + md5sum + unzip on loopback, $rounds rounds per case, alternated"
echo "machine: $(nproc) cores, load average at start: $(load)"
summary=()
for mib in $sizes; do
  for kind in $kinds; do
    name="bench-$mib-$kind.zip"
    echo
    echo "== $mib MiB payload, $kind ZIP: making the archive..."
    make_archive "$mib" "$kind" "$name"
    md5=$(md5sum "$work/files/$name" | cut -d' ' -f1)
    echo "   archive $(($(stat -c %s "$work/files/$name") / 1048576)) MiB, $(unzip -Z1 "$work/files/$name" | wc -l) entries, load average $(load)"
    routes "$work/routes.json" "$name"
    start_server "$work/res.out" --routes "$work/routes.json"
    resources=$server_url
    res_pid=$server_pid
    printf '   %-5s %8s %8s %6s | %7s %8s %6s %8s %6s %6s %6s %8s | %6s %6s %6s | %s\n' round ours ref ratio \
      request download checks readback wait md5 unpack relaunch curl md5sum unzip load
    all_ours=() all_ref=() all_rss=() all_phases=()
    for ((r = 1; r <= rounds; r++)); do
      if ((r % 2)); then
        run_ours "$resources"
        run_reference "$name" "$md5"
      else
        run_reference "$name" "$md5"
        run_ours "$resources"
      fi
      all_ours+=("$ours_s") all_ref+=("$ref_s") all_rss+=("$ours_rss_kib") all_phases+=("$ours_phases")
      read -r p_req p_dl p_chk p_wait p_md5 p_unz _ p_rel p_back <<<"$ours_phases"
      read -r q_curl q_md5 q_unz <<<"$ref_phases"
      printf '   %-5s %8.2f %8.2f %6.2f | %7s %8s %6s %8s %6s %6s %6s %8s | %6s %6s %6s | %s\n' "$r" "$ours_s" "$ref_s" \
        "$(echo "$ours_s / $ref_s" | bc -l)" "$p_req" "$p_dl" "$p_chk" "$p_back" "$p_wait" "$p_md5" "$p_unz" "$p_rel" \
        "$q_curl" "$q_md5" "$q_unz" "$(load)"
    done
    kill "$res_pid"
    m_ours=$(median "${all_ours[@]}")
    m_ref=$(median "${all_ref[@]}")
    ratio=$(echo "$m_ours / $m_ref" | bc -l)
    med_phases=""
    for col in 1 2 3 4 5 6 7 8 9; do
      vals=()
      for p in "${all_phases[@]}"; do vals+=("$(echo "$p" | cut -d' ' -f$col)"); done
      med_phases+="$(median "${vals[@]}") "
    done
    read -r p_req p_dl p_chk p_wait p_md5 p_unz p_inst p_rel p_back <<<"$med_phases"
    printf '   %-5s %8.2f %8.2f %6.2f | %7.3f %8.3f %6.3f %8.3f %6.3f %6.3f %6.3f %8.3f |\n' median "$m_ours" "$m_ref" \
      "$ratio" "$p_req" "$p_dl" "$p_chk" "$p_back" "$p_wait" "$p_md5" "$p_unz" "$p_rel"
    rss=$(median "${all_rss[@]}")
    summary+=("$(printf '  %5s MiB %-9s ours %7.2f s  reference %7.2f s  ratio %5.2f  peak RSS %6.1f MiB  phases: request %.3f download %.3f checks %.3f (readback %.3f) install %.3f (wait %.3f md5 %.3f unpack %.3f) relaunch %.3f' \
      "$mib" "$kind" "$m_ours" "$m_ref" "$ratio" "$(echo "$rss / 1024" | bc -l)" "$p_req" "$p_dl" "$p_chk" "$p_back" "$p_inst" \
      "$p_wait" "$p_md5" "$p_unz" "$p_rel")")
    rm -f "$work/files/$name"
  done
done

echo
echo "idle: CPU over $idle_seconds s with the window open and nothing changing..."
# A damaged archive leaves the window at "Install failed." with its timer running.
head -c 100000 /dev/urandom >"$work/files/broken.zip"
routes "$work/routes-idle.json" broken.zip
start_server "$work/idle.out" --routes "$work/routes-idle.json"
mkdir -p "$work/download-idle"
env UPDATER_DOWNLOAD_DIR="$work/download-idle" UPDATER_SHARED_FOLDER="$work/shared" UPDATER_XPC_SOCKET_DIR="$work" \
  "$updater" --product-sku "$sku" --server "$server_url" -- "$work/product" >/dev/null 2>&1 &
idle_pid=$!
pids+=($idle_pid)
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$idle_pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$idle_seconds"
t1=$(ticks)
kill "$idle_pid"
idle_cpu=$(echo "($t1 - $t0) / $hz / $idle_seconds * 100" | bc -l)

echo
echo "Results (medians of $rounds rounds; ratio = updater / reference, start to relaunch; seconds)"
printf '%s\n' "${summary[@]}"
printf '  CPU while waiting, window open: %.2f %% of one core (%s s)\n' "$idle_cpu" "$idle_seconds"
echo "  load average at the end: $(load)"
