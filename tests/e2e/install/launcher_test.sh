#!/usr/bin/env bash
# The installed launcher: whatever prefix `cmake --install` is given (and under DESTDIR), Exec
# names the installed program, that program runs, and desktop-file-validate has nothing to say.
# Usage: launcher_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
entry=share/applications/com.norvane.varnel.desktop

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

install_into() { # prefix [DESTDIR]
  if ! DESTDIR=${2:-} cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install --prefix $1 failed"
  fi
}

exec_of() { sed -n 's/^Exec=//p' "$1"; }

expect_valid() {
  local report
  report=$(desktop-file-validate "$1" 2>&1) || fail "desktop-file-validate failed on $1: $report"
  [ -z "$report" ] || fail "desktop-file-validate on $1: $report"
}

# A prefix other than the configured one.
prefix=$work/prefix
install_into "$prefix"
desktop=$prefix/$entry
expect_valid "$desktop"
program=$(exec_of "$desktop")
[ "$program" = "$prefix/bin/varnel" ] || fail "Exec=$program, not $prefix/bin/varnel"
[ -f "$program" ] && [ -x "$program" ] || fail "$program is not an executable file"
real=$(readlink -f "$program")
case $real in "$prefix"/*) ;; *) fail "$program leads out of the prefix, to $real" ;; esac
[ -f "$(dirname "$real")/resources/runner.mjs" ] || fail "no resources/ beside $real"
# Started as the launcher would start it, it is this program: without a session bus it ends
# start-up with 101 and its own line.
status=0
env -i PATH="$PATH" HOME="$work/home" VARNEL_DATA_DIR="$work/data" \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "$program" >"$work/out" 2>"$work/err" ||
  status=$?
[ "$status" = 101 ] || fail "$program ended with $status: $(cat "$work/err")"
grep -q '^error while building Varnel: ' "$work/err" || fail "unexpected output: $(cat "$work/err")"

# A prefix with a blank: Exec quotes the path.
prefix="$work/with blank"
install_into "$prefix"
expect_valid "$prefix/$entry"
exec=$(exec_of "$prefix/$entry")
[ "$exec" = "\"$prefix/bin/varnel\"" ] || fail "Exec=$exec for a prefix with a blank"

# Staged under DESTDIR: the file lands below it, Exec names the final path.
install_into /opt/varnel-launcher-test "$work/stage"
desktop=$work/stage/opt/varnel-launcher-test/$entry
expect_valid "$desktop"
exec=$(exec_of "$desktop")
[ "$exec" = /opt/varnel-launcher-test/bin/varnel ] || fail "Exec=$exec under DESTDIR"
[ -x "$work/stage/opt/varnel-launcher-test/bin/varnel" ] || fail "no program under DESTDIR"

echo "installed launcher: ok"
