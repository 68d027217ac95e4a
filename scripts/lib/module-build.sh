# Sourced by the debugging scripts: builds the module with CMake into a
# build directory of its own (the module in .venv is left as it is) and lays
# it out as an installation would be, the module beside its header helper.
#
#   module_build DIR [CMAKE_OPTION...]
#
# Sets `site` to the installed layout's folder and `module` to the module's
# path in it. Holds DIR's lock while it builds, so two runs never build into
# one folder at once.
module_build() {
    local build=$1
    shift
    mkdir -p "$build"
    exec 9>"$build/.lock"
    flock 9
    .venv/bin/cmake -S . -B "$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
        "$@" > "$build/configure.log"
    .venv/bin/cmake --build "$build" > "$build/build.log" || { cat "$build/build.log"; return 1; }
    site="$build/site"
    rm -rf "$site"
    .venv/bin/cmake --install "$build" --prefix "$site" > "$build/install.log"
    module=$(ls "$site"/Vextrum_netcdf*.so)
    exec 9>&-
}
