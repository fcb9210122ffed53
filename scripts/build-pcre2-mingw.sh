#!/bin/sh
# Builds PCRE2 (8-bit, static, with its JIT) for the Windows tesvo.exe from
# Debian's source package, with the mingw-w64 cross compiler.
#
#   scripts/build-pcre2-mingw.sh DIR
#
# Fetches the source into DIR/source with `apt-get source` (the deb-src entry
# that scripts/install-deps.sh adds), builds it in DIR/build and installs
# it into DIR/install: include/pcre2.h, lib/libpcre2-8.a and
# share/licenses/pcre2/LICENCE.  Does nothing when DIR/install is complete
# for the same source version.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
install="$dir/install"
stamp="$install/.built-from"

mkdir -p "$dir/source"
src=$(find "$dir/source" -mindepth 1 -maxdepth 1 -type d -name 'pcre2-*' | head -n 1)
if [ -z "$src" ] || [ ! -f "$dir/source/.unpacked" ]; then
  rm -rf "$dir/source"
  mkdir -p "$dir/source"
  (cd "$dir/source" && apt-get source -q pcre2 >"$dir/source.log" 2>&1) || {
    cat "$dir/source.log" >&2
    echo "$0: apt-get source pcre2 failed: run scripts/install-deps.sh (it adds the deb-src entry)" >&2
    exit 1
  }
  src=$(find "$dir/source" -mindepth 1 -maxdepth 1 -type d -name 'pcre2-*' | head -n 1)
  [ -n "$src" ] || { echo "$0: no pcre2 source folder after apt-get source" >&2; exit 1; }
  : >"$dir/source/.unpacked"
fi
version=$(basename "$src")

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] &&
   [ -f "$install/lib/libpcre2-8.a" ] && [ -f "$install/include/pcre2.h" ]; then
  exit 0
fi

echo "building $version for mingw-w64 in $dir"
rm -rf "$dir/build" "$install"
cmake -S "$src" -B "$dir/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$install" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_STATIC_LIBS=ON \
  -DPCRE2_BUILD_PCRE2_8=ON \
  -DPCRE2_BUILD_PCRE2_16=OFF \
  -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_SUPPORT_UNICODE=ON \
  -DPCRE2_BUILD_PCRE2GREP=OFF \
  -DPCRE2_BUILD_TESTS=OFF \
  -DPCRE2_SUPPORT_LIBBZ2=OFF \
  -DPCRE2_SUPPORT_LIBZ=OFF \
  -DPCRE2_SUPPORT_LIBEDIT=OFF \
  -DPCRE2_SUPPORT_LIBREADLINE=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log" >&2; exit 1; }
cmake --build "$dir/build" -j "${TESVO_PCRE2_JOBS:-4}" >"$dir/build.log" 2>&1 ||
  { tail -n 50 "$dir/build.log" >&2; exit 1; }
cmake --install "$dir/build" >>"$dir/build.log" 2>&1 ||
  { tail -n 50 "$dir/build.log" >&2; exit 1; }
mkdir -p "$install/share/licenses/pcre2"
cp "$src/LICENCE" "$install/share/licenses/pcre2/LICENCE"
echo "$version" >"$stamp"
