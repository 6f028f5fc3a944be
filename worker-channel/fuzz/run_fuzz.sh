#!/usr/bin/env bash
# Builds the frame and envelope fuzz target with clang's libFuzzer from the library sources and
# runs it for a bounded time. The main build uses GCC, which has no libFuzzer.
#
# usage: run_fuzz.sh <source root> <work directory> [seconds]
# Exit status 77 (a skipped test) when no suitable clang is installed.
set -euo pipefail
export LC_ALL=C

src=$1
work=$2
seconds=${3:-25}

# clang 16 is the first whose C++ front end compiles libstdc++ 12's <expected>.
cxx=
for candidate in clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
  if command -v "$candidate" >/dev/null 2>&1; then
    major=$("$candidate" -dumpversion | cut -d. -f1)
    if ((major >= 16)); then
      cxx=$candidate
      break
    fi
  fi
done
if [[ -z $cxx ]]; then
  echo "run_fuzz: skipped, needs clang++ 16 or newer with libFuzzer (clang-16, libclang-rt-16-dev)"
  exit 77
fi

sources=(
  "$src/worker-channel/fuzz/frame_envelope_fuzz.cpp"
  "$src/worker-channel/frame.cpp"
  "$src/worker-channel/envelope.cpp"
  "$src/worker-channel/liveness.cpp"
  "$src/voice-protocol/msg.cpp"
  "$src/voice-protocol/msg_outbound.cpp"
  "$src/src/json/json.cpp"
)
# Through the compiler cache when there is one, with paths relative to the source root, so that
# a fresh checkout reuses the objects of another.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(env CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1 ccache)
fi
mkdir -p "$work/corpus" "$work/artifacts" "$work/obj"
bin=$work/frame_envelope_fuzz
flags=(
  # libstdc++ 12 hides <expected> behind a concepts version that clang does not announce,
  # though clang 16 compiles it.
  -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
  -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$src" -I"$src/src"
)
headers=("$src"/worker-channel/*.hpp "$src"/voice-protocol/*.hpp "$src"/src/json/json.hpp "$0")

# An object is rebuilt when its source, any of our headers or this script is newer.
stale() {
  local obj=$1 source=$2 f
  [[ -e $obj ]] || return 0
  for f in "$source" "${headers[@]}"; do
    [[ $f -nt $obj ]] && return 0
  done
  return 1
}

objects=()
todo=()
for source in "${sources[@]}"; do
  obj=$work/obj/$(basename "$(dirname "$source")")-$(basename "$source" .cpp).o
  objects+=("$obj")
  if stale "$obj" "$source"; then
    todo+=("$source" "$obj")
  fi
done
if ((${#todo[@]} > 0)); then
  echo "run_fuzz: compiling $((${#todo[@]} / 2)) file(s) with $cxx"
  # Two compilers at a time keep the machine usable while other tests run.
  failed=0
  running=0
  for ((i = 0; i < ${#todo[@]}; i += 2)); do
    if ((running >= 2)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    ("${launcher[@]}" "$cxx" "${flags[@]}" -c "${todo[i]}" -o "${todo[i + 1]}.tmp" &&
      mv "${todo[i + 1]}.tmp" "${todo[i + 1]}") &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  if ((failed)); then
    echo "run_fuzz: compiling failed"
    exit 1
  fi
fi
relink=0
[[ -x $bin ]] || relink=1
for obj in "${objects[@]}"; do
  [[ $obj -nt $bin ]] && relink=1
done
if ((relink)); then
  "$cxx" "${flags[@]}" "${objects[@]}" -lfmt -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi

# Seed frames: little-endian lengths, then the metadata.
le32() {
  local v=$1
  printf "\\x$(printf %02x $((v & 255)))\\x$(printf %02x $(((v >> 8) & 255)))"
  printf "\\x$(printf %02x $(((v >> 16) & 255)))\\x$(printf %02x $(((v >> 24) & 255)))"
}
frame() {
  local meta=$1 payload=${2:-}
  le32 $((4 + ${#meta} + ${#payload}))
  le32 ${#meta}
  printf '%s%s' "$meta" "$payload"
}
seed() {
  local name=$1
  shift
  [[ -e $work/corpus/seed-$name ]] || "$@" >"$work/corpus/seed-$name"
}
options='{"threads":0,"decode_strategy":{"BeamSearch":{"beam_size":3}},"language":"ru","whisper_tail_paddings":-1,"blank_penalty":0.0,"provider":"cpu","hotwords":"a\nb","hotwords_boost":4.0,"vad":{"threshold":0.35,"min_speech_ms":80,"min_silence_ms":500,"edge_padding_ms":300}}'
seed begin frame '{"protocol":2,"message_id":1,"body":{"Begin":{"session_id":0,"operation":"pipeline"}}}'
seed segment frame '{"protocol":2,"message_id":2,"body":{"Segment":{"index":0,"audio":{"kind":"Pcm","encoding":"F32Le","byte_len":8,"shape":[2]},"high_band_db":-42.5}}}' 'abcdefgh'
seed preload frame '{"protocol":2,"message_id":3,"body":{"Preload":{"request":{"model_path":"/m","vad_path":null,"enhancement":"auto","auto_level":false,"post_platform":true,"options":'"$options"',"chunk_long_audio":true}}}}'
seed clip frame '{"protocol":2,"message_id":4,"body":{"EnhanceClip":{"input":"a","output":"b","input_gain":null,"enhance":true}}}'
seed coverage frame '{"protocol":2,"message_id":5,"body":{"CheckTermCoverage":{"forms":["x","y"]}}}'
seed preloaded frame '{"protocol":2,"message_id":3,"reply_to":3,"body":{"Response":{"PreloadCompleted":{"runtime":{"engine":"CrispASR ca-0.8.49.1","device":"metal","backend":"qwen3"},"caps":[{"backend":"qwen3","verbs":["beam-search"]}]}}}}'
seed heartbeat frame '{"protocol":2,"message_id":12,"body":{"Event":{"Heartbeat":{"sequence":12,"stage":"Idle","units_processed":0,"rtf":0.0}}}}'
seed completed frame '{"protocol":2,"message_id":7,"body":{"Event":{"Completed":{"text":"hi","runtime":{"engine":"e","device":"cpu"},"low_confidence":["hi"]}}}}'
seed two-frames bash -c "$(declare -f le32 frame); frame '{\"protocol\":2,\"message_id\":1,\"body\":\"End\"}'; frame '{\"protocol\":2,\"message_id\":2,\"reply_to\":2,\"body\":{\"Response\":{\"Rejected\":{\"reason\":\"no active session\",\"code\":null}}}}'"

exec "$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -dict="$src/worker-channel/fuzz/frame_envelope.dict" -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 "$work/corpus"
