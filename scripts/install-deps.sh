#!/usr/bin/env bash
# Installs the Debian packages the kit needs to build and test, skipping
# apt-get entirely when everything is already there.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ googletest libgtest-dev python3 sox
    gcc-powerpc-linux-gnu g++-powerpc-linux-gnu binutils-powerpc-linux-gnu
    libc6-dev-powerpc-cross qemu-user libisal-dev strace acl
    clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "==> packages: all present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "==> installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
echo "==> packages installed"
