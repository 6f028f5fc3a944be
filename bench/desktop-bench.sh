#!/usr/bin/env bash
# The program as a new user meets it, on a private desktop: Xvfb with openbox, a private
# PulseAudio with a null sink, fresh data folders holding the default settings with onboarding
# done and the packed English speech model configured. Then:
#
#   idle     CPU of parlix and of its WebKit processes over 60 s after start-up (and its busiest
#            threads), the writes it sends to the X server in 20 s after that (strace), and
#            resident memory (RSS and PSS);
#   settings resident memory before the settings window is opened, while it is open and after
#            it is hidden again;
#   bar      the recording hotkey (Right Super) pressed five times through XTest: the time from
#            the press to the record bar drawn on the screen (the scenario reel), from a second
#            press to the recording drawn, and from Escape to the bar gone, each read from
#            screen captures by parlix_screen_probe, never from the log.
#   first    the first dictation after a fresh start, over PARLIX_BENCH_STARTS (default 10)
#            starts, each with new data folders: Right Super opens the bar, Right Super again
#            starts the recording, flite speech of about 4.5 s plays into the microphone, Right
#            Super stops it; the time from that press to the text pasted into the front
#            application (read from its own text file, never from the log), and whether the
#            text came from the live pass or from the batch pass the log says it fell back to.
#   dictate  PARLIX_BENCH_DICTATIONS (default 50) such dictations in a row in one run, 2-6 s
#            apart as a user dictates: each one's stop to paste, and the resident memory of
#            parlix after the 10th and after the last.
#            PARLIX_BENCH_FIRST_WAIT=<seconds> is the time from the start-up's model load to the
#            first press (default a random 0-10 s); PARLIX_BENCH_TAIL=<seconds> the silence
#            between the last word and the stop (default 0.8).
#
# An xterm is the front application; for first and dictate the text fixture of the desktop
# tests is, since its text file says when the paste arrived.
#
#   bench/desktop-bench.sh [idle|bar|settings|first|dictate|all] [<build folder>]
#
# The build folder (default build/bench, as scripts/bench configures it) must hold parlix,
# parlix-voice-worker, the speech model, parlix_screen_probe and parlix-text-fixture:
#   cmake --build build/bench --target parlix parlix-voice-worker speech_models \
#     parlix_screen_probe parlix-text-fixture
# Two quiet cores: taskset -c 2,3 bench/desktop-bench.sh first
# PARLIX_BENCH_SHOTS=<folder> keeps the probe's captures of every step and the program's log;
# PARLIX_BENCH_CACHE=<folder> is the cache folder (Mesa's shader cache) kept between runs;
# PARLIX_BENCH_PAUSE=<seconds> the time the bar stays hidden between two presses (default 1).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
build=$(cd "${2:-$root/build/bench}" && pwd)
parlix=$build/src/parlix
probe=$build/bench/parlix_screen_probe
model=$build/resources/models/stt/pocketsphinx-en-us
fixture=$build/tests/parlix-text-fixture
for f in "$parlix" "$probe" "$fixture" "$model/model.gguf"; do
  [[ -e $f ]] || { echo "missing: $f" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/parlix-desktop-bench.XXXXXX)
pids=()
cleanup() {
  if [[ -n ${PARLIX_BENCH_SHOTS:-} && -f ${log:-} ]]; then cp "$log" "$PARLIX_BENCH_SHOTS/"; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

n=90
while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
openbox >"$tmp/openbox.log" 2>&1 &
pids+=($!)

# The front application the dictation is for.
case $what in
  first | dictate)
    "$fixture" --text-file "$tmp/pasted.txt" --key-log "$tmp/fixture.log" >"$tmp/fixture.out" 2>&1 &
    pids+=($!)
    front_class=parlix-text-fixture
    ;;
  *)
    xterm -geometry 80x20+100+100 >"$tmp/xterm.log" 2>&1 &
    pids+=($!)
    front_class=xterm
    ;;
esac
# The program reads the window manager's active window: a front window not yet activated leaves
# it with no front application, and every press then shows only a refusal notice. The fixture
# says "ready" once it is the active window. A window found is not yet an active one: on a
# loaded machine the window manager may manage it, or take the request to activate it, late,
# so the request is made again until the window manager reports the window active.
front=
if [[ $front_class == parlix-text-fixture ]]; then
  for _ in $(seq 300); do
    grep -q '^ready' "$tmp/fixture.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$tmp/fixture.log" 2>/dev/null && front=$(xdotool getactivewindow)
fi
activation_limit=30
activation_end=$((SECONDS + activation_limit))
while :; do
  [[ -n $front ]] || front=$(xdotool search --class "$front_class" 2>/dev/null | head -1) || true
  active=$(xdotool getactivewindow 2>/dev/null) || active=
  [[ -n $front && $active == "$front" ]] && break
  if ((SECONDS >= activation_end)); then
    echo "the $front_class did not become the active window within ${activation_limit} s" \
      "(window: ${front:-none found}; active: ${active:-none})" >&2
    exit 1
  fi
  # --sync waits for the activation, but for many seconds when it never comes.
  if [[ -n $front ]]; then
    timeout 2 xdotool windowactivate --sync "$front" >/dev/null 2>&1 || true
  fi
  sleep 0.1
done

mkdir -p "$tmp"/{home,runtime/pulse}
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime
cat >"$tmp/pulse.pa" <<EOF
load-module module-native-protocol-unix socket=$tmp/runtime/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_out
load-module module-null-sink sink_name=bench_voice
load-module module-remap-source master=bench_voice.monitor source_name=bench_mic
set-default-source bench_mic
EOF
PULSE_RUNTIME_PATH=$tmp/runtime/pulse pulseaudio -n --daemonize=no --system=false \
  --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no -F "$tmp/pulse.pa" \
  >"$tmp/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$tmp/runtime/pulse/native
for _ in $(seq 50); do [[ -S $tmp/runtime/pulse/native ]] && break; sleep 0.1; done

# A fresh start: new data and configuration folders holding the default settings with the
# packed model configured and onboarding done, then the program until its three pages attached.
fresh_start() {
  local run=$tmp/run$1
  mkdir -p "$run"/{data,config,cache}
  export XDG_DATA_HOME=$run/data XDG_CONFIG_HOME=$run/config
  export XDG_CACHE_HOME=${PARLIX_BENCH_CACHE:-$run/cache}
  data=$XDG_DATA_HOME/com.parlix
  mkdir -p "$data"
  printf '{"sttModelPath": {"kind": "configured", "path": "%s"}}\n' "$model" >"$data/settings.json"
  echo true >"$data/onboarding.json"
  "$parlix" >"$run/parlix.out" 2>&1 &
  app=$!
  pids+=("$app")
  log=$data/logs/Parlix.log
  for _ in $(seq 600); do
    [[ -f $log ]] && (($(grep -c 'attachConsole' "$log" || true) >= 3)) && break
    sleep 0.1
  done
  (($(grep -c 'attachConsole' "$log" || true) >= 3)) || { echo "parlix did not start" >&2; exit 1; }
}
stop_parlix() {
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

sleep 1
fresh_start 0
sleep 5

# The program and WebKit's web and network processes it started.
family() {
  echo "$app"
  for p in $(pgrep -P "$app"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKit* ]] && echo "$p"
  done
}
ticks() {
  local sum=0
  for p in $(family); do
    read -r -a f <"/proc/$p/stat" 2>/dev/null || continue
    sum=$((sum + f[13] + f[14]))
  done
  echo "$sum"
}
# "<tid> <ticks> <name>" for each of the program's threads, sorted by tid.
threads() {
  for t in /proc/"$app"/task/*; do
    # The name is in parentheses and may hold spaces: count fields from its end.
    local stat name
    stat=$(cat "$t/stat" 2>/dev/null) || continue
    name=$(cat "$t/comm" 2>/dev/null | tr ' ' '_')
    set -- ${stat##*) }
    echo "$(basename "$t") $(( ${12} + ${13} )) $name"
  done | sort -k1,1
}
own_ticks() { read -r -a f <"/proc/$app/stat"; echo $((f[13] + f[14])); }

idle() {
  local hz t0 a0 t1 a1
  hz=$(getconf CLK_TCK)
  t0=$(ticks) a0=$(own_ticks)
  threads >"$tmp/threads.0"
  sleep 60
  t1=$(ticks) a1=$(own_ticks)
  threads >"$tmp/threads.1"
  awk -v a=$((a1 - a0)) -v t=$((t1 - t0)) -v hz="$hz" 'BEGIN {
    printf "idle_cpu_parlix=%.2f%% idle_cpu_all=%.2f%% (of one core, 60 s)\n",
      100 * a / hz / 60, 100 * t / hz / 60 }'
  # The program's busiest threads over the same minute.
  join "$tmp/threads.0" "$tmp/threads.1" | awk -v hz="$hz" '$4 - $2 > 0 {
    printf "  thread %-18s %.3f%%\n", $3, 100 * ($4 - $2) / hz / 60 }' | sort -k3 -rn | head -6
  # Writes to the X server: to a socket whose peer is one of Xvfb's.
  local xinodes
  xinodes=$(for fd in /proc/"$xvfb"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:* ]] && echo "${link//[^0-9]/}"
  done)
  timeout 20 strace -f -qq -yy -p "$app" -e trace=writev,write,sendmsg -o "$tmp/strace.txt" || true
  local writes
  writes=$(grep -oE 'UNIX-STREAM:\[[0-9]+->[0-9]+' "$tmp/strace.txt" | sed 's/.*->//' |
    grep -cxF -f <(echo "$xinodes") || true)
  echo "x_writes_20s=$writes"
  memory
}

memory() {
  local rss=0 pss=0 p r s
  for p in $(family); do
    r=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
    s=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
    printf '  %-16s rss=%4d MB pss=%4d MB\n' "$(cat /proc/$p/comm)" $((r / 1024)) $((s / 1024))
    rss=$((rss + r)) pss=$((pss + s))
  done
  echo "memory_rss=$((rss / 1024))MB memory_pss=$((pss / 1024))MB"
}

# What the settings window's page holds once shown and hidden again: memory before, with the
# window open (a second start of the program asks the first to open it) and 10 s after Ctrl+W
# hid it.
settings() {
  echo "before the settings window:"
  memory
  "$parlix" >"$tmp/second.out" 2>&1 || true
  local win=""
  for _ in $(seq 300); do
    win=$(xdotool search --onlyvisible --name '^Parlix' 2>/dev/null | while read -r w; do
      [[ $(xprop -id "$w" WM_CLASS 2>/dev/null) == *arlix* ]] &&
        (($(xwininfo -id "$w" | awk '/Width:/ {print $2}') > 500)) && echo "$w"
    done | head -1)
    [[ -n $win ]] && break
    sleep 0.1
  done
  [[ -n $win ]] || { echo "the settings window did not open" >&2; return 1; }
  sleep 10
  echo "settings window open:"
  memory
  xdotool windowactivate --sync "$win" key ctrl+w
  sleep 10
  echo "settings window hidden (10 s):"
  memory
}

# PARLIX_BENCH_SHOTS=<folder>: the probe's captures of every step go there.
shots() {
  local name=$1
  shift
  if [[ -n ${PARLIX_BENCH_SHOTS:-} ]]; then
    mkdir -p "$PARLIX_BENCH_SHOTS"
    PARLIX_PROBE_PNG=$PARLIX_BENCH_SHOTS/$name "$@"
  else
    "$@"
  fi
}

bar() {
  local i
  for i in 1 2 3 4 5; do
    echo "run $i"
    echo "  reel:      $(shots "$i-reel" "$probe" Super_R 2500)"
    echo "  recording: $(shots "$i-recording" "$probe" Super_R 1500)"
    echo "  cancel:    $(shots "$i-cancel" "$probe" Escape 1500)"
    sleep "${PARLIX_BENCH_PAUSE:-1}"
  done
}

# Lines of the log holding `needle`.
log_count() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
# Waits up to `limit` seconds until the log holds `needle` more than `count` times.
wait_log() {
  local needle=$1 count=$2 limit=${3:-30} i
  for ((i = 0; i < limit * 20; i++)); do
    (($(log_count "$needle") > count)) && return 0
    sleep 0.05
  done
  echo "the log never said \"$needle\"" >&2
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A 16 kHz voice, full band as a microphone hears; the default voice is 8 kHz telephone band.
flite -voice slt -t "please call the bank tomorrow morning and ask about the new card" \
  -o "$tmp/speech.wav"

# One dictation as a user makes it: "<stop to paste in ms> <live|batch>".
dictate_once() {
  local shown captured fallbacks before t0 t1 i
  shown=$(log_count 'main overlay: shown')
  captured=$(log_count 'ensure_capture_started: capture started after')
  fallbacks=$(log_count 'откат к батчу')
  before=$(stat -c %s "$tmp/pasted.txt" 2>/dev/null || echo 0)
  xdotool key Super_R
  wait_log 'main overlay: shown' "$shown" || return 1
  xdotool key Super_R
  wait_log 'ensure_capture_started: capture started after' "$captured" || return 1
  # The microphone here is the monitor of an output, which the program's ducking turns down
  # to a quarter (-36 dB) with every other output; a real microphone is no output, so its
  # volume is given back before the user speaks.
  pactl set-sink-volume bench_voice 100%
  paplay -d bench_voice "$tmp/speech.wav"
  # The user stops a moment after the last word, as a dictation ends.
  sleep "${PARLIX_BENCH_TAIL:-0.8}"
  t0=$(now_ms)
  xdotool key Super_R
  for ((i = 0; i < 6000; i++)); do
    (($(stat -c %s "$tmp/pasted.txt" 2>/dev/null || echo 0) > before)) && break
    sleep 0.005
  done
  t1=$(now_ms)
  (($(stat -c %s "$tmp/pasted.txt" 2>/dev/null || echo 0) > before)) ||
    { echo "no text arrived" >&2; return 1; }
  if (($(log_count 'откат к батчу') > fallbacks)); then
    echo "$((t1 - t0)) batch"
  else
    echo "$((t1 - t0)) live"
  fi
}

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$app/status"; }

# Minimum, median and maximum of the numbers on standard input, and how many exceed 500.
summary() {
  sort -n | awk '{ v[NR] = $1 } $1 > 500 { slow++ } END {
    printf "n=%d min=%d median=%d max=%d over_500ms=%d\n", NR, v[1], v[int((NR + 1) / 2)], v[NR], slow }'
}

first() {
  local i starts=${PARLIX_BENCH_STARTS:-10} got
  : >"$tmp/first.txt"
  for ((i = 1; i <= starts; i++)); do
    if ((i > 1)); then
      stop_parlix
      fresh_start "$i"
    fi
    # The user comes to dictate a while after the start, past the idle unloader's first look.
    wait_log 'voice-worker: start-up preload done' 0 60 || return 1
    sleep "${PARLIX_BENCH_FIRST_WAIT:-$((RANDOM % 11))}"
    got=$(dictate_once) || { cp "$log" "${PARLIX_BENCH_SHOTS:-$tmp}/" 2>/dev/null; return 1; }
    echo "start $i: stop to paste $got"
    if [[ -n ${PARLIX_BENCH_SHOTS:-} ]]; then cp "$log" "$PARLIX_BENCH_SHOTS/first-$i.log"; fi
    echo "$got" >>"$tmp/first.txt"
  done
  echo "first dictation after a fresh start: $(cut -d' ' -f1 "$tmp/first.txt" | summary)" \
    "batch_fallbacks=$(grep -c batch "$tmp/first.txt" || true)"
}

dictate() {
  local i count=${PARLIX_BENCH_DICTATIONS:-50} got rss10=
  : >"$tmp/dictate.txt"
  wait_log 'voice-worker: start-up preload' 0 60 || return 1
  for ((i = 1; i <= count; i++)); do
    got=$(dictate_once) || { cp "$log" "${PARLIX_BENCH_SHOTS:-$tmp}/" 2>/dev/null; return 1; }
    echo "dictation $i: stop to paste $got rss=$(rss_mb) MB"
    echo "$got" >>"$tmp/dictate.txt"
    ((i == 10)) && rss10=$(rss_mb)
    sleep $((2 + RANDOM % 5))
  done
  echo "dictations in a row: $(cut -d' ' -f1 "$tmp/dictate.txt" | summary)" \
    "batch_fallbacks=$(grep -c batch "$tmp/dictate.txt" || true)"
  awk -v a="${rss10:-0}" -v b="$(rss_mb)" -v n="$count" 'BEGIN {
    printf "rss_after_10=%.1fMB rss_after_%d=%.1fMB growth=%.3fMB per dictation\n", a, n, b,
      (n > 10 ? (b - a) / (n - 10) : 0) }'
}

case $what in
  idle) idle ;;
  bar) bar ;;
  settings) settings ;;
  first) first ;;
  dictate) dictate ;;
  all) idle; bar; settings ;;
  *) echo "unknown: $what" >&2; exit 2 ;;
esac
