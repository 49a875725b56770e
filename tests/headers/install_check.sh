#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs the C client
# against it twice: with the flags from pkg-config, and as a CMake project
# that uses find_package(xol).
#   install_check.sh BUILD_DIR CLIENT_SOURCE
set -eu
build=$1
client=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }

PKG_CONFIG_PATH=$tmp/prefix/lib/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs xol)
echo "pkg-config: $flags"
clang -std=c11 -fuse-ld=lld -fintegrated-as -Wall -Werror "$client" $flags -o "$tmp/client-pc"
LD_LIBRARY_PATH=$tmp/prefix/lib "$tmp/client-pc"

mkdir "$tmp/project"
cp "$client" "$tmp/project/client.c"
cat >"$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(xol_client C)
find_package(xol REQUIRED)
add_executable(client client.c)
target_link_libraries(client PRIVATE xol::xol)
CMAKE
cmake -S "$tmp/project" -B "$tmp/project/build" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_C_FLAGS=-fintegrated-as -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/project/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
"$tmp/project/build/client"
echo "installed library: pkg-config and find_package clients ran"
