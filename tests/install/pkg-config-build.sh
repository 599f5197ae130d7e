#!/usr/bin/env bash
# Builds and runs consumer.cc with nothing but pkg-config's flags for the
# installed package: pkg-config-build.sh <prefix> <output dir>
set -euo pipefail
prefix=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
libdir=$(pkg-config --variable=libdir zv_ots_vesk)
# The consumer also uses the resources library (an SQLite row).
g++ -std=c++20 "$here/consumer.cc" -o "$out/zv_consumer" \
  $(pkg-config --cflags --libs zv_ots_vesk zv_ots_resources) -Wl,-rpath,"$libdir"
"$out/zv_consumer"
