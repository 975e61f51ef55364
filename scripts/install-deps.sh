#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: apt is only called when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold git
  clang libclang-rt-14-dev
  libgoogle-perftools-dev
  liblog4cxx-dev libapr1-dev libaprutil1-dev
  libcurl4-openssl-dev zlib1g-dev libminizip-dev
  libcrypto++-dev
  libjsoncpp-dev libjsonparser-dev
  libtinyxml-dev
  libtbb-dev
  unixodbc unixodbc-dev libsqliteodbc
  libgtest-dev libgmock-dev googletest libbenchmark-dev libisal-dev
  libprotobuf-dev protobuf-compiler
  prometheus-cpp-dev
  libvulkan1
  imagemagick libcereal-dev
  zip unzip procps
  python3 openssl
  libsigc++-2.0-dev
  libeigen3-dev
  libmuparser-dev
  lldb gdb
  iso-codes
  libenet-dev
  libhwloc-dev
  libnoise-dev
  gettext locales
  rapidjson-dev
  nginx
  libcgal-dev
  libxml2-utils libstb-dev
)
packages+=(libbullet-dev)
packages+=(libdw-dev)
# The desktop's url opener (Open_Url's default) and the curl tool (download and upload
# benchmarks' baseline).
packages+=(xdg-utils curl)
packages+=(libminiupnpc-dev libevent-dev)
# The embedded browser: the engine, its X11 pieces, and a virtual display with software
# GL for its tests.
packages+=(libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxext-dev libxtst-dev xvfb libgl1-mesa-dri fonts-dejavu-core)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# One decimal-comma locale, so that the tests of texts that must not follow the
# process locale run on every machine.
generate_test_locale() {
  if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    echo "install-deps: generating the de_DE.UTF-8 locale"
    $sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  generate_test_locale
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# nginx is only started by tests, in the foreground: its install must not start the
# package's service.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
generate_test_locale
