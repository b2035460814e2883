#!/bin/sh
# Compiler launcher of the lock analysis: runs the compile for its diagnostics only
# (-fsyntax-only; the dependency file is still written) and leaves an empty object file behind,
# so that ninja counts the step as done until a source or header changes.
out=
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then out=$argument; fi
  previous=$argument
done
"$@" -fsyntax-only || exit $?
if [ -n "$out" ]; then : >"$out"; fi
