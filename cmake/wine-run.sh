#!/bin/sh
# Runs a Windows program under Wine: the CMAKE_CROSSCOMPILING_EMULATOR of the
# mingw-w64 toolchain files, and what the host-built tests call the tool by.
#
#   wine-run.sh DEFAULT_PREFIX PROGRAM [ARGUMENT...]
#
# Wine uses $WINEPREFIX if set, else DEFAULT_PREFIX (a folder of the build
# tree), never ~/.wine. Its own messages are off (WINEDEBUG=-all), so the
# program's standard error is the program's alone, and its exit status is
# the program's (the low 8 bits of the Windows exit code).
set -eu
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh DEFAULT_PREFIX PROGRAM [ARGUMENT...]" >&2
  exit 125
fi
export WINEPREFIX="${WINEPREFIX:-$1}"
shift
export WINEDEBUG=-all
# No menu entries or file associations written to the home folder, no
# offer to install Mono or Gecko, and no debugger on a crash: the program
# ends at once with the exception's low byte as its status (5 for an access
# violation), Wine's one line "wine: Unhandled page fault ..." on standard
# error, instead of winedbg's pages of backtrace on its standard output.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d;mscoree=d;mshtml=d;winedbg.exe=d}"

# A wineserver that ends while a program connects to it ends that program
# with "wine client error:0: recvmsg: Connection reset by peer", status 1,
# which a test run of many short programs meets now and then (seen once in
# some thousand). So the server is started here to stay 30 s after its last
# program, not Wine's 3, unless one runs already; its output goes nowhere,
# so it never holds the caller's pipes open.
mkdir -p "$WINEPREFIX"
wineserver -p30 </dev/null >/dev/null 2>&1 || true

# Wine tells of a prefix it creates or updates on standard error, whatever
# WINEDEBUG says. So the prefix is made here, once, its messages kept in a
# log; a lock holds back the tests that start meanwhile (ctest -j).
ready="$WINEPREFIX/.wine-run-ready"
if [ ! -e "$ready" ]; then
  make_prefix() {
    if [ ! -e "$ready" ]; then
      if wineboot --init >"$WINEPREFIX/.wine-run-init.log" 2>&1; then
        : >"$ready"
      else
        echo "wine-run.sh: cannot make the Wine prefix $WINEPREFIX:" >&2
        cat "$WINEPREFIX/.wine-run-init.log" >&2
        exit 125
      fi
    fi
  }
  if command -v flock >/dev/null; then
    exec 9>"$WINEPREFIX/.wine-run-lock"
    flock 9
    make_prefix
    exec 9>&-
  else
    make_prefix
  fi
fi
exec wine "$@"
