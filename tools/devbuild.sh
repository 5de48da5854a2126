#!/usr/bin/env bash
# Developer build: compiles the named extension targets (default: all) in a
# build folder of their own and writes the modules into src/corvane, so that
# `PYTHONPATH=src python -m pytest ...` runs against them without installing.
#   tools/devbuild.sh [--fast] [target ...]
#     targets: _orvex32 orvex32 orvex32_dag wrapper fastcodec
#     --fast: -O1, no link-time optimisation, in build/fast. One edited .cpp
#             then costs one -O1 compile and a plain link instead of the
#             whole module's LTO pass; the modules are slower, so measure
#             with the default (Release, LTO) build, which is what wheels and
#             CI use.
# CORVANE_DEV_BUILD_DIR picks the build folder (default build/dev, or
# build/fast with --fast). CORVANE_WERROR=ON turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
fast=0
if [ "${1:-}" = "--fast" ]; then
  fast=1
  shift
fi
if [ "$fast" = 1 ]; then
  build_dir=${CORVANE_DEV_BUILD_DIR:-build/fast}
  # RelWithDebInfo at -O1: fast enough for the test suite; -g1 keeps line
  # tables for a debugger at a fraction of full debug info's compile time,
  # and pybind11 leaves this build type unstripped.
  # CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF, once defined, keeps pybind11
  # from adding its -flto to the modules.
  build_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
              -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)
else
  build_dir=${CORVANE_DEV_BUILD_DIR:-build/dev}
  build_args=(-DCMAKE_BUILD_TYPE=Release)
fi
werror=${CORVANE_WERROR:-OFF}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja "${build_args[@]}" -DCORVANE_WERROR="$werror" \
    -DCORVANE_INPLACE=ON -DCORVANE_BUILD_TESTS=ON \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$(command -v python)" >/dev/null
fi
if [ $# -eq 0 ]; then
  cmake --build "$build_dir"
else
  cmake --build "$build_dir" --target "$@"
fi
