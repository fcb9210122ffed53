#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is private to the build, so tests neither use nor change the
# user's own ~/.wine.
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs on a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
