#!/bin/sh
# Builds tesvo and shows its main job: a rename across a small C tree.
# Needs only the native toolchain; the tests are not built.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTESVO_TESTS=OFF >/dev/null
cmake --build build/demo --target tesvo
tool=$(pwd)/build/demo/tesvo
demo=$(mktemp -d)
mkdir -p "$demo/src/net" "$demo/include"
printf '#include "buf.h"\nint buf_len(struct buf *b) { return b->len; }\n' > "$demo/src/buf.c"
printf 'struct buf { int len; };\nint buf_len(struct buf *b);\n' > "$demo/include/buf.h"
printf '/* buf_length stays: not the whole word */\nint buf_length;\nint n = buf_len(0);\n' > "$demo/src/net/send.c"
printf 'buf_len in a text file is not in the mask\n' > "$demo/notes.txt"
cd "$demo"
echo "\$ tesvo buf_len buffer_length"
"$tool" buf_len buffer_length
echo
for f in include/buf.h src/buf.c src/net/send.c notes.txt; do
  echo "--- $f"; cat "$f"
done
rm -rf "$demo"
