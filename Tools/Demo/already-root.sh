#!/bin/sh
# The elevation helper for a run that already has administrator rights: it
# runs the program with its one argument string, as the elevated launch hands
# them over ([helper, executable, argument-string]).
[ "$(id -u)" = 0 ] || { echo "already-root.sh: not root" >&2; exit 126; }
program=$1
shift
exec "$program" "$@"
