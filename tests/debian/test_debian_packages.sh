#!/bin/bash
# The Debian packages of debian/, one check per call:
#   test_debian_packages.sh CHECK SOURCE_DIR WORK_DIR TEST_GOLDEN WRITE_TEST_VIDEO
# build     runs `make deb-build` into WORK_DIR (the others read what it left)
# lintian   no error and no warning on any package
# contents  each package's files, fields, symbols, hardening, no RUNPATH
# golden    the packaged program gives the golden files' bytes
# python-and-c-host
#           the packaged module imports and runs; a C host builds through the
#           packaged pkg-config file (no rpath in its flags) and agrees
# Exits 77 (skipped) where the packaging tools are missing.
set -u

check=$1 source_dir=$2 work=$3 test_golden=$4 write_video=$5
# The packages' version, which grows with the library's symbols, and its
# upstream part: the algorithm's version (the program's -v, the library's
# file name).
deb_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
version=${deb_version%%+*}
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
arch=$(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null)
packages=(libmotion-analyzer1 libmotion-analyzer-dev python3-motion-analyzer motion-analyzer)
# Each check its own tree: ctest may run them side by side.
root=$work/root-$check
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in dpkg-buildpackage dh dh_python3 lintian dpkg-architecture; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (make deps installs it)"
    exit 77
  fi
done

deb_of() { echo "$work/${1}_${deb_version}_${arch}.deb"; }

# Every package unpacked into one tree, afresh for each check.
unpack_all() {
  local tree=$1
  rm -rf "$tree" && mkdir -p "$tree"
  for p in "${packages[@]}"; do
    [ -f "$(deb_of "$p")" ] || { echo "FAIL: $(deb_of "$p") was not built" >&2; exit 1; }
    dpkg-deb -x "$(deb_of "$p")" "$tree" || exit 1
  done
}

case $check in
build)
  start=$(date +%s)
  make -C "$source_dir" deb-build DEB_DIR="$work" > "$work.log" 2>&1
  status=$?
  echo "make deb-build: status $status in $(($(date +%s) - start)) s (log: $work.log)"
  if [ $status -ne 0 ]; then tail -40 "$work.log"; exit 1; fi
  for p in "${packages[@]}"; do
    [ -f "$(deb_of "$p")" ] || fail "$(deb_of "$p") was not built"
  done
  ;;

lintian)
  # --fail-on makes any error or warning fail it; info tags are printed.
  out=$(lintian --fail-on error,warning --info --display-info "$work"/*_"$deb_version"_"$arch".changes 2>&1)
  status=$?
  echo "$out"
  [ $status -eq 0 ] || fail "lintian exited $status"
  if echo "$out" | grep -E '^[EW]: ' >/dev/null; then fail "lintian reported errors or warnings"; fi
  ;;

contents)
  unpack_all "$root"
  lib=usr/lib/$triplet
  listing() { dpkg-deb -c "$(deb_of "$1")" | awk '{print $6}' | sed 's#^\./##' | grep -v '/$'; }
  expect_file() { # package path
    listing "$1" | grep -qx "$2" || fail "$1 lacks $2"
  }
  expect_file libmotion-analyzer1 "$lib/libmotion-analyzer.so.$version"
  expect_file libmotion-analyzer1 "$lib/libmotion-analyzer.so.1"
  for f in usr/include/motion_analyzer.h "$lib/libmotion-analyzer.so" \
           "$lib/pkgconfig/motion-analyzer.pc" "$lib/cmake/MotionAnalyzer/MotionAnalyzerConfig.cmake" \
           "$lib/cmake/MotionAnalyzer/MotionAnalyzerTargets.cmake"; do
    expect_file libmotion-analyzer-dev "$f"
  done
  # The API's man page and the example hosts, as the sources have them.
  examples=usr/share/doc/libmotion-analyzer-dev/examples
  expect_file libmotion-analyzer-dev usr/share/man/man3/motion_analyzer.3.gz
  zcat "$root/usr/share/man/man3/motion_analyzer.3.gz" | cmp -s - "$source_dir/docs/motion_analyzer.3" ||
    fail "the API's man page differs from docs/"
  for pair in host.c:examples/host.c consumer/CMakeLists.txt:tests/embedding/consumer/CMakeLists.txt \
              consumer/consumer.cpp:tests/embedding/consumer/consumer.cpp; do
    expect_file libmotion-analyzer-dev "$examples/${pair%%:*}"
    cmp -s "$root/$examples/${pair%%:*}" "$source_dir/${pair#*:}" || fail "the example ${pair%%:*} differs"
  done
  for f in __init__.py _records.py py.typed; do
    expect_file python3-motion-analyzer "usr/lib/python3/dist-packages/motion_analyzer/$f"
  done
  expect_file python3-motion-analyzer "usr/lib/python3/dist-packages/motion_analyzer-$version.dist-info/METADATA"
  listing python3-motion-analyzer | grep -q '^usr/lib/python3/dist-packages/motion_analyzer/_core\.cpython-.*\.so$' ||
    fail "python3-motion-analyzer lacks its extension"
  for program in motion-analyzer motion-report motion-batch motion-batch-job; do
    expect_file motion-analyzer "usr/bin/$program"
    expect_file motion-analyzer "usr/share/man/man1/$program.1.gz"
    zcat "$root/usr/share/man/man1/$program.1.gz" | cmp -s - "$source_dir/docs/$program.1" ||
      fail "the man page of $program differs from docs/"
  done
  for program in motion-report motion-batch motion-batch-job; do
    LD_LIBRARY_PATH=$root/$lib "$root/usr/bin/$program" --help >/dev/null 2>&1 || fail "$program --help failed from the package"
  done
  [ "$(LD_LIBRARY_PATH=$root/$lib "$root/usr/bin/motion-analyzer" -v)" = "$version" ] ||
    fail "the packaged program's version"
  zcat "$root/usr/share/doc/motion-analyzer/README.md.gz" | cmp -s - "$source_dir/README.md" ||
    fail "the packaged README differs from README.md"
  # The library lies in one package only, the programs in one only, and the
  # developers' tools in none.
  [ "$(listing libmotion-analyzer1 | grep -c '\.so')" -eq 2 ] || fail "libmotion-analyzer1 holds other libraries"
  [ "$(listing motion-analyzer | grep -c '^usr/bin/')" -eq 4 ] || fail "motion-analyzer holds other programs"
  for p in "${packages[@]}"; do
    listing "$p" | grep -E 'make-sample|make-corpus|motion-analyzer-reference|bench|\.a$' &&
      fail "$p holds a developer's tool"
    cmp -s "$root/usr/share/doc/$p/copyright" "$source_dir/debian/copyright" || fail "$p's copyright"
    [ "$(dpkg-deb -f "$(deb_of "$p")" Version)" = "$deb_version" ] || fail "$p's version"
  done

  field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
  depends=$(field motion-analyzer Depends)
  for needed in 'libmotion-analyzer1 (>= ' libc6 libplplot17 libxml2 libssl3 parallel plplot-driver-cairo; do
    [[ $depends == *"$needed"* ]] || fail "motion-analyzer does not depend on $needed: $depends"
  done
  # The reports draw their frame strips with OpenCV's image processing, which
  # the library needs anyway; its video I/O and image codecs stay out.
  [[ $depends == *videoio* || $depends == *imgcodecs* ]] && fail "the programs link OpenCV's video I/O or codecs: $depends"
  [ "$(field motion-analyzer Suggests)" = slurm-client ] || fail "motion-analyzer suggests $(field motion-analyzer Suggests)"
  depends=$(field python3-motion-analyzer Depends)
  for needed in 'python3 (>= 3.' 'python3 (<< 3.' python3-numpy 'libmotion-analyzer1 (>= '; do
    [[ $depends == *"$needed"* ]] || fail "python3-motion-analyzer does not depend on $needed: $depends"
  done
  [[ $(field libmotion-analyzer-dev Depends) == *"libmotion-analyzer1 (= $deb_version)"* ]] ||
    fail "libmotion-analyzer-dev depends on $(field libmotion-analyzer-dev Depends)"
  # The library decodes through FFmpeg itself, not OpenCV's video I/O.
  depends=$(field libmotion-analyzer1 Depends)
  for needed in libavcodec59 libavformat59 libswscale6 libopencv-core406; do
    [[ $depends == *"$needed"* ]] || fail "libmotion-analyzer1 does not depend on $needed: $depends"
  done
  [[ $depends == *videoio* ]] && fail "libmotion-analyzer1 depends on OpenCV's video I/O: $depends"
  [ "$(field libmotion-analyzer1 Multi-Arch)" = same ] || fail "libmotion-analyzer1 is not Multi-Arch: same"

  # The symbols file lists exactly the version script's functions, each in
  # its node, and the shlibs file names the package.
  control=$work/control-lib
  rm -rf "$control" && dpkg-deb -e "$(deb_of libmotion-analyzer1)" "$control"
  grep -qx "libmotion-analyzer 1 libmotion-analyzer1 (>= $deb_version)" "$control/shlibs" ||
    fail "shlibs: $(cat "$control/shlibs")"
  expected=$(awk '/^MA_[0-9.]* *\{/ {node = $1} /^ *ma_[a-z_]*;/ {sub(/;/, ""); print $1 "@" node}' \
               "$source_dir/capi/motion-analyzer.map" | sort)
  [ "$(echo "$expected" | wc -l)" -ge 12 ] || fail "the version script lists only: $expected"
  listed=$(awk '$1 ~ /^ma_/ {print $1}' "$control/symbols" | sort)
  [ "$listed" = "$expected" ] || fail "symbols file: $listed, version script: $expected"
  for node in MA_1 MA_1.1 MA_1.2 MA_1.3; do
    grep -q "^ $node@$node " "$control/symbols" || fail "symbols file lacks the node $node"
  done
  exported=$(nm -D --defined-only "$root/$lib/libmotion-analyzer.so.1" | awk '$3 ~ /^ma_/ {print $3}' | sed 's/@@*/@/' | sort)
  [ "$exported" = "$expected" ] || fail "the library exports $exported"

  # Hardening in every binary: full RELRO with bind-now, PIE programs, the
  # stack protector and fortified calls; and no RUNPATH under /usr.
  binaries=("$root/usr/bin/motion-analyzer" "$root/usr/bin/motion-report" "$root/usr/bin/motion-batch-job"
            "$root/$lib/libmotion-analyzer.so.$version"
            "$root"/usr/lib/python3/dist-packages/motion_analyzer/_core.cpython-*.so)
  for binary in "${binaries[@]}"; do
    name=${binary#"$root"/}
    dynamic=$(readelf -dW "$binary")
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$name: no bind-now"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$name: no RELRO"
    grep -qE 'RPATH|RUNPATH' <<<"$dynamic" && fail "$name: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
    symbols=$(nm -D --undefined-only "$binary")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
    grep -q '_chk@' <<<"$symbols" || fail "$name: no fortified calls"
    if [[ $name == usr/bin/* ]]; then
      grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$name: not PIE"
    fi
  done
  # The build keeps strict arithmetic under the packaging's flags.
  grep -q -- '-ffp-contract=off' "$work.log" || fail "the package build lost -ffp-contract=off"
  grep -q -- '-ffast-math' "$work.log" && fail "the package build used -ffast-math"
  grep -q -- '-D_FORTIFY_SOURCE=' "$work.log" || fail "the package build had no _FORTIFY_SOURCE"

  # The pkg-config file and the CMake package of a /usr install add no rpath.
  pc=$root/$lib/pkgconfig/motion-analyzer.pc
  grep -q -- '-rpath' "$pc" && fail "the pkg-config file adds an rpath: $(grep Libs "$pc")"
  grep -qx 'prefix=/usr' "$pc" || fail "the pkg-config file's prefix: $(grep prefix= "$pc")"
  grep -rqiE 'rpath|RUNPATH' "$root/$lib/cmake/MotionAnalyzer" && fail "the CMake package names an rpath"
  ;;

golden)
  unpack_all "$root"
  [ -x "$test_golden" ] || { echo "FAIL: $test_golden not built" >&2; exit 1; }
  # The golden cases against the packaged program and library alone.
  MA_PROGRAM_UNDER_TEST=$root/usr/bin/motion-analyzer LD_LIBRARY_PATH=$root/usr/lib/$triplet \
    "$test_golden" || fail "the packaged program's bytes differ from tests/golden"
  # The run above must have used the packaged program: a stand-in fails it.
  MA_PROGRAM_UNDER_TEST=/bin/true "$test_golden" >/dev/null 2>&1 &&
    fail "the golden test ignores MA_PROGRAM_UNDER_TEST"
  ;;

python-and-c-host)
  unpack_all "$root"
  scratch=$work/hosts
  rm -rf "$scratch" && mkdir -p "$scratch"
  export LD_LIBRARY_PATH=$root/usr/lib/$triplet
  modules=$root/usr/lib/python3/dist-packages
  out=$(PYTHONPATH=$modules /usr/bin/python3 -c \
    'import motion_analyzer; print(motion_analyzer.__file__); print(motion_analyzer.version())' 2>&1)
  [ "$out" = "$modules/motion_analyzer/__init__.py"$'\n'"$version" ] || fail "the packaged module: $out"
  # importlib.metadata and pip see the package by its dist-info.
  out=$(PYTHONPATH=$modules /usr/bin/python3 -c \
    'import importlib.metadata as m; print(m.version("motion-analyzer"))' 2>&1)
  [ "$out" = "$version" ] || fail "importlib.metadata of the packaged module: $out"
  PYTHONPATH=$modules /usr/bin/python3 -m pip show motion-analyzer 2>&1 | grep -qx "Version: $version" ||
    fail "pip does not show the packaged module"
  # A C host through the packaged pkg-config file, seen under the unpacked
  # tree by pkg-config's sysroot.
  flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig \
          pkg-config --cflags --libs motion-analyzer) || fail "pkg-config: $flags"
  [[ $flags == *rpath* ]] && fail "pkg-config's flags add an rpath: $flags"
  # shellcheck disable=SC2086
  gcc -std=c99 -pedantic -Wall -Wextra -Werror "$source_dir/tests/embedding/consumer/consumer.c" \
      -o "$scratch/c-host" $flags || fail "the C host did not build with: $flags"
  readelf -d "$scratch/c-host" | grep -qE 'RPATH|RUNPATH' && fail "the C host has a RUNPATH"
  readelf -d "$scratch/c-host" | grep -q 'libmotion-analyzer.so.1' || fail "the C host does not link the library"
  # One completed run: the packaged program, the C host and the module give
  # the same record.
  "$write_video" "$scratch/clip.avi" rising 60 120 || fail "write-test-video failed"
  mkdir -p "$scratch/out-program" "$scratch/out-c" "$scratch/out-py"
  # The camera the C host names: the first the library knows.
  camera=$(PYTHONPATH=$modules /usr/bin/python3 -c \
    'import motion_analyzer; print(motion_analyzer._core.camera_ids()[0])' 2>&1)
  "$root/usr/bin/motion-analyzer" "$scratch/clip.avi" "$camera" 2.0 "$scratch/out-program" >/dev/null ||
    fail "the packaged program failed"
  json=$(cat "$scratch/out-program/results.json")
  [[ $json == *'"SCORE":'* ]] || fail "the program's record: $json"
  c_out=$("$scratch/c-host" "$scratch/clip.avi" "$scratch/out-c" 2>&1)
  [ "$c_out" = "completed"$'\n'"$json" ] || fail "the C host printed: $c_out; the program wrote: $json"
  py_out=$(PYTHONPATH=$modules /usr/bin/python3 -c '
import json, sys, motion_analyzer
r = motion_analyzer.analyze(sys.argv[1], sys.argv[4], "2.0", sys.argv[2])
print(r.outcome, r.SCORE == json.loads(sys.argv[3])["SCORE"])' "$scratch/clip.avi" "$scratch/out-py" "$json" \
    "$camera" 2>&1)
  [ "$py_out" = "completed True" ] || fail "the module printed: $py_out"
  cmp -s "$scratch/out-program/results.json" "$scratch/out-py/results.json" ||
    fail "the module's results.json differs from the program's"
  ;;

*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac

if [ $failures -ne 0 ]; then
  echo "$check: $failures failed"
  exit 1
fi
echo "$check: passed"
