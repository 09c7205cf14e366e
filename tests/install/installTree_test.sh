#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the run-time layout and
# that no installed binary carries debug information, then builds C clients of
# both libraries (pkg-config) and a C++ client (find_package, and pkg-config)
# with only the installed tree on their include and link paths, and runs them
# without LD_LIBRARY_PATH: the C client tracks the demo photograph through the
# installed engine, plug-in, library and resources, with the library folder
# read-only, so its logs go to the user's state folder.
# Usage: installTree_test.sh <build dir> <clients folder> <photo sequence frames> [sanitizers]
# In a sanitizer build the clients are built with the same sanitizers: the
# installed libraries need the sanitizer runtime loaded first.
set -euo pipefail
build=$1 clients=$2 frames=$3
san=${4:+-fsanitize=$4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
lib=$prefix/lib

# The run-time layout: the plug-in and the resources beside both libraries,
# link names pointing at the versioned files, the service finding ../lib.
for f in bin/tarsinHeadTrackingServiceServer lib/libtarsinHeadTrackingEngine.so.0 lib/libzolvex.so.0 \
         lib/tarsinHeadTrackingZolvexDetectorcpu.so lib/tarsinRealsensePlayback.so lib/tarsinRealsenseV4l2.so \
         lib/assets/zolvex_resources/morvane_config \
         lib/assets/zolvex_resources/face_model_a lib/assets/zolvex_resources/blink_detector_model \
         include/tarsinHeadTracking.h include/zolvex/zolvex.h include/zolvex/zv_api.h include/zolvex/zv_types.h \
         share/tarsin/service.proto \
         lib/pkgconfig/tarsinHeadTrackingEngine.pc lib/pkgconfig/zolvex.pc \
         lib/cmake/tarsinHeadTrackingEngine/tarsinHeadTrackingEngineConfig.cmake lib/cmake/zolvex/zolvexConfig.cmake; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ ! -e "$lib/assets/demo" ] || fail "the demo's photographs were installed"
[ "$(readlink "$lib/libtarsinHeadTrackingEngine.so")" = libtarsinHeadTrackingEngine.so.0 ] || fail "engine link name"
[ "$(readlink "$lib/libzolvex.so")" = libzolvex.so.0 ] || fail "library link name"
# Nothing installed may still point into the build tree.
build_path=$(cd "$build" && pwd)
if grep -rlF "$build_path" "$lib/pkgconfig" "$lib/cmake"; then fail "package files name the build folder"; fi
for elf in "$prefix"/bin/* "$lib"/*.so*; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -qF "$build_path"; then fail "$elf searches the build folder"; fi
done
readelf -d "$prefix/bin/tarsinHeadTrackingServiceServer" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]' || fail "service RUNPATH"
# Debug information stays in the build tree.
for elf in "$prefix"/bin/* "$lib"/*.so*; do
  [ -L "$elf" ] && continue
  if readelf -S -W "$elf" | grep -qF ' .debug_'; then fail "$elf carries debug sections"; fi
done
readelf -d "$lib/tarsinHeadTrackingZolvexDetectorcpu.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "plug-in RUNPATH"

export PKG_CONFIG_PATH=$lib/pkgconfig
export CMAKE_PREFIX_PATH=$prefix
# Clients find the installed libraries by themselves (pkg-config gives the
# run path), and an installed tree that is read-only gets no log files.
unset LD_LIBRARY_PATH XDG_STATE_HOME
export HOME=$work/home
cd "$work"

# Runs a command with the installed library folder read-only: by permissions
# for a user, through a read-only bind mount in a private mount namespace for
# root (whom permissions do not stop). Returns 77 where neither can be had.
read_only_lib() {
  if [ "$(id -u)" -ne 0 ]; then
    chmod a-w "$lib"
    local status=0
    "$@" || status=$?
    chmod u+w "$lib"
    return $status
  fi
  unshare -m true 2>/dev/null || return 77
  unshare -m -- sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$lib" "$@"
}

# C, through pkg-config; run on the playback camera with the demo photograph.
cc -std=c11 -Wall -Wextra -Werror -pedantic $san "$clients/engine_client.c" -o c_client \
  $(pkg-config --cflags --libs tarsinHeadTrackingEngine) || fail "C client build"
readelf -d c_client | grep -E 'R(UN)?PATH' | grep -qF "$lib" || fail "pkg-config gave the C client no run path"
client_status=0
read_only_lib env THT_REALSENSE_DRIVER="playback:$frames" LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld \
  ./c_client > c_client.out 2>&1 || client_status=$?
if [ $client_status -eq 77 ]; then
  echo "no read-only library folder to be had here (no mount namespace): the C client runs with it writable"
  client_status=0
  THT_REALSENSE_DRIVER="playback:$frames" LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld \
    ./c_client > c_client.out 2>&1 || client_status=$?
  logs=$lib/TarsinLogs
else
  logs=$HOME/.local/state/tarsin/TarsinLogs
  [ ! -e "$lib/TarsinLogs" ] || fail "logs were written inside the read-only installed tree"
fi
[ $client_status -eq 0 ] || { cat c_client.out; fail "C client run"; }
cat c_client.out
# The engine's log, with the version its interface reports.
grep -q "version: $(sed -n 's/^Version: //p' "$lib/pkgconfig/tarsinHeadTrackingEngine.pc") " "$logs/THT-Engine.txt" \
  || { ls -R "$work/home" "$lib" | head -50; fail "no engine log with the version banner in $logs"; }
# The camera driver came from the installed tree, not the build folder.
# (pkg-config's run path names the folder as lib/pkgconfig/../../lib.)
loaded=$(sed -n 's/.*file=\([^ ]*tarsinRealsensePlayback\.so\).*/\1/p' "$work"/ld.* | head -n 1)
[ -n "$loaded" ] && [ "$(realpath -m "$loaded")" = "$(realpath -m "$lib/tarsinRealsensePlayback.so")" ] \
  || fail "the playback driver was not loaded from $lib (but from ${loaded:-nowhere})"
grep -q "^face limit 3$" c_client.out || fail "the engine did not create the plug-in's detector"
grep -q "^face at " c_client.out || fail "no face"

# C, the library's flat interface through pkg-config.
cc -std=c11 -Wall -Wextra -Werror -pedantic $san "$clients/zolvex_client.c" -o zolvex_client \
  $(pkg-config --cflags --libs zolvex) || fail "library C client build"
./zolvex_client "$lib/assets/zolvex_resources" || fail "library C client run"

# C++, through find_package (the project is written here: the tests folder
# takes every CMakeLists.txt under it into the build).
mkdir cxx-src
cp "$clients/cxx_client.cpp" cxx-src/
cat > cxx-src/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(tarsin_install_client CXX)
find_package(tarsinHeadTrackingEngine 0.6 REQUIRED)
find_package(zolvex 0.6 REQUIRED)
add_executable(cxx_client cxx_client.cpp)
target_link_libraries(cxx_client PRIVATE tarsinHeadTrackingEngine::tarsinHeadTrackingEngine zolvex::zolvex)
CMAKE
cmake -S cxx-src -B cxx -G Ninja -DCMAKE_CXX_FLAGS="$san" > cxx-configure.log || { cat cxx-configure.log; fail "C++ client configure"; }
cmake --build cxx > cxx-build.log || { cat cxx-build.log; fail "C++ client build"; }
./cxx/cxx_client "$lib/assets/zolvex_resources" || fail "C++ client (find_package) run"

# C++, through pkg-config.
g++ -Wall -Wextra -Werror $san "$clients/cxx_client.cpp" -o cxx_client_pc \
  $(pkg-config --cflags --libs zolvex tarsinHeadTrackingEngine) || fail "C++ client (pkg-config) build"
./cxx_client_pc "$lib/assets/zolvex_resources" || fail "C++ client (pkg-config) run"
echo "install tree OK"
