#!/usr/bin/env bash
# build.sh: the Windows-hosted MinGW-w64 tool chain of the Windows kit.
#
#   mingw/windows-kit/build.sh <out-dir>
#
# Builds gcc (C and C++) and binutils that run on x86-64 Windows and target
# it, from Debian's source packages of the versions Debian's own MinGW-w64
# cross compiler is built from, with that cross compiler, into <out-dir>
# (build-windows/toolchain). The target's libraries are not rebuilt: the
# mingw-w64 headers and C run time, libgcc and libstdc++ are copied from
# Debian's packages of the cross compiler, which match the compiler built
# here. A finished <out-dir> (its stamp file) is kept; remove it to build
# again. Sources and objects stay in <out-dir>.work until the end.
set -euo pipefail

out=$(realpath -m "${1:?usage: build.sh <out-dir>}")
work=$out.work
target=x86_64-w64-mingw32
stamp=$out/.nimbo-toolchain

if [ -f "$stamp" ]; then
    echo "nimbo: the Windows tool chain is built: $out ($(cat "$stamp"))"
    exit 0
fi

# The versions of Debian's cross compiler: the sources are the Debian
# versions its packages were built from (12.2.0-14+deb12u1+25.2 from gcc-12
# 12.2.0-14+deb12u1).
cross_gcc=$target-gcc-posix cross_gxx=$target-g++-posix
source_version() { # source_version <binary package>
    dpkg-query -W -f='${Version}' "$1" | sed 's/+[0-9][0-9]*\.[0-9].*$//'
}
gcc_source=$(source_version g++-mingw-w64-x86-64-posix)
binutils_source=$(source_version binutils-mingw-w64-x86-64)
gcc_version=${gcc_source%%-*} binutils_version=${binutils_source%%-*}
# Debian's target libraries of the posix thread model.
gcc_lib=/usr/lib/gcc/$target/${gcc_version%%.*}-posix
[ -f "$gcc_lib/libstdc++.a" ] || { echo "nimbo: no $gcc_lib/libstdc++.a" >&2; exit 1; }

jobs=${NIMBO_JOBS:-$(nproc)}
# A run that stopped short goes on where it stopped (each step leaves a
# mark in the work directory).
rm -rf "$out"
mkdir -p "$work/src" "$work/deps" "$work/stage"
log=$work/log
echo "nimbo: building the Windows tool chain in $work (about 20 minutes on 15 busy processors; log: $work/*.log)"

# Debian's source packages through an APT configuration of our own: the
# machine's sources need no deb-src lines, and nothing of its APT state is
# touched. apt-get checks each file against the signed Sources index.
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
for suite in "debian bookworm" "debian bookworm-updates" "debian-security bookworm-security"; do
    set -- $suite
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/$1 $2 main"
done > "$apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/none"
          -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o APT::Sandbox::User="$(id -un)"
          -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only \
    "gcc-${gcc_version%%.*}=$gcc_source" "binutils=$binutils_source" gmp mpfr4 mpclib3 >/dev/null)

unpack() { # unpack <archive> <dir>: the archive's one top directory as <dir>
    [ -f "$2.unpacked" ] && return 0
    rm -rf "$2" && mkdir -p "$2"
    tar -xf "$1" -C "$2" --strip-components=1
    touch "$2.unpacked"
}
cd "$work/src"
unpack binutils_$binutils_version.orig.tar.xz binutils
unpack gmp_*.orig.tar.xz gmp
unpack mpfr4_*.orig.tar.xz mpfr
unpack mpclib3_*.orig.tar.gz mpc
# Debian's gcc source holds the upstream tarball (without the manuals that
# are not free) beside its own files.
if [ ! -f gcc.unpacked ]; then
    rm -rf gcc-orig && mkdir gcc-orig && tar -xzf gcc-${gcc_version%%.*}_$gcc_version.orig.tar.gz -C gcc-orig
    unpack "$(find gcc-orig -name "gcc-$gcc_version*.tar.*" | head -1)" gcc
    rm -rf gcc-orig
fi

# Nothing of the manuals is built (makeinfo: true). gmp's tarball comes
# without its doc/ directory, which its configure still writes a Makefile
# for: a Makefile that builds nothing stands in.
export MAKEINFO=true
if [ ! -f gmp/doc/Makefile.in ]; then
    mkdir -p gmp/doc
    printf 'all install install-data install-exec check clean distclean uninstall:\n\t@:\n' > gmp/doc/Makefile.in
fi
# gcc's build checks its generated tm.texi against the manual's, which the
# tarball does not hold: the check is a stamp.
if ! grep -q '^s-tm-texi-check:' gcc/gcc/Makefile.in; then
    sed -i 's|^s-tm-texi: build/genhooks|s-tm-texi:\n\t$(STAMP) $@\ns-tm-texi-check: build/genhooks|' gcc/gcc/Makefile.in
fi

# Without debugging information: the build is faster, the tools smaller.
host_env=(CC="$cross_gcc" CXX="$cross_gxx" AR=$target-ar RANLIB=$target-ranlib
          CFLAGS=-O2 CXXFLAGS=-O2 LDFLAGS=-static)
deps=$work/deps
step() { # step <name> <dir> <configure args...>: configure, build, install
    local name=$1 dir=$2; shift 2
    [ -f "$work/$name.done" ] && return 0
    echo "nimbo:   $name"
    mkdir -p "$work/build/$name"
    (cd "$work/build/$name" &&
     env "${host_env[@]}" "$work/src/$dir/configure" --build=x86_64-linux-gnu --host=$target "$@" &&
     make -j"$jobs" &&
     make install) > "$work/$name.log" 2>&1 ||
        { echo "nimbo: the $name step failed; the end of $work/$name.log:" >&2
          tail -30 "$work/$name.log" >&2; exit 1; }
    touch "$work/$name.done"
}
# gcc's own libraries, static for the Windows host.
step gmp gmp --prefix="$deps" --disable-shared --enable-static
step mpfr mpfr --prefix="$deps" --disable-shared --enable-static --with-gmp="$deps"
step mpc mpc --prefix="$deps" --disable-shared --enable-static --with-gmp="$deps" --with-mpfr="$deps"

# The tool chain's own prefix; gcc and binutils find each other and the
# target's files relative to where they are, wherever the tree is put.
prefix=/mingw64
stage=$work/stage
binutils_step() {
    step binutils binutils --target=$target --prefix=$prefix \
        --disable-nls --disable-werror --disable-gdb --disable-gdbserver --disable-gprofng \
        --disable-sim --disable-plugins --disable-multilib --without-zstd
}
# binutils installs into the stage through DESTDIR.
make() { command make "$@" ${DESTDIR_ARG:+DESTDIR=$stage}; }
DESTDIR_ARG=1 binutils_step

# gcc: the compiler proper (all-gcc); the target's libraries are Debian's.
# The C++ headers go where Debian's cross compiler keeps them, below gcc's
# own directory: there a relocated gcc searches them before the C headers
# (below the prefix's include/ they would come after them, and the C++
# headers' #include_next would find nothing).
echo "nimbo:   gcc"
mkdir -p "$work/build/gcc"
(cd "$work/build/gcc" &&
 env "${host_env[@]}" "$work/src/gcc/configure" --build=x86_64-linux-gnu --host=$target --target=$target \
     --prefix=$prefix --enable-languages=c,c++ --enable-threads=posix \
     --disable-bootstrap --disable-libstdcxx-pch --without-isl --without-zstd \
     --disable-nls --disable-multilib --disable-shared --disable-lto --disable-plugin \
     --disable-werror --disable-win32-registry \
     --with-gxx-include-dir=$prefix/lib/gcc/$target/$gcc_version/include/c++ \
     --with-gmp="$deps" --with-mpfr="$deps" --with-mpc="$deps" &&
 command make -j"$jobs" all-gcc &&
 command make install-gcc DESTDIR="$stage") > "$work/gcc.log" 2>&1 ||
    { echo "nimbo: the gcc step failed; the end of $work/gcc.log:" >&2
      tail -30 "$work/gcc.log" >&2; exit 1; }

# The target's files from Debian's packages: the mingw-w64 headers and C
# run time (with winpthreads), libgcc and libstdc++ with their headers.
# Links are copied as the files they name: a kit moved to Windows has none.
root=$stage$prefix
mkdir -p "$root/$target"
cp -rL --preserve=timestamps /usr/$target/include /usr/$target/lib "$root/$target/"
rm -rf "$root/$target/lib/bfd-plugins"
gcc_dir=$root/lib/gcc/$target/$gcc_version
mkdir -p "$gcc_dir"
(cd "$gcc_lib" && find . -maxdepth 1 -type f \( -name '*.a' -o -name '*.o' -o -name '*.spec' \) \
     -exec cp -L --preserve=timestamps {} "$gcc_dir/" \;)
mkdir -p "$gcc_dir/include"
cp -rL --preserve=timestamps "$gcc_lib/include/c++" "$gcc_dir/include/c++"
# How the target's libgcc is linked is Debian's: its unwinder lies in
# libgcc_eh.a beside a shared libgcc, where a gcc built --disable-shared
# would link libgcc.a alone. A specs file beside gcc's libraries overrides
# the built-in entry.
"$cross_gcc" -dumpspecs | awk '/^\*libgcc:$/ { print; getline; print; print ""; exit }' > "$gcc_dir/specs"
grep -q -- '-lgcc_eh' "$gcc_dir/specs" || { echo "nimbo: the specs of $cross_gcc hold no libgcc entry" >&2; exit 1; }
# Without their debugging information the programs are a quarter of the
# size. binutils' deprecated dllwrap goes: the kit's own takes its place.
find "$root" -name '*.exe' -exec $target-strip --strip-debug {} +
rm -f "$root/bin/dllwrap.exe" "$root/bin/$target-dllwrap.exe"

mv "$root" "$out"
echo "gcc $gcc_version, binutils $binutils_version, $(date -u +%Y-%m-%dT%H:%MZ)" > "$stamp"
rm -rf "$work"
echo "nimbo: the Windows tool chain is in $out"
