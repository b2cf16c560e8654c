#!/usr/bin/env bash
# Builds Qt 5.15 for 64-bit Windows (QtCore, QtNetwork, QtTest; no GUI) with
# Debian's mingw-w64 compiler (posix threads), from Debian's own
# qtbase-opensource-src, into PREFIX. `./lpc windows` runs it when the
# prebuilt Qt isn't there. Slow: about 5 minutes on 15 cores, far longer on 2.
#
#   tools/build-qt5-mingw.sh WORK_DIR PREFIX
#
# Needs the deb-src index of bookworm, which it keeps in a private apt folder
# under WORK_DIR, so the system's apt configuration stays as it is.
set -euo pipefail
WORK=$1
PREFIX=$2
mkdir -p "$WORK/apt/lists/partial" "$WORK/src" "$WORK/build"
cat > "$WORK/apt/src.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
APT=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$WORK/apt"
     -o "Dir::State::Lists=$WORK/apt/lists")
echo "build-qt5-mingw: fetching Debian's qtbase source"
apt-get "${APT[@]}" update > "$WORK/apt.log" 2>&1
(cd "$WORK/src" && apt-get "${APT[@]}" source --download-only qtbase-opensource-src >> "$WORK/apt.log" 2>&1)
tar -C "$WORK/src" -xf "$WORK"/src/qtbase-opensource-src_*.orig.tar.xz
SRCDIR=$(find "$WORK/src" -maxdepth 1 -type d -name 'qtbase*' | head -n 1)
# The posix-thread compilers by name, without switching the system's
# alternatives: Qt's mkspec calls $CROSS_COMPILE{gcc,g++}, so a folder of
# links in front of PATH gives it those.
mkdir -p "$WORK/bin"
for tool in gcc g++; do
    ln -sf "/usr/bin/x86_64-w64-mingw32-$tool-posix" "$WORK/bin/x86_64-w64-mingw32-$tool"
done
export PATH="$WORK/bin:$PATH"
echo "build-qt5-mingw: configuring and building Qt (slow)"
cd "$WORK/build"
"$SRCDIR/configure" -prefix "$PREFIX" -extprefix "$PREFIX" -hostprefix "$PREFIX" \
    -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
    -opensource -confirm-license -release -shared -no-gui -no-widgets -no-opengl \
    -no-dbus -no-icu -no-openssl -no-sql-sqlite -no-sql-odbc -qt-zlib -qt-pcre \
    -nomake examples -nomake tests -no-feature-sql -no-feature-xml -no-feature-concurrent \
    > "$WORK/configure.log" 2>&1
make -j"${JOBS:-$(nproc)}" > "$WORK/make.log" 2>&1
make install > "$WORK/install.log" 2>&1
# The compiler's runtime DLLs, which every program it builds needs beside it.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    f=$(x86_64-w64-mingw32-g++ -print-file-name="$dll")
    [ -f "$f" ] || f=$(find /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32 -name "$dll" | grep posix | head -n 1)
    [ -f "$f" ] || f=$(find /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32 -name "$dll" | head -n 1)
    cp "$f" "$PREFIX/bin/"
done
echo "build-qt5-mingw: Qt is in $PREFIX"
