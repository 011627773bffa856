#!/bin/bash
# Headless Chromium for the README's pictures and the benchmark:
#   headless.sh ARGUMENTS...   (e.g. --dump-dom URL, --screenshot=OUT.png URL)
# The browser gets a throwaway profile and home (its crash handler keeps its
# database there, not in the user's home) and its own session; afterwards
# every process it started is ended: its process group, and the crash
# handlers, which leave the group, known by that home in their command line.
# Its own messages go to standard error only when it fails.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: headless.sh CHROMIUM_ARGUMENTS..." >&2; exit 2; }
home=$(mktemp -d)
leader=

end_browser() {
  local proc
  [[ -n $leader ]] && kill -KILL -- "-$leader" 2>/dev/null || true
  for proc in /proc/[0-9]*; do
    if tr "\\0" " " 2>/dev/null < "$proc/cmdline" | grep -qF -- "$home"; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$home"
}
trap end_browser EXIT

# Root needs --no-sandbox; the rest keeps the run quiet and self-contained.
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  setsid chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$home/profile" "$@" 2> "$home/log" &
leader=$!
status=0
wait "$leader" || status=$?
if [[ $status -ne 0 ]]; then
  cat "$home/log" >&2
  echo "headless.sh: chromium ended with status $status" >&2
fi
exit "$status"
