#!/usr/bin/env bash
# Installs what building and testing need, through apt-get, when it is missing.
set -euo pipefail
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# QEMU VM control: QMP is JSON, read with a header-only library.
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
# The real guest of the qemu tests: QEMU itself, and the user-space tools that
# build its boot disk (the kernel and busybox are fetched with apt-get download).
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
command -v qemu-img >/dev/null || missing+=(qemu-utils)
command -v syslinux >/dev/null || missing+=(syslinux)
[ -f /usr/lib/syslinux/mbr/mbr.bin ] || missing+=(syslinux-common)
command -v mcopy >/dev/null || missing+=(mtools)
command -v mkfs.vfat >/dev/null || missing+=(dosfstools)
command -v cpio >/dev/null || missing+=(cpio)
command -v objcopy >/dev/null || missing+=(binutils)
# The fuzz targets (make fuzz): clang and its libFuzzer and sanitizer runtimes.
command -v clang++ >/dev/null || missing+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  missing+=(libclang-rt-dev)
# The man pages: checked with groff, read with man after the Debian
# package's install (make dist).
command -v groff >/dev/null || missing+=(groff-base)
command -v man >/dev/null || missing+=(man-db)
command -v dpkg-deb >/dev/null || missing+=(dpkg)
# The i686 tree builds GoogleTest from the sources Debian ships with it.
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
# The 32-bit x86 build (g++ -m32) and the static release binaries: the
# compiler's 32-bit libraries and the C library's, static archives included.
if ! command -v g++ >/dev/null || [ ! -f "$(g++ -m32 -print-file-name=libstdc++.a)" ] ||
  [ ! -f "$(g++ -m32 -print-file-name=libc.a)" ]; then
  missing+=(g++-multilib)
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
