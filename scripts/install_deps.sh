#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking VornDB needs.
# Idempotent and non-interactive; runs `apt-get update` once per call.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libasio-dev libssl-dev openssl libargon2-dev argon2
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libutf8proc-dev libhowardhinnant-date-dev libedit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  procps python3 python3-pip postgresql libpq-dev
)
# The drivers' tests: Python's pip (the Python driver installs offline with it) and Node.js with
# npm (the Node.js driver is compiled with TypeScript from the npm registry). A machine that
# already has node and npm keeps them, whatever packaged them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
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
