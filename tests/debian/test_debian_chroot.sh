#!/bin/bash
# The four packages built by the DebianPackages fixture, installed with apt
# into a throwaway Debian 12 chroot made by debootstrap from Debian's mirror,
# used there as a user would (the program, its man page, a C host through
# pkg-config, the Python module), then purged.
#   test_debian_chroot.sh WORK_DIR WRITE_TEST_VIDEO SOURCE_DIR
# Exits 77 (skipped) without root, debootstrap or the mirror.
set -u

work=$1 write_video=$2 source_dir=$3
deb_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
# The upstream part: the algorithm's version, which the program answers.
version=${deb_version%%+*}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
mirror=http://deb.debian.org/debian
packages=(libmotion-analyzer1 libmotion-analyzer-dev python3-motion-analyzer motion-analyzer)
chroot_dir=$work/chroot
root=$chroot_dir/root

[ "$(id -u)" -eq 0 ] || { echo "skipped: debootstrap and chroot need root"; exit 77; }
command -v debootstrap >/dev/null || { echo "skipped: debootstrap is missing (make deps installs it)"; exit 77; }
for p in "${packages[@]}"; do
  [ -f "$work/${p}_${deb_version}_${arch}.deb" ] || { echo "FAIL: ${p}_${deb_version}_${arch}.deb was not built"; exit 1; }
done

cleanup() {
  # Nothing is removed while /proc is still mounted inside.
  if mountpoint -q "$root/proc"; then umount "$root/proc" || return; fi
  rm -rf "$chroot_dir"
}
trap cleanup EXIT
cleanup
mkdir -p "$chroot_dir"

start=$(date +%s)
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" > "$chroot_dir.debootstrap.log" 2>&1; then
  if grep -qiE 'Failed getting release file|Couldn.t download|resolve' "$chroot_dir.debootstrap.log"; then
    echo "skipped: Debian's mirror is out of reach"; tail -3 "$chroot_dir.debootstrap.log"; exit 77
  fi
  echo "FAIL: debootstrap"; tail -20 "$chroot_dir.debootstrap.log"; exit 1
fi
echo "debootstrap: $(($(date +%s) - start)) s"

mkdir -p "$root/tmp/debs" "$root/tmp/out"
for p in "${packages[@]}"; do cp "$work/${p}_${deb_version}_${arch}.deb" "$root/tmp/debs/"; done
cp "$source_dir/tests/embedding/consumer/consumer.c" "$root/tmp/"
"$write_video" "$root/tmp/clip.avi" rising 60 120 || { echo "FAIL: write-test-video"; exit 1; }
# No service of the chroot's packages starts.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc" || { echo "FAIL: mounting /proc"; exit 1; }

cat > "$root/tmp/check.sh" <<'EOF'
set -u
version=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || exit 1
# The tools of the checks first, so that the purge below leaves them.
apt-get install -y -qq --no-install-recommends man-db gcc libc6-dev pkg-config >/dev/null || exit 1
apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb > /tmp/install.log 2>&1 ||
  { tail -20 /tmp/install.log; exit 1; }

[ "$(motion-analyzer -v)" = "$version" ] || fail "motion-analyzer -v: $(motion-analyzer -v 2>&1)"
for program in motion-report motion-batch motion-batch-job; do
  "$program" --help >/dev/null 2>&1 || fail "$program --help"
done
page=$(MANWIDTH=80 man -P cat motion-analyzer 2>&1)
[[ $page == *"motion-analyzer - "* ]] || fail "man motion-analyzer: $(head -5 <<<"$page")"
# The camera the C host names: the first the library knows.
camera=$(python3 -c 'import motion_analyzer; print(motion_analyzer._core.camera_ids()[0])')
motion-analyzer /tmp/clip.avi "$camera" 2.0 /tmp/out >/dev/null 2>&1 || fail "the program's run"
json=$(cat /tmp/out/results.json)

flags=$(pkg-config --cflags --libs motion-analyzer) || fail "pkg-config"
# Under /usr the default search paths drop out, and no rpath is added.
# shellcheck disable=SC2086
[ "$(echo $flags)" = "-lmotion-analyzer" ] || fail "pkg-config's flags: $flags"
gcc -std=c99 -pedantic -Wall -Wextra -Werror /tmp/consumer.c -o /tmp/c-host $flags || fail "the C host's build"
mkdir -p /tmp/out-c /tmp/out-py
[ "$(/tmp/c-host /tmp/clip.avi /tmp/out-c)" = "completed"$'\n'"$json" ] || fail "the C host's record"

py=$(python3 -c '
import json, sys, motion_analyzer
r = motion_analyzer.analyze("/tmp/clip.avi", sys.argv[2], "2.0", "/tmp/out-py")
print(motion_analyzer.__file__, r.outcome, r.SCORE == json.loads(sys.argv[1])["SCORE"])' "$json" "$camera" 2>&1)
[ "$py" = "/usr/lib/python3/dist-packages/motion_analyzer/__init__.py completed True" ] ||
  fail "the Python module: $py"

apt-get purge -y -qq libmotion-analyzer1 libmotion-analyzer-dev python3-motion-analyzer motion-analyzer >/dev/null ||
  fail "the purge"
left=$(dpkg-query -W -f='${Package} ${Status}\n' 'libmotion-analyzer*' 'python3-motion-analyzer' 'motion-analyzer' 2>/dev/null |
       grep -v 'not-installed' || true)
[ -z "$left" ] || fail "left after the purge: $left"
for path in /usr/bin/motion-analyzer /usr/lib/python3/dist-packages/motion_analyzer \
            /usr/include/motion_analyzer.h /usr/share/doc/motion-analyzer; do
  [ -e "$path" ] && fail "$path is left after the purge"
done
ldconfig -p | grep -q libmotion-analyzer && fail "the linker cache still lists the library"
exit $((failures != 0))
EOF

start=$(date +%s)
chroot "$root" /bin/bash /tmp/check.sh "$version"
status=$?
echo "install, checks and purge: $(($(date +%s) - start)) s"
if [ $status -ne 0 ]; then echo "chroot: failed"; exit 1; fi
echo "chroot: passed"
