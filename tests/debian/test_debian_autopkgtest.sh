#!/bin/bash
# The packages as Debian tests them, each in a throwaway Debian 12 chroot
# made from one debootstrap of Debian's mirror (never on the machine running
# the suite):
#   base         debootstraps the testbed once and packs it as a tarball
#   autopkgtest  debian/tests/control run on the built .debs by autopkgtest's
#                chroot virt server over a chroot unpacked from the tarball
#   piuparts     install, remove and purge, then install, remove, install,
#                leaving nothing behind, on the tarball; no upgrade test, as
#                no archive holds an older version of the packages
#   test_debian_autopkgtest.sh CHECK WORK_DIR SOURCE_DIR
# Exits 77 (skipped) without root, the tools or the mirror.
set -u

check=$1 work=$2 source_dir=$3
deb_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
mirror=http://deb.debian.org/debian
suite=bookworm
packages=(libmotion-analyzer1 libmotion-analyzer-dev python3-motion-analyzer motion-analyzer)
base_tgz=$work/testbed-base.tgz
scratch=$work/$check

skip_file=$work/testbed-base.skipped
skip() { echo "skipped: $*"; [ "$check" = base ] && echo "$*" > "$skip_file"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# Unmounts whatever is still mounted under a folder, deepest first, before
# removing it without crossing into another file system.
remove_tree() {
  local mounts
  mounts=$(awk -v top="$1/" 'index($2 "/", top) == 1 {print $2}' /proc/self/mounts | sort -r)
  for m in $mounts; do umount "$m" || umount -l "$m" || return 1; done
  rm -rf --one-file-system "$1"
}

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
debs=()
for p in "${packages[@]}"; do
  deb=$work/${p}_${deb_version}_${arch}.deb
  [ -f "$deb" ] || fail "${p}_${deb_version}_${arch}.deb was not built"
  debs+=("$deb")
done

make_base() {
  command -v debootstrap >/dev/null || skip "debootstrap is missing (make deps installs it)"
  local root=$scratch/root log=$scratch.log
  remove_tree "$scratch" || fail "could not remove $scratch"
  rm -f "$base_tgz" "$skip_file"
  mkdir -p "$scratch"
  local start
  start=$(date +%s)
  if ! debootstrap --variant=minbase "$suite" "$root" "$mirror" > "$log" 2>&1; then
    if grep -qiE 'Failed getting release file|Couldn.t download|resolve' "$log"; then
      tail -3 "$log"; skip "Debian's mirror is out of reach"
    fi
    tail -20 "$log"; fail "debootstrap"
  fi
  echo "debootstrap: $(($(date +%s) - start)) s"
  # No service of the testbed's packages starts.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
  { tar -C "$root" -czf "$base_tgz.part" . && mv "$base_tgz.part" "$base_tgz"; } || fail "packing the testbed"
  remove_tree "$scratch" || fail "could not remove $scratch"
  echo "base: $(du -h "$base_tgz" | cut -f1) tarball"
}

need_base() {
  [ -f "$skip_file" ] && skip "no testbed: $(cat "$skip_file")"
  [ -f "$base_tgz" ] || fail "the testbed tarball was not made (DebianPackages.testbed)"
  remove_tree "$scratch" || fail "could not remove $scratch"
  mkdir -p "$scratch"
}

run_autopkgtest() {
  command -v autopkgtest >/dev/null || skip "autopkgtest is missing (make deps installs it)"
  need_base
  local root=$scratch/root source=$scratch/source out=$scratch/out
  mkdir -p "$root" "$source"
  tar -C "$root" -xzf "$base_tgz" || fail "unpacking the testbed"
  # The source tree as the package build takes it: no build folders.
  tar -C "$source_dir" --exclude-vcs --exclude='./build*' --exclude='*.egg-info' -cf - . |
    tar -C "$source" -xf - || fail "copying the sources"
  # A fresh proc of the testbed's own (no bind of the host's); the virt
  # server mounts nothing else.
  mount -t proc proc "$root/proc" || fail "mounting /proc"
  local start status
  start=$(date +%s)
  autopkgtest --output-dir "$out" "${debs[@]}" "$source/" -- chroot "$root" > "$scratch.log" 2>&1 < /dev/null
  status=$?
  echo "autopkgtest: $(($(date +%s) - start)) s"
  remove_tree "$scratch/root" || fail "could not remove the testbed"
  cat "$out/summary" 2>/dev/null || tail -30 "$scratch.log"
  [ $status -eq 0 ] || { tail -40 "$scratch.log"; fail "autopkgtest exited $status"; }
  # Every test of debian/tests/control ran and passed (none skipped).
  local name
  sed -n 's/^Tests: *//p' "$source_dir/debian/tests/control" | tr ' ' '\n' | while read -r name; do
    grep -qE "^$name +PASS" "$out/summary" || fail "$name did not pass"
  done || exit 1
}

run_piuparts() {
  command -v piuparts >/dev/null || skip "piuparts is missing (make deps installs it)"
  need_base
  # The packages depend on each other, which the mirror cannot give: they
  # are offered as a local repository, bind-mounted (it alone) into the
  # chroot, which piuparts unmounts before it removes the chroot.
  local repo=$scratch/repo start status
  mkdir -p "$repo" || fail "making $repo"
  cp "${debs[@]}" "$repo/" || fail "copying the packages"
  (cd "$repo" && dpkg-scanpackages --multiversion . > Packages 2>/dev/null) || fail "dpkg-scanpackages"
  rm -f "$scratch.log"  # piuparts appends to it
  start=$(date +%s)
  # --install-remove-install: installs, removes and installs again before
  # the purge; nothing may be left after it. The packages' dependencies
  # come from the mirror.
  piuparts --basetgz "$base_tgz" --tmpdir "$scratch" --no-upgrade-test --install-remove-install \
    --distribution "$suite" --mirror "$mirror main" --warn-on-others \
    --bindmount "$repo" --testdebs-repo "$repo" \
    --log-file "$scratch.log" "${debs[@]}" > /dev/null 2>&1 < /dev/null
  status=$?
  echo "piuparts: $(($(date +%s) - start)) s"
  remove_tree "$scratch" || fail "could not remove $scratch"
  grep -E 'PASS|FAIL|ERROR' "$scratch.log" | tail -5
  [ $status -eq 0 ] || { tail -40 "$scratch.log"; fail "piuparts exited $status"; }
}

case $check in
  base) make_base ;;
  autopkgtest) run_autopkgtest ;;
  piuparts) run_piuparts ;;
  *) echo "unknown check $check" >&2; exit 2 ;;
esac
echo "$check: passed"
