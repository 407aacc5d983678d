# Sourced by build.sh and fuzz.sh: the CMake arguments both builds share, in
# the array cmake_args. With ccache on the machine, what a clone elsewhere on
# it already compiled is reused: paths are hashed relative to the checkout,
# not by where it lies. Debug information is line tables and function names
# only (-g1): backtraces and sanitizer reports keep their frames and lines,
# and the heavy files compile in much less time than with full -g.
cmake_args=()
if command -v ccache >/dev/null; then
  cache="${CCACHE_DIR:-/var/cache/halvane-ccache}"
  mkdir -p "$cache"
  CCACHE_DIR="$cache" ccache --max-size=20G >/dev/null
  l="env;CCACHE_DIR=$cache;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  cmake_args+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$l" "-DCMAKE_C_COMPILER_LAUNCHER=$l")
fi
# lld links the test programs in about a third of the time the default
# linker takes; with only two cores linking is a good part of the build.
if command -v ld.lld >/dev/null; then
  for kind in EXE SHARED MODULE; do
    cmake_args+=("-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=lld")
  done
fi
hv_debug_flags() {
  cmake_args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$1")
}
