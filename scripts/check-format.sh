#!/bin/sh
# Fails when a C++ file of the tree differs from what clang-format (the
# project's .clang-format) writes; `scripts/check-format.sh -i` rewrites them.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "-i" ]; then
  # shellcheck disable=SC2086
  clang-format -i $files
  exit 0
fi
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files
echo "clang-format: $(echo "$files" | wc -l) files as the style writes them"
