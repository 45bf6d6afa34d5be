#!/usr/bin/env bash
# nimbo.sh: set-up, build, test and run Nimbo on a Debian 12 machine.
#
#   ./nimbo.sh demo    install what is missing, build, start NimboTest
#   ./nimbo.sh test    install what is missing, build, run every test
#   ./nimbo.sh asan    the tests under AddressSanitizer + UBSan (build-asan/)
#   ./nimbo.sh tsan    the tests under ThreadSanitizer (build-tsan/)
#   ./nimbo.sh setup   build and start NimboSetup
#   ./nimbo.sh bench   build and run the benchmarks
#   ./nimbo.sh package build the SDK's Debian package (build/package/*.deb)
#   ./nimbo.sh windows build for x86-64 Windows (build-windows/), test under wine64
#   ./nimbo.sh windows-kit  build the Windows kit's tool chain (build-windows/toolchain), once
#
# Builds are incremental: run it again after a change.
set -euo pipefail
cd "$(dirname "$0")"

# lld: the kit's dllwrap links modules with ld.lld when it is there (a few
# milliseconds, where the system linker through the driver takes tens).
# dpkg-dev and file: cpack's Debian package generator reads the programs'
# library dependencies with them; help2man writes the commands' manual
# pages from their --help; lintian checks the package. gdb: a test debugs
# a script across a reload.
packages=(cmake ninja-build g++ lld pkg-config perl libperl-dev libssl-dev
          libgtest-dev libgmock-dev qt6-base-dev fonts-dejavu-core dpkg-dev file
          help2man lintian gdb)
# The engines Nimbo is measured against, and the chart.
bench_packages=(liblua5.4-dev libluajit-5.1-dev libtcc-dev gnuplot-nox)
# The Windows build: the MinGW-w64 cross tool chain, GoogleTest's sources to
# build with it, and Wine with a virtual display to run the results.
windows_packages=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                  googletest wine64 xvfb xauth)

need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "nimbo: installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "nimbo: these Debian packages are missing; install them as root with:"
        echo "  apt-get install -y ${missing[*]}"
        exit 1
    fi
}

build() { # build <dir> [cmake options...]
    local dir=$1; shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja "$@"
    fi
    cmake --build "$dir"
}

run_tests() { # run_tests <dir>
    local jobs
    jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
    ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

cmd=${1:-}
case "$cmd" in
    test)
        need_packages "${packages[@]}"
        build build
        run_tests build
        ;;
    asan)
        need_packages "${packages[@]}"
        build build-asan -DNIMBO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
        ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} run_tests build-asan
        ;;
    tsan)
        need_packages "${packages[@]}"
        build build-tsan -DNIMBO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
        run_tests build-tsan
        ;;
    demo)
        need_packages "${packages[@]}"
        # Only what the dialog needs: NimboTest, its glue, its script and
        # the kit beside it (not the SDK, the tools and the tests).
        [ -f build/build.ninja ] || cmake -S . -B build -G Ninja
        cmake --build build --target NimboTest
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
            echo "nimbo: no display. Run it under Xvfb: apt-get install -y xvfb xauth && xvfb-run -a ./nimbo.sh demo"
            exit 1
        fi
        cd build/host && exec ./NimboTest
        ;;
    setup)
        need_packages "${packages[@]}"
        build build
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
            echo "nimbo: no display. Run it under Xvfb: apt-get install -y xvfb xauth && xvfb-run -a ./nimbo.sh setup"
            exit 1
        fi
        cd build/sdk && exec ./NimboSetup
        ;;
    bench)
        need_packages "${packages[@]}" "${bench_packages[@]}"
        cmake -S . -B build -G Ninja -DNIMBO_BENCH=ON >/dev/null
        cmake --build build --target bench
        ;;
    package)
        need_packages "${packages[@]}"
        # Configured again, so that a maintainer given now (NIMBO_MAINTAINER)
        # and the tools installed now are taken.
        cmake -S . -B build -G Ninja ${NIMBO_MAINTAINER:+"-DNIMBO_PACKAGE_MAINTAINER=$NIMBO_MAINTAINER"} >/dev/null
        cmake --build build
        rm -f build/package/nimbo-sdk_*.deb
        cpack -G DEB --config build/CPackConfig.cmake -B build/package
        lintian --tag-display-limit 0 build/package/nimbo-sdk_*.deb
        ;;
    windows)
        need_packages "${packages[@]}" "${windows_packages[@]}"
        # What runs on this machine: NimboGen generates the Windows host's
        # glue, and the pictures are drawn here.
        [ -f build/build.ninja ] || cmake -S . -B build -G Ninja
        cmake --build build --target NimboGen sdk nimbo_host_image_files
        # A prefix of the build's own, made here, without Mono or Gecko, and
        # with windows that Wine frames itself, as Windows does.
        export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        export WINEARCH=win64
        wine64=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
        [ -f "$WINEPREFIX/system.reg" ] || echo "nimbo: creating the Wine prefix build-windows/wine"
        mkdir -p "$WINEPREFIX"
        # A virtual display for the dialogs, then one Wine server and one set
        # of Wine's own services and desktop for the whole run, all started
        # here, away from the build's and the tests' outputs: one started by
        # a test would inherit that test's output, and ctest would wait for
        # it to close until the service ends.
        # Xvfb takes the first display it can listen on and says which once
        # it is ready. Lock files alone do not tell: an X server of another
        # container or chroot on the same network holds a display's abstract
        # socket without a lock file here, and Wine would draw on that server
        # and lose its windows when it ends.
        displayfile=$(mktemp)
        Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" </dev/null >/dev/null 2>&1 &
        xvfb_pid=$!
        trap '"$wineserver" -k >/dev/null 2>&1 || true; kill $xvfb_pid 2>/dev/null || true; rm -f "$displayfile"' EXIT
        for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
        display=$(head -n 1 "$displayfile")
        if [ -z "$display" ]; then
            echo "nimbo: Xvfb did not start a display for the Windows tests" >&2
            exit 1
        fi
        export DISPLAY=":$display"
        "$wineserver" -p </dev/null >/dev/null 2>&1
        "$wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
        "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
        # A program that dies shows no crash dialog that nobody would close.
        "$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
        build build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
        run_tests build-windows
        ;;
    windows-kit)
        # Debian's cross compiler builds the Windows-hosted one, from
        # Debian's source packages (apt-get source, through an APT setup of
        # the script's own); dpkg-dev unpacks them, m4 is gmp's.
        need_packages "${windows_packages[@]}" mingw-w64-x86-64-dev dpkg-dev m4 make xz-utils
        mingw/windows-kit/build.sh build-windows/toolchain
        ;;
    *)
        sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
