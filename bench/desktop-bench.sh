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
#
# An xterm is the front application.
#
#   bench/desktop-bench.sh [idle|bar|settings|all] [<build folder>]
#
# The build folder (default build/bench, as scripts/bench configures it) must hold parlix,
# parlix-voice-worker, the speech model and parlix_screen_probe:
#   cmake --build build/bench --target parlix parlix-voice-worker speech_models parlix_screen_probe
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
for f in "$parlix" "$probe" "$model/model.gguf"; do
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
xterm -geometry 80x20+100+100 >"$tmp/xterm.log" 2>&1 &
pids+=($!)
# The program reads the window manager's active window: an xterm not yet activated leaves it
# with no front application, and every press then shows only a refusal notice.
front=
for _ in $(seq 100); do
  front=$(xdotool search --class xterm 2>/dev/null | head -1) || true
  if [[ -n $front ]]; then
    xdotool windowactivate --sync "$front" >/dev/null 2>&1 || true
    [[ $(xdotool getactivewindow 2>/dev/null) == "$front" ]] && break
  fi
  sleep 0.1
done
[[ -n $front && $(xdotool getactivewindow 2>/dev/null) == "$front" ]] ||
  { echo "the xterm did not become the active window" >&2; exit 1; }

mkdir -p "$tmp"/{home,data,config,cache,runtime/pulse}
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
export XDG_CACHE_HOME=${PARLIX_BENCH_CACHE:-$tmp/cache} XDG_RUNTIME_DIR=$tmp/runtime
cat >"$tmp/pulse.pa" <<EOF
load-module module-native-protocol-unix socket=$tmp/runtime/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_out
load-module module-null-source source_name=bench_mic
set-default-source bench_mic
EOF
PULSE_RUNTIME_PATH=$tmp/runtime/pulse pulseaudio -n --daemonize=no --system=false \
  --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no -F "$tmp/pulse.pa" \
  >"$tmp/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$tmp/runtime/pulse/native
for _ in $(seq 50); do [[ -S $tmp/runtime/pulse/native ]] && break; sleep 0.1; done

data=$XDG_DATA_HOME/com.parlix
mkdir -p "$data"
printf '{"sttModelPath": {"kind": "configured", "path": "%s"}}\n' "$model" >"$data/settings.json"
echo true >"$data/onboarding.json"

sleep 1
"$parlix" >"$tmp/parlix.out" 2>&1 &
app=$!
pids+=("$app")
log=$data/logs/Parlix.log
for _ in $(seq 600); do
  [[ -f $log ]] && (($(grep -c 'attachConsole' "$log" || true) >= 3)) && break
  sleep 0.1
done
(($(grep -c 'attachConsole' "$log" || true) >= 3)) || { echo "parlix did not start" >&2; exit 1; }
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

case $what in
  idle) idle ;;
  bar) bar ;;
  settings) settings ;;
  all) idle; bar; settings ;;
  *) echo "unknown: $what" >&2; exit 2 ;;
esac
