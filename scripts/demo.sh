#!/bin/sh
# Builds tesvo and shows its main job: a rename across a small C tree.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tesvo
tool=$(pwd)/build/default/tesvo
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
