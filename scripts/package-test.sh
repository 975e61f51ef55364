#!/usr/bin/env bash
# Installs a configured release build into a scratch prefix and builds and runs the
# consumer project (package/consumer) against it twice: through find_package and
# through pkg-config alone.   Usage: scripts/package-test.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
echo "package: installed $(find "$prefix/include" -name '*.h' | wc -l) headers, $(ls "$prefix/lib"/*.a | wc -l) archives"

cmake -S package/consumer -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release > "$scratch/configure.log"
cmake --build "$scratch/cmake" -j "$(nproc)" > "$scratch/build.log"
"$scratch/cmake/kwlib_consumer"

PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
g++ -O1 -o "$scratch/kwlib_consumer_pc" package/consumer/Consumer.cpp $(pkg-config --cflags --libs kwlib)
"$scratch/kwlib_consumer_pc"
echo "package: the consumer built and ran through find_package and through pkg-config"
