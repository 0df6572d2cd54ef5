#!/usr/bin/env bash
# vornlink as a user gets it: configured and built alone from the source tree (needing only the
# compiler and OpenSSL), installed into a fresh prefix, then the example configured with
# find_package alone and built against that prefix, and built once more with pkg-config's flags;
# both programs run against a real server.
# Usage: install_check.sh SOURCE_ROOT WORK_DIR SERVER_BINARY
set -euo pipefail
src="$1"
work="$2"
server="$3"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

# Configured for another prefix: the install's own --prefix decides where everything goes, the
# package files included.
cmake -S "$src/vornlink" -B "$work/vornlink" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/nonexistent/prefix >/dev/null
cmake --build "$work/vornlink"
cmake --install "$work/vornlink" --prefix "$prefix" >/dev/null
for f in include/vornlink/vornlink.h include/vornlink/wire.h lib/libvornlink.a \
         lib/cmake/vornlink/vornlinkConfig.cmake lib/pkgconfig/vornlink.pc; do
  if [ ! -f "$prefix/$f" ]; then echo "install_check: $f was not installed" >&2; exit 1; fi
done
# Only what a user of the library needs: no server headers came along.
if [ -n "$(find "$prefix/include" -type f ! -path '*/vornlink/*')" ]; then
  echo "install_check: headers outside include/vornlink were installed" >&2
  exit 1
fi

# The example as a separate project that knows nothing of the source tree.
cp -r "$src/examples" "$work/examples-src"
cmake -S "$work/examples-src" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples"
python3 "$src/tests/tools/with_server.py" "$server" -- "$work/examples/vornlink_quickstart"

# The same program built with pkg-config's flags.
flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornlink)"
# shellcheck disable=SC2086
c++ -std=c++20 -o "$work/quickstart-pkgconfig" "$work/examples-src/quickstart.cpp" $flags
python3 "$src/tests/tools/with_server.py" "$server" -- "$work/quickstart-pkgconfig"
rm -rf "$work"
echo "install_check: vornlink installs, is found by find_package and pkg-config, and works"
