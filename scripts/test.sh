#!/bin/sh
# The whole test suite: the C++ files as clang-format writes them, native
# (warnings as errors; as root this also builds, checks, installs and
# removes the .deb), native under AddressSanitizer and UBSan, native under
# ThreadSanitizer, and the Windows tesvo.exe under Wine.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "=== format ==="
scripts/check-format.sh
for preset in ci asan tsan windows; do
  echo "=== $preset ==="
  cmake --workflow --preset "$preset" --fresh
done
