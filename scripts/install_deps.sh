#!/usr/bin/env bash
# Installs the Debian packages VornDB needs. Idempotent and non-interactive; runs
# `apt-get update` once per call, and only when a package is missing.
#
# Usage: scripts/install_deps.sh               everything: building, testing, fuzzing and
#                                              benchmarking (scripts/test.sh, .ci/run)
#        scripts/install_deps.sh --build-only  only what the release build of vorndb_server and
#                                              vorndb_cli (-DVORNDB_TESTS=OFF -DVORNDB_BENCH=OFF)
#                                              and running them need (scripts/setup.sh)
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: install_deps.sh [--build-only]
  (no option)    install every package that building, testing, fuzzing and benchmarking need
  --build-only   install only what the release build of vorndb_server and vorndb_cli and
                 running them need (no test, fuzz or benchmark packages)
USAGE
}

build_only=0
case "$#:${1:-}" in
  0:) ;;
  1:--build-only) build_only=1 ;;
  1:--help | 1:-h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

# The release build without tests and benchmarks: the compiler and build tools, and the
# libraries the root CMakeLists.txt finds (OpenSSL, fmt, spdlog, nlohmann_json, tomlplusplus,
# date, utf8proc, argon2, libedit; asio is header-only, included by the server). openssl makes
# setup.sh's secrets, procps gives ps/pgrep for looking at the running server.
packages=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev libssl-dev openssl libargon2-dev
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libutf8proc-dev libhowardhinnant-date-dev libedit-dev
  procps
)
if [ "$build_only" -eq 0 ]; then
  # Tests (GoogleTest, the Python tools and driver tests), the fuzz targets (clang), the
  # benchmark (PostgreSQL and its client library), git and the argon2 command line tool.
  packages+=(
    git argon2
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    python3 python3-pip postgresql libpq-dev
  )
  # The drivers' tests: Python's pip (the Python driver installs offline with it) and Node.js
  # with npm (the Node.js driver is compiled with TypeScript from the npm registry). A machine
  # that already has node and npm keeps them, whatever packaged them.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install_deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install_deps: installed ${missing[*]}"
