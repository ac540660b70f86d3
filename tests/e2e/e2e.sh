#!/usr/bin/env bash
# End-to-end cases of the real updater program: its own Xvfb, the loopback test servers (resources
# and installer files), the install-helper double, and a relaunch target that records its arguments.
set -uo pipefail

# Every case, in the order the build registers them: its name, the command that runs it, and what it
# shows (for --help). --list prints the names, one a line; the build makes one test of each.
cases=(
  zip_http "zip_update 0 staging" "ZIP update over HTTP with an affinity: installed, product relaunched with its
arguments, download folder cleaned, the affinity sent as a request header"
  zip_https "zip_update 1 ''" "the same over HTTPS (resources and installer), without an affinity"
  unreachable case_unreachable "no resources server: status 1, nothing printed, no relaunch, no window mapped
while it ran"
  wrong_md5 case_wrong_md5 "the installer's MD5 differs: \"Update failed.\" (bar back at 0) stays on the screen
for about two seconds, then relaunch with --disable-auto-update"
  no_relaunch_command case_no_relaunch_command "a failed update without \"--\": nothing executed, status 0"
  resume case_resume "the installer's transfer breaks once: it resumes with a range request, the bar goes on
from the bytes kept, and it completes"
  interrupted_six_times case_interrupted_six_times "every answer for the installer breaks: five resumed retries, then
\"Update failed.\" on the sixth break and relaunch with --disable-auto-update"
  installer_missing case_installer_missing "the installer's address answers 404: \"Update failed.\", no retry, no
install, relaunch with --disable-auto-update"
  damaged_zip case_damaged_zip "the archive cannot be unpacked: \"Install failed.\" with its two buttons; \"Quit\"
(pressed with xdotool) ends with status 0 and no relaunch"
  usage_errors case_usage_errors "every usage error of the command line, without a display: usage text, status 1"
  no_display case_no_display "a valid command line with no X server to show the window on: status 1, one line on
the error output, no relaunch"
  relaunch_args case_relaunch_args "relaunch arguments with a blank, a double quote and an empty one arrive byte for
byte"
  install_error case_install_error "the helper refuses the package and the interactive run fails: \"Install failed.\"
with its two buttons; \"Launch Installer\" fails again, \"Quit\" ends, no relaunch"
  # Closing the window while the update runs, and a line break in the affinity.
  close_download case_close_download "the title bar's close during the download: the window goes within 0.5 s, the
process ends with status 0 and no relaunch"
  close_install case_close_install "the title bar's close during a silent install that takes long: the window goes
within 0.5 s, the process waits for the install job, then ends with status 0 and no relaunch"
  affinity_line_break case_affinity_line_break "an affinity holding CR LF: usage text, status 1, no request reaches
the server"
)

# ---- the download folder and the installer's name ----------------------------------------------
cases+=(
  refused_download_dir case_refused_download_dir "the download folder is a link to a folder holding Setup.zip and
Setup.zip.confirm, then another user's folder holding them: status 1 each time, no relaunch, nothing
fetched, the folder left exactly as found"
  open_download_dir case_open_download_dir "the download folder is ours but its group may write to it: it is made
private (0700) and the update is installed"
  signed_permalink case_signed_permalink "the installer's address carries a signed query (?token=...&expires=...):
downloaded under that name, checked, unpacked as a ZIP, product relaunched"
)

# What a folder holds, entry by entry with mode, owner and content digest (the folder itself too).
folder_state() {
  stat -c '%A %u %N' "$1"
  find -L "$1" -mindepth 1 -exec stat -c '%n %A %u %s %Y' {} \; -exec sh -c 'test -f "$1" && md5sum <"$1"' _ {} \; |
    sort
}

# serve_zip NAME KB [QUERY]: the archive on a files server (requests logged in files.log), the
# resources answer naming it (with the query, when given, in its address) and the helper double.
serve_zip() {
  make_zip "$1" "$2"
  start_server files --folder "$work/files" --request-log "$work/files.log"
  write_routes "http://127.0.0.1:$files_port/$1${3:+?$3}" "$(md5_of "$work/files/$1")" "$(size_of "$work/files/$1")"
  start_server resources --routes "$work/routes.json"
  start_helper
}

# One run of the updater with the download folder as planted, and what must hold after it.
refused_run() { # WHAT
  local what=$1 before after
  before=$(folder_state "$work/download")
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" r
  wait_updater 60
  after=$(folder_state "$work/download")
  check "$what: status 1" test "$updater_status" = 1
  assert_not_relaunched
  check "$what: the installer was not fetched" test ! -s "$work/files.log"
  if [ "$before" = "$after" ]; then
    log "ok: $what: the folder is left exactly as found"
  else
    fail "$what: the folder changed: before [$before] after [$after]"
  fi
}

case_refused_download_dir() {
  start_xvfb
  make_product
  serve_zip Setup.zip 64
  # A confirm file that does not vouch for the installer: a status computation would remove it.
  mkdir -p "$work/behind"
  echo installer >"$work/behind/Setup.zip"
  echo '{}' >"$work/behind/Setup.zip.confirm"
  ln -s "$work/behind" "$work/download"
  refused_run "link"
  check "link: Setup.zip.confirm is still behind the link" test -f "$work/behind/Setup.zip.confirm"

  rm "$work/download"
  mv "$work/behind" "$work/download"
  echo '{}' >"$work/download/Setup.zip.confirm"
  if chown 65534 "$work/download" 2>/dev/null; then
    refused_run "another user's folder"
    check "another user's folder: Setup.zip.confirm is still there" test -f "$work/download/Setup.zip.confirm"
  else
    fail "another user's folder cannot be made here (chown needs root), so the case cannot decide"
  fi
}

case_open_download_dir() {
  start_xvfb
  make_product
  serve_zip sample.zip 64
  mkdir -p "$work/shared" "$work/download"
  chmod 0775 "$work/download"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" o
  wait_updater 60
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with o
  check "the download folder was made private" test "$(stat -c %a "$work/download")" = 700
  check "the archive was unpacked" test -f "$work/download/Sample Product/VERSION"
}

case_signed_permalink() {
  start_xvfb
  make_product
  local query="token=abc&expires=1700000000"
  serve_zip Setup.zip 128 "$query"
  mkdir -p "$work/shared"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" s
  wait_updater 60
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with s
  check "the signed query reached the files server" grep -q "token=abc&expires=1700000000" "$work/files.log"
  check "the archive was unpacked" test -f "$work/download/Sample Product/VERSION"
  check "the installer and its confirm file were removed" \
    test ! -e "$work/download/Setup.zip?$query" -a ! -e "$work/download/Setup.zip?$query.confirm"
}

# ---- certificates of another name, a planted folder of another user, long signed links ----------
cases+=(
  other_name_certificate case_other_name_certificate "HTTPS servers whose certificates (from a trusted
authority) name other.example: the resources server at https://127.0.0.1 and at https://localhost
gives status 1, no request, no relaunch; an installer server so named is never asked and the update
fails (relaunch with --disable-auto-update)"
  foreign_in_open_dir case_foreign_in_open_dir "the download folder is ours but open to all (0777) and holds
\"Sample Product/\" (0777) and a file of another user (65534): status 1, no relaunch, nothing fetched,
the folder left exactly as found, its mode included"
  long_signed_permalink case_long_signed_permalink "the installer's address is a standard presigned link (its
last segment with the query is 276 bytes): downloaded under a bounded name, checked, unpacked, product
relaunched, the installer and its confirm file removed"
)

case_other_name_certificate() {
  start_xvfb
  make_product
  make_zip sample.zip 64
  mkdir -p "$work/shared"
  # One authority for every server; trusted by the updater.
  start_server wrong --tls --tls-name other.example --ca-dir "$work/ca" --request-log "$work/wrong.log" \
    --folder "$work/files"
  ssl_cert_file="$work/ca/ca.pem"
  write_routes "https://127.0.0.1:$wrong_port/sample.zip" "$(md5_of "$work/files/sample.zip")" \
    "$(size_of "$work/files/sample.zip")"
  local host
  for host in 127.0.0.1 localhost; do
    run_updater --product-sku "$sku" --server "https://$host:$wrong_port" -- "$relaunch_target" c
    wait_updater 60
    check "resources at $host with another name's certificate: status 1" test "$updater_status" = 1
    assert_not_relaunched
    check "resources at $host: no request reached the server" test ! -s "$work/wrong.log"
  done

  # The resources server is the right one; the installer's is not.
  start_server resources --tls --ca-dir "$work/ca" --routes "$work/routes.json" --request-log "$work/resources.log"
  start_helper
  run_updater --product-sku "$sku" --server "https://127.0.0.1:$resources_port" -- "$relaunch_target" c
  wait_updater 90
  check "installer with another name's certificate: status 0 (the relaunched product's)" test "$updater_status" = 0
  check "the resources server was asked" test -s "$work/resources.log"
  assert_relaunched_with c --disable-auto-update
  check "no request reached the installer's server" test ! -s "$work/wrong.log"
  check "nothing was unpacked" test ! -e "$work/download/Sample Product"
}

case_foreign_in_open_dir() {
  start_xvfb
  make_product
  serve_zip Setup.zip 64
  mkdir -p "$work/shared" "$work/download/Sample Product"
  echo "Sample Product 1.0.0" >"$work/download/Sample Product/VERSION"
  echo theirs >"$work/download/notes.txt"
  chmod 0777 "$work/download" "$work/download/Sample Product"
  if chown 65534 "$work/download/Sample Product/VERSION" "$work/download/Sample Product" \
    "$work/download/notes.txt" 2>/dev/null; then
    refused_run "another user's folder and file in an open folder of ours"
    check "the download folder is still open as it was" test "$(stat -c %a "$work/download")" = 777
  else
    fail "another user's folder and file cannot be made here (chown needs root), so the case cannot decide"
  fi
}

case_long_signed_permalink() {
  start_xvfb
  make_product
  local signature query
  signature=$(printf 'e%.0s' {1..64})
  query="X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
  query+="aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
  query+="&X-Amz-Signature=$signature"
  check "the last segment with its query is 276 bytes" test "${#query}" = $((276 - 10))
  serve_zip Setup.zip 128 "$query"
  mkdir -p "$work/shared"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" l
  wait_updater 60
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with l
  check "the signed query reached the files server as it is" grep -qF "X-Amz-Signature=$signature" "$work/files.log"
  check "the archive was unpacked" test -f "$work/download/Sample Product/VERSION"
  check "the installer and its confirm file were removed" \
    bash -c "! ls '$work/download' | grep -q '^Setup'"
}

usage() {
  cat <<'EOF'
Usage: e2e.sh --updater PATH --test-server PATH --helper-double PATH [--render-panel PATH]
              [--watch-panel PATH] [--output DIR] [--affinity-header NAME] [--keep] CASE
       e2e.sh --list
Runs one end-to-end case of the updater and exits 0 when it passed. A run in which a check could
not decide (it says why) is repeated, up to three runs; a case that no run decides fails. --list
prints the cases' names.

Cases:
EOF
  local i name description
  for ((i = 0; i < ${#cases[@]}; i += 3)); do
    name=${cases[i]} description=${cases[i + 2]}
    [ ${#name} -gt 15 ] && name="$name "
    printf '  %-15s %s\n' "$name" "${description//$'\n'/$'\n'                  }"
  done
  cat <<'EOF'

Screenshots (ImageMagick import) go to DIR (default: ./screenshots), named after the case; each
run that could not decide adds a line to DIR/undecided.log.
--render-panel names the program that draws the panel as the window should show it, and
--watch-panel the one that records the screen's draws and what the window's panel shows; the cases
that compare the screen with a drawn panel fail without them.
--keep leaves the case's temporary folder in place and prints its path.
EOF
}

args=("$@")
updater="" server_bin="" helper_bin="" render_bin="" watch_bin="" output="$PWD/screenshots" affinity_header="Rel-Affinity" keep=0 case_name=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --list) for ((i = 0; i < ${#cases[@]}; i += 3)); do echo "${cases[i]}"; done; exit 0 ;;
    --updater) updater=$2; shift 2 ;;
    --test-server) server_bin=$2; shift 2 ;;
    --helper-double) helper_bin=$2; shift 2 ;;
    --render-panel) render_bin=$2; shift 2 ;;
    --watch-panel) watch_bin=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --affinity-header) affinity_header=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) case_name=$1; shift ;;
  esac
done
if [ -z "$updater" ] || [ -z "$server_bin" ] || [ -z "$helper_bin" ] || [ -z "$case_name" ]; then
  usage >&2
  exit 2
fi

# A run whose checks could not all decide says why and ends with status 77: the case is then run
# again from the start, and fails when no run of three decides. Each such run is noted in
# DIR/undecided.log as well, for the summary of the stage that ran it.
runs=3
if [ -z "${E2E_RUN:-}" ]; then
  for ((run = 1; run <= runs; run++)); do
    E2E_RUN=$run bash "${BASH_SOURCE[0]}" "${args[@]}"
    status=$?
    [ "$status" = 77 ] || exit "$status"
  done
  echo "[$case_name] FAIL: none of $runs runs could decide (each says why above: UNDECIDED)"
  exit 1
fi

sku="velmora-sample"
work=$(mktemp -d "${TMPDIR:-/tmp}/updater-e2e-$case_name.XXXXXX")
mkdir -p "$output"
pids=()
failures=0
undecided=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  if [ "$keep" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

log() { echo "[$case_name] $*"; }
fail() { log "FAIL: $*"; failures=$((failures + 1)); }
# A check that cannot decide says so and why; the run then ends with status 77, never as passed.
cannot_decide() {
  log "UNDECIDED: $*"
  undecided=$((undecided + 1))
  echo "$case_name (run $E2E_RUN of $runs): $*" >>"$output/undecided.log"
}
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then log "ok: $what"; else fail "$what"; fi
}

# Waits until the file has at least N lines (default 1); false after the time-out in seconds.
wait_for_lines() {
  local file=$1 n=${2:-1} timeout=${3:-20} i
  for ((i = 0; i < timeout * 10; i++)); do
    if [ -f "$file" ] && [ "$(wc -l <"$file")" -ge "$n" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_xvfb() {
  local fifo="$work/xvfb.display"
  : >"$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  wait_for_lines "$fifo" 1 20 || { log "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$fifo")"
}

# start_server NAME ARGS... : runs test_server, sets <NAME>_port (and <NAME>_ca with --tls).
start_server() {
  local name=$1; shift
  local out="$work/$name.out"
  "$server_bin" "$@" >"$out" 2>"$work/$name.err" &
  pids+=($!)
  local want=1
  case " $* " in *" --tls "*) want=2 ;; esac
  wait_for_lines "$out" "$want" 30 || { log "test server $name did not start"; cat "$work/$name.err"; exit 1; }
  printf -v "${name}_port" '%s' "$(sed -n 1p "$out")"
  if [ "$want" = 2 ]; then
    printf -v "${name}_ca" '%s' "$(sed -n 2p "$out" | sed 's/^ca //')"
  fi
}

start_helper() {
  mkdir -p "$work/xpc"
  "$helper_bin" --xpc com.Velmora.InstallHelper --xpc-dir "$work/xpc" --reply GETVERSION=1.0.0 \
    --reply CREAKXD=ok --reply INSTALL=ok "$@" --log "$work/helper.log" >"$work/helper.out" 2>"$work/helper.err" &
  pids+=($!)
  wait_for_lines "$work/helper.out" 1 20 || { log "helper double did not start"; cat "$work/helper.err"; exit 1; }
}

# The installed product that the updater relaunches: it records each argument followed by a NUL.
make_product() {
  mkdir -p "$work/My Product"
  relaunch_target="$work/My Product/run product"
  relaunch_record="$work/relaunched.bin"
  cat >"$relaunch_target" <<EOF
#!/bin/sh
for a in "\$@"; do printf '%s\\000' "\$a"; done > '$relaunch_record'
EOF
  chmod 755 "$relaunch_target"
}

# make_zip NAME SIZE_KB: an installer archive holding a sample product file and SIZE_KB of filler.
make_zip() {
  local name=$1 kb=$2
  local stage="$work/stage"
  mkdir -p "$stage/Sample Product" "$work/files"
  echo "Sample Product 2.0.0" >"$stage/Sample Product/VERSION"
  head -c $((kb * 1024)) /dev/urandom >"$stage/Sample Product/payload.bin"
  (cd "$stage" && zip -q -0 -r "$work/files/$name" "Sample Product")
  rm -rf "$stage"
}

md5_of() { md5sum "$1" | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }

# write_routes URL MD5 SIZE: the resources answer for the sample product.
write_routes() {
  local url=$1 md5=$2 size=$3
  cat >"$work/routes.json" <<EOF
{
  "/api/resources/soft/$sku/mac/latest?architecture=intel": {
    "json": {
      "resources": [
        {
          "product_sku": "$sku",
          "name": "Sample Product",
          "permalink": "$url",
          "version": "2.0.0",
          "resources_site_link": "http://127.0.0.1/sample",
          "size": $size,
          "checksum": "$md5"
        }
      ]
    }
  }
}
EOF
}

# run_updater ARGS... : starts the updater in the background with its paths in the case's folder.
run_updater() {
  mkdir -p "$work/download"
  env UPDATER_DOWNLOAD_DIR="$work/download" \
    UPDATER_XPC_SOCKET_DIR="$work/xpc" \
    UPDATER_SHARED_FOLDER="$work/shared" \
    UPDATER_MOUNT_BASE="$work/volumes" \
    UPDATER_OPEN="$work/open-standin" \
    UPDATER_HDIUTIL="$work/hdiutil-standin" \
    UPDATER_HELPER_INSTALL_COMMAND=true \
    ${ssl_cert_file:+SSL_CERT_FILE="$ssl_cert_file"} \
    "$updater" "$@" >"$work/updater.out" 2>"$work/updater.err" &
  updater_pid=$!
  pids+=($updater_pid)
}

# Waits for the updater to end (time-out in seconds) and sets updater_status.
wait_updater() {
  local timeout=${1:-60} i
  for ((i = 0; i < timeout * 10; i++)); do
    if ! kill -0 "$updater_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if kill -0 "$updater_pid" 2>/dev/null; then
    fail "the updater did not end within ${timeout}s"
    kill "$updater_pid"
  fi
  wait "$updater_pid"
  updater_status=$?
  log "updater ended with status $updater_status; stdout: '$(cat "$work/updater.out")'"
}

# The updater's window id once it is mapped (empty after the time-out).
find_window() {
  local i id
  for ((i = 0; i < ${1:-20} * 10; i++)); do
    # Only a mapped one: JUCE makes a new native window when the title bar or the always-on-top
    # level changes (the program's start does the latter just after the first window is shown), so
    # a window found this early may be gone by the next look: find it again after the panel changed.
    id=$(xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null | head -n1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

# RGB hex of a pixel of the window (x, y relative to the window). Read from the root window:
# import of a single window grabs the server and waits for events that never come here.
pixel() {
  local X Y WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null | grep -E '^(X|Y)=')"
  [ -n "${X:-}" ] || return 1
  import -window root -crop "1x1+$((X + $2))+$((Y + $3))" +repage -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -n1
}

# wait_shown_pixel X Y is|not COLOUR TIMEOUT: the pixel of the window shown now (found again on
# every try, as JUCE may replace its native window) has, or has not, the colour; false after
# TIMEOUT seconds and three tries at least. The bound is one of time: a try takes seconds on a
# busy machine, so that a bound in tries would make a wait for a state that has passed long.
wait_shown_pixel() {
  local tries p id end=$((SECONDS + $5))
  for ((tries = 1; ; tries++)); do
    id=$(xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null | head -n1)
    p=""
    [ -n "$id" ] && p=$(pixel "$id" "$1" "$2")
    if [ -n "$p" ]; then
      if [ "$3" = is ] && [ "$p" = "$4" ]; then return 0; fi
      if [ "$3" = not ] && [ "$p" != "$4" ]; then return 0; fi
    fi
    [ "$SECONDS" -ge "$end" ] && [ "$tries" -ge 3 ] && return 1
    sleep 0.2
  done
}

screenshot() {
  local file="$output/$case_name-$1.png"
  if import -window root "$file" 2>/dev/null; then log "screenshot $file"; else fail "screenshot $1"; fi
}

# Top-level windows mapped on the case's display, as xev records them from watch_maps on: unlike a
# search for the window, this misses none, however briefly it was shown.
watch_maps() {
  stdbuf -oL xev -root -event substructure -event property >"$work/xev.log" 2>&1 &
  pids+=($!)
  x_marker ready || { log "xev did not start"; exit 1; }
}

# root_mark NAME FILE PATTERN: sets the root window's property NAME until a watcher's record FILE
# holds PATTERN, its note of it: whatever the X server did before has then reached the record too.
root_mark() {
  local i
  for ((i = 0; i < 300; i++)); do
    xprop -root -f "$1" 8s -set "$1" "$i" 2>/dev/null
    grep -q "$3" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits until xev reports the root window's property _E2E_<NAME>.
x_marker() { root_mark "_E2E_${1^^}" "$work/xev.log" "(_E2E_${1^^})"; }

# How many top-level windows were mapped up to now (-1 when xev cannot be synchronised).
x_markers=0
maps_seen() {
  x_markers=$((x_markers + 1))
  x_marker "sync$x_markers" || { echo -1; return; }
  grep -c '^MapNotify event' "$work/xev.log"
}

# ---- what the panel shows ----
# The panel is judged from a watcher's record, never by looking at the screen from here: a look
# from a script (a new xdotool and import each time) takes seconds on a busy machine and can miss
# a panel that the program shows for two seconds. The watcher (watch_panel) is started before the
# panel is due; it records every draw and every window's going as the X server reports them, with
# the server's times, and grabs the panel after each draw to compare it with the references, so
# the script may read its record as late as it likes.
# A case that checks a panel: render_reference NAME ... for each panel it expects (and any it must
# be told apart from), watch_panels NAME... before the updater can show them, then wait_panel NAME
# (or expect_update_failed_shown). run_to_update_failed does all of it for a failed update.

# render_reference NAME MESSAGE PROGRESS [--buttons]: the panel as the window must show it, drawn
# by the program's own panel and look-and-feel, in $work/ref-NAME.png (and .ppm for the watcher).
render_reference() {
  local name=$1 message=$2 progress=$3
  shift 3
  if [ -z "$render_bin" ]; then
    fail "no --render-panel: the expected panel \"$message\" cannot be drawn"
    return 1
  fi
  if ! "$render_bin" --message "$message" --progress "$progress" "$@" --out "$work/ref-$name.png" \
    --ppm "$work/ref-$name.ppm" 2>>"$work/render.err"; then
    fail "the expected panel \"$message\" could not be drawn"
    return 1
  fi
}

# Pixels a grab may differ from its reference and still show it (the text's edges).
panel_limit=300

# watch_panels NAME...: starts a watcher of the updater's panel that compares every grab with the
# references NAME... (drawn before); wait_panel reads its record.
declare -A panel_logs=() panel_frames=()
watch_panels() {
  local log="$work/panels-$1.log" frames="$work/frames-$1" name refs=()
  if [ -z "$watch_bin" ]; then
    fail "no --watch-panel: the panels $* cannot be watched"
    return 1
  fi
  for name in "$@"; do
    [ -f "$work/ref-$name.ppm" ] || return 1
    refs+=(--reference "$name=$work/ref-$name.ppm")
  done
  mkdir -p "$frames"
  "$watch_bin" --name 'Auto Update' --at "$panel_x,$panel_y" --size "${panel_w}x$panel_h" --limit "$panel_limit" \
    "${refs[@]}" --frames "$frames" --log "$log" 2>>"$work/watch.err" &
  pids+=($!)
  if ! wait_for_lines "$log" 1 30 || [ "$(head -n1 "$log")" != ready ]; then
    fail "the panel watcher did not start ($(cat "$work/watch.err" 2>/dev/null))"
    return 1
  fi
  for name in "$@"; do panel_logs[$name]=$log panel_frames[$name]=$frames; done
}

# Waits until the panel watcher of LOG holds everything the X server did until now.
panel_syncs=0
sync_panel_log() { # LOG
  panel_syncs=$((panel_syncs + 1))
  root_mark "_E2E_PANEL_SYNC_$panel_syncs" "$1" " _E2E_PANEL_SYNC_$panel_syncs\$"
}

# panel_found LOG NAME: "found VALUES..." for the first grab that showed the panel NAME (VALUES: its
# differences from every reference, NAME=N each), else "missing LEAST" (the fewest pixels any grab
# was off NAME, or "none").
panel_found() {
  awk -v name="$2" -v limit="$panel_limit" '
    function value(   i, kv) {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] + 0 }
      return -1
    }
    BEGIN { least = "none" }
    $1 == "frame" && !found {
      v = value()
      if (v >= 0 && v <= limit) { found = 1; line = "found"; for (i = 3; i <= NF; i++) line = line " " $i; print line }
      else if (v >= 0 && (least == "none" || v < least)) least = v
    }
    END { if (!found) print "missing", least }' "$1"
}

# wait_panel NAME TIMEOUT: waits until the watcher's record shows the panel NAME, keeping the grab as
# $work/panel-NAME.png; sets panel_values (the grab's differences from every reference). False
# when it was not shown (last_difference says how near a grab came).
wait_panel() {
  local log=${panel_logs[$1]:-} state rest end complete=0
  last_difference="no grab of the panel"
  if [ -z "$log" ]; then
    fail "the panel \"$1\" is not watched"
    return 1
  fi
  end=$(awk -v n="$EPOCHREALTIME" -v t="$2" 'BEGIN { printf "%.6f", n + t }')
  for (( ; ; )); do
    read -r state rest <<<"$(panel_found "$log" "$1")"
    if [ "$state" = found ]; then
      panel_values=$rest
      convert "${panel_frames[$1]}/$1.ppm" "$work/panel-$1.png" 2>/dev/null
      log "the screen showed the panel \"$1\" ($panel_values)"
      return 0
    fi
    [ "$rest" = none ] || last_difference="the nearest grab was $rest pixels off"
    if [ "$complete" = 1 ]; then
      last_difference="$last_difference; the updater had ended"
      return 1
    fi
    # A panel missed is not coming back once the updater has ended: the record is read once more
    # when it holds everything the X server did until then.
    if ! kill -0 "$updater_pid" 2>/dev/null; then
      sync_panel_log "$log" || { last_difference="$last_difference; the record could not be completed"; return 1; }
      complete=1
      continue
    fi
    if [ "$(awk -v e="$end" -v n="$EPOCHREALTIME" 'BEGIN { print (n >= e) }')" = 1 ]; then
      last_difference="$last_difference; not within ${2}s"
      return 1
    fi
    sleep 0.1
  done
}

# check_tells_apart NAME OTHER: the grab that matched NAME is far from the reference OTHER, so
# the comparison can tell the two apart (OTHER watched with NAME).
check_tells_apart() {
  local n
  n=$(tr ' ' '\n' <<<"$panel_values" | sed -n "s/^$2=//p")
  check "the comparison tells \"$1\" from \"$2\" (${n:-?} pixels differ)" test "${n:--1}" -gt $((panel_limit * 3))
}

# last_panel LOG NAME: what the record says of the last panel that the updater's window showed, as
# "WINDOW SHOWN DRAWN GONE FINAL VALUES...": WINDOW the last window mapped with the updater's title
# (or gone before its title could be read; "none" when no window was mapped), SHOWN 1 while it is
# mapped, DRAWN the server's time of the last draw in its panel ("-": none), GONE the server's
# time at which it went ("-": not known yet), FINAL how many pixels the grab after that draw was
# off the panel NAME ("-": the window went before a grab; "size": it was not the panel's size),
# VALUES that grab's differences from every reference.
last_panel() {
  awk -v name="$2" '
    function value(   i, kv) {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] + 0 }
      return "size"
    }
    # The server draws the screen behind a window as it goes: the next time recorded is its time.
    function timed(t,   w) { for (w in pending) { gone[w] = t; delete pending[w] } }
    $1 == "mapped" {
      w = $2; order[++maps] = w; shown[w] = 1; drawn[w] = "-"; gone[w] = "-"; final[w] = "-"; values[w] = ""
      delete pending[w]
    }
    $1 == "titled" || $1 == "unseen" { ours[$2] = 1 }
    $1 == "draw" {
      timed($2)
      if (shown[$3]) { drawn[$3] = $2; final[$3] = "-"; values[$3] = "" }
    }
    $1 == "mark" { timed($2) }
    $1 == "frame" && shown[$2] {
      final[$2] = value(); values[$2] = ""
      for (i = 3; i <= NF; i++) values[$2] = values[$2] " " $i
    }
    $1 == "gone" && shown[$2] { shown[$2] = 0; pending[$2] = 1 }
    END {
      for (i = maps; i >= 1; i--) if (ours[order[i]]) { w = order[i]; break }
      if (w == "") { print "none"; exit }
      print w, shown[w] + 0, drawn[w], gone[w], final[w] values[w]
    }' "$1"
}

# The panels that expect_update_failed_shown compares with, and their watcher; both before the
# updater starts, so that the watch is on before the failure can come.
render_failure_references() {
  render_reference failed "Update failed." 0 &&
    render_reference downloading-at-0 "Downloading latest version..." 0 &&
    watch_panels failed downloading-at-0
}

# "Update failed." with the bar back at 0 is the last panel the window showed, for about two
# seconds; judged once the updater has ended. The time is the X server's, from the last draw in the
# panel to the window's going: it needs no grab in time, so a panel that flashes fails however late
# the watcher looked. What the last panel showed needs a grab after that draw; a watcher held up
# until the window went leaves only that undecided.
expect_update_failed_shown() {
  local log=${panel_logs[failed]:-} window shown drawn gone final values stayed
  [ -n "$log" ] || return
  if ! sync_panel_log "$log"; then
    cannot_decide "whether \"Update failed.\" was shown: the watcher's record could not be completed"
    return
  fi
  read -r window shown drawn gone final values <<<"$(last_panel "$log" failed)"
  if [ "$window" = none ]; then
    fail "the window did not appear"
    return
  elif [ "$shown" = 1 ]; then
    fail "the window stayed after \"Update failed.\""
    return
  elif [ "$drawn" = - ]; then
    fail "\"Update failed.\" was never shown: the window went without a draw in its panel"
    return
  elif [ "$gone" = - ]; then
    cannot_decide "when the window went: the watcher's record holds no time after it"
    return
  fi
  stayed=$((gone - drawn))
  if [ "$stayed" -lt 1700 ]; then
    fail "the last panel stayed ${stayed} ms by the X server's clock, not about two seconds (its grab: ${values:-none})"
    return
  elif [ "$final" = - ]; then
    cannot_decide "what the last panel showed: the watcher was held up until the window went (it stayed ${stayed} ms)"
    return
  elif [ "$final" = size ] || [ "$final" -gt "$panel_limit" ]; then
    fail "the last panel shown was not \"Update failed.\" with the bar at 0 (${values:-a grab not of the size of the panel})"
    return
  fi
  panel_values=$values
  convert "${panel_frames[failed]}/failed.ppm" "$output/$case_name-update-failed.png" 2>/dev/null
  check_tells_apart failed downloading-at-0
  check "\"Update failed.\" stayed ${stayed} ms by the X server's clock (about two seconds: 1700 to 3000)" \
    test "$stayed" -le 3000
}

# A run that ends in a failed update: "Update failed." shown (after the download's progress, with
# --after-progress), then the product relaunched with --disable-auto-update and nothing installed.
run_to_update_failed() { # [--after-progress RELEASE_FILE]
  render_failure_references
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" x
  if [ "${1:-}" = --after-progress ]; then
    if wait_shown_pixel "$bar_x" "$bar_y" is "$fill_colour" 20; then
      screenshot download
    else
      fail "no download progress shown"
    fi
  fi
  [ -z "${2:-}" ] || touch "$2"
  wait_updater 60
  expect_update_failed_shown
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with x "--disable-auto-update"
  check "the helper got no install command" bash -c "! grep -q 'message=INSTALL' '$work/helper.log' 2>/dev/null"
}

# Window geometry: 46-pixel title bar over the 500 x 120 panel; the bar at (25, 55, 450, 40) of the
# panel, "Quit" at (320, 65, 110, 30).
bar_x=30 bar_y=$((46 + 60))
quit_x=$((320 + 10)) quit_y=$((46 + 70))
quit_click_x=375 quit_click_y=$((46 + 80))
launch_click_x=125 launch_click_y=$((46 + 80))
fill_colour="#00BCFA" button_colour="#47464D"
# The panel itself lies inside the window's 1-pixel border.
panel_x=1 panel_y=$((46 + 1)) panel_w=500 panel_h=120

assert_relaunched_with() { # expected arguments..., compared byte for byte
  local shown
  printf '%s\0' "$@" >"$work/expected-relaunch.bin"
  shown=$(printf '[%s]' "$@")
  if [ -f "$relaunch_record" ] && cmp -s "$relaunch_record" "$work/expected-relaunch.bin"; then
    log "ok: relaunched with: $shown"
  else
    fail "relaunch arguments: expected $shown got [$(tr '\0' '|' <"$relaunch_record" 2>/dev/null)]"
  fi
}

assert_not_relaunched() {
  check "no relaunch" test ! -e "$relaunch_record"
}

# A full update: servers, helper, product, updater; screenshots while it downloads and installs.
zip_update() {
  local tls=$1 affinity=$2
  local tls_args=() scheme=http
  if [ "$tls" = 1 ]; then tls_args=(--tls); scheme=https; fi

  start_xvfb
  make_product
  make_zip "Sample Product 2.0.0.zip" 3072
  local zip="$work/files/Sample Product 2.0.0.zip"
  # The installer's body is held at its middle until the progress has been seen on the screen.
  local release="$work/release-download"
  start_server files --folder "$work/files" --request-log "$work/files.log" "${tls_args[@]}" \
    --hold "/Sample Product 2.0.0.zip" --hold-after $(($(size_of "$zip") / 2)) --release-file "$release"
  write_routes "$scheme://127.0.0.1:$files_port/Sample%20Product%202.0.0.zip" "$(md5_of "$zip")" "$(size_of "$zip")"
  start_server resources --routes "$work/routes.json" --request-log "$work/resources.log" "${tls_args[@]}"
  if [ "$tls" = 1 ]; then
    ssl_cert_file="$work/ca-bundle.pem"
    cat "$files_ca" "$resources_ca" >"$ssl_cert_file"
  fi
  # The shared folder is missing, so the install asks the helper to make it; the delay keeps the
  # install visible for a moment.
  start_helper --delay CREAKXD=1500

  watch_maps
  local affinity_args=()
  [ -n "$affinity" ] && affinity_args=(--affinity "$affinity")
  run_updater --product-sku "$sku" --server "$scheme://127.0.0.1:$resources_port" "${affinity_args[@]}" \
    -- "$relaunch_target" first "second arg"

  local window
  window=$(find_window 20) || fail "the window did not appear"
  check "the map watch saw the window mapped" test "$(maps_seen)" -ge 1
  if [ -n "$window" ]; then
    if wait_shown_pixel "$bar_x" "$bar_y" is "$fill_colour" 30; then
      screenshot download
    else
      window=$(find_window 20)
      fail "no download progress shown (pixel $(pixel "$window" "$bar_x" "$bar_y"))"
      screenshot no-progress
    fi
    check "the download was still under way when its progress was seen" test ! -e "$work/download/Sample Product/VERSION"
    touch "$release"
    wait_for_lines "$work/helper.log" 2 30 && sleep 0.4 && screenshot install
  fi
  touch "$release"
  wait_updater 120

  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with first "second arg"
  check "the archive was unpacked into the download folder" \
    grep -q "Sample Product 2.0.0" "$work/download/Sample Product/VERSION"
  check "the installer and its confirm file were removed" \
    test ! -e "$work/download/Sample Product 2.0.0.zip" -a ! -e "$work/download/Sample Product 2.0.0.zip.confirm"
  check "the helper was asked to create the shared folder" grep -q "message=CREAKXD" "$work/helper.log"
  # One request when the product is registered at the start, one more for the refresh that
  # follows the finished install; nothing else asks the resources server.
  check "two resources requests (registration and the refresh after the install)" \
    test "$(wc -l <"$work/resources.log")" -eq 2
  if [ -n "$affinity" ]; then
    check "the affinity reached the server as $affinity_header" \
      grep -qi "\"$affinity_header\"[^,]*\"$affinity\"" "$work/resources.log"
  else
    check "no affinity header without --affinity" bash -c "! grep -qi '\"$affinity_header\"' '$work/resources.log'"
  fi
}

case_unreachable() {
  start_xvfb
  make_product
  # A port that was free a moment ago: nothing listens there.
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  watch_maps
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$port" -- "$relaunch_target" a
  wait_updater 30
  check "status 1" test "$updater_status" = 1
  assert_not_relaunched
  check "no window was mapped while it ran" test "$(maps_seen)" = 0
  check "nothing on the standard output" test ! -s "$work/updater.out"
  check "nothing on the error output" test ! -s "$work/updater.err"
}

case_wrong_md5() {
  start_xvfb
  make_product
  make_zip "sample.zip" 512
  # Half the file, then held (a byte now and then against the read time-out) until the bar has
  # been seen: on a busy machine the failure could otherwise come and go while the bar is looked at.
  local release="$work/release"
  start_server files --folder "$work/files" --hold /sample.zip --hold-keep-alive 2000 \
    --hold-after $(($(size_of "$work/files/sample.zip") / 2)) --release-file "$release"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "0123456789abcdef0123456789abcdef" \
    "$(size_of "$work/files/sample.zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  run_to_update_failed --after-progress "$release"
}

# Without a relaunch command nothing is executed, whether or not the update was installed.
case_no_relaunch_command() {
  start_xvfb
  make_product
  make_zip "sample.zip" 256
  start_server files --folder "$work/files"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "0123456789abcdef0123456789abcdef" \
    "$(size_of "$work/files/sample.zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port"
  wait_updater 60
  check "status 0" test "$updater_status" = 0
  assert_not_relaunched
}

# range_starts: the first byte asked for by each request for the installer, in order (0 without a range).
range_starts() {
  grep '"/sample.zip"' "$work/files.log" | sed -n 's/.*"[Rr]ange":"bytes=\([0-9]*\)-.*/\1/p;t;s/.*/0/p'
}

case_resume() {
  start_xvfb
  make_product
  make_zip "sample.zip" 2048
  local zip="$work/files/sample.zip" release="$work/release-download" size
  size=$(size_of "$zip")
  # The first answer breaks after 700000 bytes; the resumed one is held after 800000 more, so the
  # bar stands still at what was kept plus 800000 (a restart from 0 would show 800000). A byte
  # now and then keeps the updater's read time-out from ending the hold on a slow machine.
  start_server files --folder "$work/files" --close-after 700000 --fault-times 1 --request-log "$work/files.log" \
    --hold /sample.zip --hold-after 800000 --hold-keep-alive 2000 --release-file "$release"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "$(md5_of "$zip")" "$size"
  start_server resources --routes "$work/routes.json"
  start_helper
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" again
  find_window 20 >/dev/null || fail "the window did not appear"
  if wait_for_lines "$work/files.log" 2 30; then
    local kept
    kept=$(range_starts | sed -n 2p)
    render_reference resumed "Downloading latest version..." \
      "$(awk -v k="$kept" -v s="$size" 'BEGIN { printf "%.9f", (k + 800000) / s }')"
    render_reference restarted "Downloading latest version..." \
      "$(awk -v s="$size" 'BEGIN { printf "%.9f", 800000 / s }')"
    # The resumed transfer is held: the watch may start now.
    watch_panels resumed restarted
    if wait_panel resumed 30; then
      screenshot resumed
      check_tells_apart resumed restarted
    else
      fail "the bar did not go on from the $kept bytes kept (last look: $last_difference)"
      screenshot not-resumed
    fi
  else
    fail "the installer was not asked for again"
  fi
  touch "$release"
  wait_updater 60
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with again
  check "two requests for the installer" test "$(grep -c '"/sample.zip"' "$work/files.log")" -ge 2
  check "the second one resumed with a range" grep -qi '"range"[^,]*"bytes=[1-9][0-9]*-' "$work/files.log"
  check "the archive was unpacked" test -f "$work/download/Sample Product/VERSION"
}

# Every answer for the installer breaks: each break is retried by a resumed request, five times;
# the sixth ends the update.
case_interrupted_six_times() {
  start_xvfb
  make_product
  make_zip "sample.zip" 2048
  local zip="$work/files/sample.zip"
  start_server files --folder "$work/files" --close-after 100000 --request-log "$work/files.log"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "$(md5_of "$zip")" "$(size_of "$zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  run_to_update_failed
  check "six requests for the installer (the first and five retries)" \
    test "$(grep -c '"/sample.zip"' "$work/files.log")" = 6
  check "each retry resumed after the bytes kept before" \
    bash -c 'prev=-1; n=0; for s in $0; do [ "$s" -gt "$prev" ] || exit 1; prev=$s; n=$((n + 1)); done; [ "$n" = 6 ]' \
    "$(range_starts | tr '\n' ' ')"
  check "nothing was unpacked" test ! -e "$work/download/Sample Product"
}

# The installer's address is not found: the download ends in error at once.
case_installer_missing() {
  start_xvfb
  make_product
  mkdir -p "$work/files"
  start_server files --folder "$work/files" --request-log "$work/files.log"
  write_routes "http://127.0.0.1:$files_port/missing.zip" "0123456789abcdef0123456789abcdef" 4096
  start_server resources --routes "$work/routes.json"
  start_helper
  run_to_update_failed
  check "one request for the installer, not retried" test "$(grep -c '"/missing.zip"' "$work/files.log")" = 1
}

case_damaged_zip() {
  start_xvfb
  make_product
  mkdir -p "$work/files"
  head -c 300000 /dev/urandom >"$work/files/broken.zip"
  local zip="$work/files/broken.zip"
  start_server files --folder "$work/files" --rate 300000
  write_routes "http://127.0.0.1:$files_port/broken.zip" "$(md5_of "$zip")" "$(size_of "$zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  mkdir -p "$work/shared"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" y
  local window
  window=$(find_window 20) || fail "the window did not appear"
  if [ -n "$window" ]; then
    wait_shown_pixel "$bar_x" "$bar_y" is "$fill_colour" 10 && screenshot download
    if wait_shown_pixel "$quit_x" "$quit_y" is "$button_colour" 60; then
      sleep 0.3
      screenshot install-failed
      window=$(find_window 20)
      check "the updater waits at \"Install failed.\"" kill -0 "$updater_pid"
      xdotool mousemove --window "$window" "$quit_click_x" "$quit_click_y" click 1
    else
      fail "the buttons of \"Install failed.\" did not appear"
    fi
  fi
  wait_updater 30
  check "status 0" test "$updater_status" = 0
  assert_not_relaunched
}

# The product gets what followed "--" as it was given: a blank, double quotes, an empty argument.
case_relaunch_args() {
  start_xvfb
  make_product
  make_zip "sample.zip" 64
  local zip="$work/files/sample.zip"
  start_server files --folder "$work/files"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "$(md5_of "$zip")" "$(size_of "$zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  mkdir -p "$work/shared"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" \
    -- "$relaunch_target" "with blank" 'say "hi"' "" '"quoted"' --open-last --
  wait_updater 60
  check "status 0 (the relaunched product's)" test "$updater_status" = 0
  assert_relaunched_with "with blank" 'say "hi"' "" '"quoted"' --open-last --
}

# The helper refuses the package and the opened installer fails too: "install error" after the
# install was launched.
case_install_error() {
  start_xvfb
  make_product
  mkdir -p "$work/files" "$work/shared"
  head -c 200000 /dev/urandom >"$work/files/Sample-2.0.0.pkg"
  local pkg="$work/files/Sample-2.0.0.pkg"
  start_server files --folder "$work/files" --rate 300000
  write_routes "http://127.0.0.1:$files_port/Sample-2.0.0.pkg" "$(md5_of "$pkg")" "$(size_of "$pkg")"
  start_server resources --routes "$work/routes.json"
  # A longer prefix than start_helper's INSTALL=ok, so this rule answers.
  start_helper --reply "INSTALL =install refused"
  cp "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../support/standins/open" "$work/open-standin"
  export STANDIN_LOG="$work/open.log" STANDIN_STATUS=1
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" y
  local window
  window=$(find_window 20) || fail "the window did not appear"
  if [ -n "$window" ]; then
    if wait_shown_pixel "$quit_x" "$quit_y" is "$button_colour" 60; then
      sleep 0.3
      screenshot install-failed
      window=$(find_window 20)
      check "the helper was asked to install" grep -q "message=INSTALL " "$work/helper.log"
      check "the installer was opened once" test "$(wc -l <"$work/open.log")" = 1
      check "status 12 was not left unhandled" bash -c "! grep -q 'not handled: 12' '$work/updater.out'"
      check "the updater waits at \"Install failed.\"" kill -0 "$updater_pid"
      # "Launch Installer": opened again, it fails again, and the buttons stay.
      xdotool mousemove --window "$window" "$launch_click_x" "$launch_click_y" click 1
      if wait_for_lines "$work/open.log" 2 30; then
        # Leaving the always-on-top level gives the window a new native window.
        check "the window keeps its buttons after the second run" \
          wait_shown_pixel "$quit_x" "$quit_y" is "$button_colour" 10
        window=$(find_window 20) || fail "the window went after \"Launch Installer\""
        screenshot install-failed-again
      else
        fail "\"Launch Installer\" did not open the installer"
      fi
      check "the updater still waits" kill -0 "$updater_pid"
      xdotool mousemove --window "$window" "$quit_click_x" "$quit_click_y" click 1
    else
      fail "the buttons of \"Install failed.\" did not appear"
      screenshot no-buttons
    fi
  fi
  wait_updater 30
  check "status 0" test "$updater_status" = 0
  assert_not_relaunched
}

case_usage_errors() {
  unset DISPLAY
  make_product
  local expected_usage
  expected_usage=$(printf '%s\n%s' \
    'Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]' \
    'Example: updater --product-sku myproduct --affinity staging -- "/Application/Velmora/My Product.app" myarg1 myarg2')
  local -a lines=(
    ""
    "--product-sku"
    "--product-sku|"
    "--server|http://127.0.0.1:1"
    "--product-sku|A|--server"
    "--product-sku|A|--affinity"
    "--PRODUCT-SKU|A"
    "--|$relaunch_target|--product-sku|A"
  )
  local line
  for line in "${lines[@]}"; do
    local -a args=()
    if [ -n "$line" ]; then IFS='|' read -r -a args <<<"$line"; fi
    # "--product-sku|" means an empty value.
    [ "$line" = "--product-sku|" ] && args=(--product-sku "")
    local out status
    out=$(env -u DISPLAY "$updater" "${args[@]}" 2>&1)
    status=$?
    if [ "$status" = 1 ] && [ "$out" = "$expected_usage" ]; then
      log "ok: usage for [${args[*]}]"
    else
      fail "usage for [${args[*]}]: status $status, output '$out'"
    fi
  done
  assert_not_relaunched
}

case_no_display() {
  # An unset DISPLAY would not do: the GUI library then tries ":0", where an X server may well run.
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  make_product
  run_updater --product-sku "$sku" --server "http://127.0.0.1:1" -- "$relaunch_target" z
  wait_updater 30
  check "status 1" test "$updater_status" = 1
  assert_not_relaunched
  check "one line on the error output says why" \
    test "$(cat "$work/updater.err")" = "Error: no display to show the update window on"
  check "nothing on the standard output" test ! -s "$work/updater.out"
}

# ---- closing the window while the update runs; a line break in the affinity ----

# close_window WINDOW: clicks the close button at the right end of the 46-pixel title bar and waits
# for the window to leave the screen; closed_ms is how long that took (false after 30 s).
close_window() {
  local WIDTH=500 line start i ready=""
  eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null | grep '^WIDTH=')"
  # xev on the window itself tells of its unmap as it happens: looking again and again, each look
  # a new xdotool, would add the start-up of a look to the time on a busy machine. A property set
  # on the window shows when xev listens.
  coproc CLOSE_XEV { exec stdbuf -oL xev -id "$1" -event structure -event property 2>/dev/null; }
  local xev_pid=$CLOSE_XEV_PID xev_out=${CLOSE_XEV[0]}
  for ((i = 0; i < 50 && ! ready; i++)); do
    xprop -id "$1" -f _E2E_CLOSE_WATCH 8s -set _E2E_CLOSE_WATCH "$i" 2>/dev/null
    while read -r -t 0.2 -u "$xev_out" line; do
      case $line in "PropertyNotify event"*) ready=1 && break ;; esac
    done
  done
  closed_ms=""
  if [ -z "$ready" ]; then
    log "xev could not watch window $1"
    kill "$xev_pid" 2>/dev/null
    return 1
  fi
  xdotool mousemove --window "$1" $((WIDTH - 30)) 23 click 1
  start=$EPOCHREALTIME
  while read -r -t 30 -u "$xev_out" line; do
    case $line in
    "UnmapNotify event"* | "DestroyNotify event"*)
      closed_ms=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
      break
      ;;
    esac
  done
  kill "$xev_pid" 2>/dev/null
  wait "$xev_pid" 2>/dev/null
  [ -n "$closed_ms" ] || return 1
  # No other window of the updater took its place.
  for ((i = 0; i < 100; i++)); do
    [ -z "$(xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

# check_closed_at_once WINDOW [WHAT]: the close through the title bar, the window gone within
# 0.5 s, and, when WHAT is given, the updater still waiting for it.
check_closed_at_once() {
  if close_window "$1"; then
    check "the window went ${closed_ms} ms after the close (at most 500)" test "$closed_ms" -le 500
  else
    fail "the window stayed on the screen after the close"
    screenshot still-shown
  fi
  [ -z "${2:-}" ] || check "the updater waits for $2 with no window" kill -0 "$updater_pid"
}

case_close_download() {
  start_xvfb
  make_product
  make_zip "sample.zip" 2048
  local zip="$work/files/sample.zip" release="$work/release-download"
  start_server files --folder "$work/files" --hold /sample.zip --hold-after $(($(size_of "$zip") / 2)) \
    --release-file "$release"
  write_routes "http://127.0.0.1:$files_port/sample.zip" "$(md5_of "$zip")" "$(size_of "$zip")"
  start_server resources --routes "$work/routes.json"
  start_helper
  mkdir -p "$work/shared"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" x
  local window
  window=$(find_window 20) || fail "the window did not appear"
  if [ -n "$window" ]; then
    wait_shown_pixel "$bar_x" "$bar_y" is "$fill_colour" 30 && screenshot download
    window=$(find_window 20)
    # Stopping the download does not wait for the held transfer.
    check_closed_at_once "$window"
  fi
  touch "$release"
  wait_updater 60
  check "status 0" test "$updater_status" = 0
  assert_not_relaunched
  check "the helper got no install command" bash -c "! grep -q 'message=INSTALL' '$work/helper.log' 2>/dev/null"
}

case_close_install() {
  start_xvfb
  make_product
  mkdir -p "$work/files" "$work/shared"
  head -c 200000 /dev/urandom >"$work/files/Sample-2.0.0.pkg"
  local pkg="$work/files/Sample-2.0.0.pkg"
  start_server files --folder "$work/files"
  write_routes "http://127.0.0.1:$files_port/Sample-2.0.0.pkg" "$(md5_of "$pkg")" "$(size_of "$pkg")"
  start_server resources --routes "$work/routes.json"
  # An install that takes two minutes.
  start_helper --delay INSTALL=120000
  local helper_pid=${pids[${#pids[@]} - 1]}
  cp "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../support/standins/open" "$work/open-standin"
  export STANDIN_LOG="$work/open.log"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" -- "$relaunch_target" x
  local window
  window=$(find_window 20) || fail "the window did not appear"
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "message=INSTALL " "$work/helper.log" 2>/dev/null && break
    sleep 0.1
  done
  if [ -n "$window" ] && grep -q "message=INSTALL " "$work/helper.log" 2>/dev/null; then
    window=$(find_window 20)
    screenshot install
    check_closed_at_once "$window" "the install job"
  else
    fail "the install did not start"
  fi
  # The helper goes away with the package: the job ends, and so does the updater.
  kill "$helper_pid"
  wait_updater 60
  check "status 0" test "$updater_status" = 0
  assert_not_relaunched
  check "the installer was not opened" test ! -s "$work/open.log"
  check "the install command was sent once" test "$(grep -c 'message=INSTALL ' "$work/helper.log")" = 1
}

case_affinity_line_break() {
  start_xvfb
  make_product
  write_routes "http://127.0.0.1:1/sample.zip" "0123456789abcdef0123456789abcdef" 1
  start_server resources --routes "$work/routes.json" --request-log "$work/resources.log"
  run_updater --product-sku "$sku" --server "http://127.0.0.1:$resources_port" --affinity $'a\r\nX-Injected: 1' \
    -- "$relaunch_target" x
  wait_updater 30
  check "status 1" test "$updater_status" = 1
  check "the usage text" test "$(cat "$work/updater.out")" = "$(printf '%s\n%s' \
    'Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]' \
    'Example: updater --product-sku myproduct --affinity staging -- "/Application/Velmora/My Product.app" myarg1 myarg2')"
  check "no request reached the server" test ! -s "$work/resources.log"
  check "no window was shown" bash -c "! xdotool search --onlyvisible --name '^Auto Update$' >/dev/null 2>&1"
  assert_not_relaunched
}

ssl_cert_file=""
run_case=""
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  [ "${cases[i]}" = "$case_name" ] && run_case=${cases[i + 1]}
done
if [ -z "$run_case" ]; then
  echo "unknown case $case_name" >&2
  usage >&2
  exit 2
fi
eval "$run_case"

if [ "$failures" -gt 0 ]; then
  log "$failures check(s) failed"
  for f in updater.out updater.err helper.log files.log resources.log open.log; do
    [ -s "$work/$f" ] && { echo "--- $f"; head -c 4000 "$work/$f"; echo; }
  done
  exit 1
fi
if [ "$undecided" -gt 0 ]; then
  log "run $E2E_RUN of $runs: $undecided check(s) could not decide"
  exit 77
fi
log "passed"
exit 0
