#!/usr/bin/env bash
# Builds one libFuzzer target with clang from the few library sources it needs and runs it for
# a bounded time. The main build uses GCC, which has no libFuzzer, and a clang build of the
# whole application library would cost more than all the fuzzing, so every target names its
# sources in a target file (`<folder>/fuzz/<name>.fuzz`, a bash fragment):
#
#   sources=(…)     sources relative to the source root, the fuzz target's own first
#   libs=(…)        link arguments (-lfmt, …)
#   dict=…          libFuzzer dictionary, relative to the source root (optional)
#   max_len=…       longest input (default 8192)
#   seeds=(…)       seed inputs relative to the source root: files, or folders of them
#   make_seeds()    writes more seeds through `seed <name> <command…>` (optional)
#   regressions=…   folder of inputs that once failed, replayed before fuzzing (optional)
#
# usage: fuzz.sh <source root> <work directory> <target file> [seconds [libFuzzer options…]]
# Exit status 77 (a skipped test) when no suitable clang is installed.
set -euo pipefail
export LC_ALL=C

src=$(cd "$1" && pwd)
work=$2
target_file=$3
seconds=${4:-25}
shift $(($# < 4 ? $# : 4))
name=$(basename "$target_file" .fuzz)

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
if [[ -z $cxx ]] || ! command -v ld.lld >/dev/null 2>&1; then
  echo "fuzz: skipped, needs clang++ 16 or newer with libFuzzer and lld (clang-16, libclang-rt-16-dev, lld)"
  exit 77
fi

sources=()
libs=()
dict=
max_len=8192
seeds=()
regressions=
make_seeds() { :; }
# shellcheck source=/dev/null
source "$target_file"

# Through the compiler cache when there is one, with paths relative to the source root, so that
# a fresh checkout reuses the objects of another.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(env CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1 ccache)
fi
# The objects are shared by the targets of one work directory's parent.
obj_dir=$work/../obj
corpus=$work/corpus
mkdir -p "$corpus" "$work/artifacts" "$obj_dir"
bin=$work/$name
flags=(
  # libstdc++ 12 hides <expected> behind a concepts version that clang does not announce,
  # though clang 16 compiles it.
  -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
  -O1 -g -fno-omit-frame-pointer -ffile-prefix-map="$src"/=
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -ffunction-sections -fdata-sections
  -I"$src" -I"$src/src"
)
# A target links only what its entry reaches: references from code nobody calls (into the
# rest of the application library) go with that code, which lld decides before it reports
# anything undefined.
link_flags=(-fuse-ld=lld -Wl,--gc-sections)

# An object is rebuilt when it, a header it read (its dependency file) or this script changed.
stale() {
  local obj=$1 f
  [[ -e $obj && -e $obj.d ]] || return 0
  [[ $0 -nt $obj ]] && return 0
  for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$obj.d"); do
    [[ $f -nt $obj ]] && return 0
  done
  return 1
}

# Targets that run at once share their objects: one of them compiles at a time.
exec 9>"$obj_dir/.lock"
flock 9
objects=()
todo=()
for source in "${sources[@]}"; do
  rel=${source%.cpp}
  obj=$obj_dir/${rel//\//-}.o
  objects+=("$obj")
  if stale "$obj"; then
    todo+=("$src/$source" "$obj")
  fi
done
if ((${#todo[@]} > 0)); then
  echo "fuzz: $name: compiling $((${#todo[@]} / 2)) file(s) with $cxx"
  # Two compilers at a time keep the machine usable while other tests run.
  failed=0
  running=0
  for ((i = 0; i < ${#todo[@]}; i += 2)); do
    if ((running >= 2)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    (cd "$src" && "${launcher[@]}" "$cxx" "${flags[@]}" -MMD -MF "${todo[i + 1]}.d.tmp" \
      -c "${todo[i]}" -o "${todo[i + 1]}.tmp" &&
      mv "${todo[i + 1]}.d.tmp" "${todo[i + 1]}.d" && mv "${todo[i + 1]}.tmp" "${todo[i + 1]}") &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  if ((failed)); then
    echo "fuzz: $name: compiling failed"
    exit 1
  fi
fi
relink=0
[[ -x $bin ]] || relink=1
for obj in "${objects[@]}"; do
  [[ $obj -nt $bin ]] && relink=1
done
if ((relink)); then
  "$cxx" "${flags[@]}" "${link_flags[@]}" "${objects[@]}" "${libs[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi

flock -u 9

seed() {
  local seed_name=$1
  shift
  [[ -e $corpus/seed-$seed_name ]] || "$@" >"$corpus/seed-$seed_name"
}
for entry in "${seeds[@]}"; do
  for f in "$src/$entry" "$src/$entry"/*; do
    [[ -f $f ]] && seed "$(basename "$f")" cat "$f"
  done
done
make_seeds

run=("$bin" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512
  -artifact_prefix="$work/artifacts/")
[[ -n $dict ]] && run+=(-dict="$src/$dict")

# Every input that once failed must pass before new ones are looked for.
if [[ -n $regressions && -d $src/$regressions ]]; then
  cases=("$src/$regressions"/*)
  if [[ -f ${cases[0]} ]]; then
    "${run[@]}" -runs=1 "${cases[@]}" >"$work/regressions.log" 2>&1 || {
      cat "$work/regressions.log"
      echo "fuzz: $name: a kept regression case fails again"
      exit 1
    }
  fi
fi

exec "${run[@]}" -max_total_time="$seconds" -print_final_stats=1 "$@" "$corpus"
