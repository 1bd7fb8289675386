#!/usr/bin/env bash
# Builds the test guest's boot disk from Debian packages, without root:
#   build_guest.sh OUT_DIR AGENT
# OUT_DIR/guest.vdi is a disk with one FAT partition holding syslinux, the
# kernel of Debian's linux-image-amd64 and an initramfs of busybox-static, the
# kernel modules the guest needs (floppy, virtio, 9p, the network card) and
# AGENT, the guest agent. The packages are fetched with apt-get download and
# unpacked with dpkg-deb -x; nothing is installed.
#
# The disk is built once per OUT_DIR and rebuilt only when the agent or this
# script is newer. Exit status 77 (with a line saying why) when a tool or a
# package cannot be had here, so that the tests that need the guest are
# skipped instead of failing; any other failure is an error.
set -euo pipefail

out=${1:?usage: build_guest.sh OUT_DIR AGENT}
agent=${2:?usage: build_guest.sh OUT_DIR AGENT}
script_dir=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
disk="$out/guest.vdi"

skip() {
  echo "guest not built: $*"
  exit 77
}

# One build at a time per OUT_DIR; the others wait and reuse its disk.
exec 9>"$out/.lock"
flock 9
if [ -f "$disk" ] && [ "$disk" -nt "$agent" ] && [ "$disk" -nt "$0" ] &&
  [ "$disk" -nt "$script_dir/init.sh" ] && [ "$disk" -nt "$script_dir/guest-job.sh" ] &&
  [ "$disk" -nt "$script_dir/network-up.sh" ]; then
  echo "$disk"
  exit 0
fi

for tool in apt-get apt-cache dpkg-deb objcopy cpio gzip mkfs.vfat syslinux mcopy qemu-img; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
mbr=/usr/lib/syslinux/mbr/mbr.bin
[ -f "$mbr" ] || skip "$mbr is missing (package syslinux-common)"
[ -x "$agent" ] || { echo "the guest agent $agent is missing"; exit 1; }

# The kernel package that linux-image-amd64 points to, and busybox-static.
debs="$out/debs"
mkdir -p "$debs"
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
for package in "$kernel_package" busybox-static; do
  if ! ls "$debs/${package}"_*.deb >/dev/null 2>&1; then
    (cd "$debs" && apt-get download -q "$package" >/dev/null 2>&1) ||
      skip "apt-get download $package failed"
  fi
done

# Unpacked once; a rebuild for a new agent only makes the initramfs and disk.
unpack() {
  local package=$1 target="$out/unpacked/$1"
  if [ ! -f "$target/.complete" ]; then
    rm -rf "$target"
    mkdir -p "$target"
    dpkg-deb -x "$(ls "$debs/${package}"_*.deb | head -n 1)" "$target"
    touch "$target/.complete"
  fi
}
unpack "$kernel_package"
unpack busybox-static
kernel="$out/unpacked/$kernel_package"
vmlinuz=$(ls "$kernel"/boot/vmlinuz-* | head -n 1)
modules_dir=$(ls -d "$kernel"/lib/modules/*/kernel | head -n 1)

work=$(mktemp -d "$out/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The kernel ships no modules.dep and the host has no depmod: each module's
# .modinfo section names what it depends on, so the load order is worked out
# here, every module after the ones it needs.
declare -A module_path=()
while IFS= read -r file; do
  name=${file##*/}
  name=${name%.ko}
  module_path[${name//-/_}]=$file
done < <(find "$modules_dir" -name '*.ko')
declare -A placed=()
order=()
place() {
  local name=${1//-/_}
  [ -n "${placed[$name]:-}" ] && return 0
  local file=${module_path[$name]:-}
  [ -n "$file" ] || { echo "kernel module $name not found"; exit 1; }
  placed[$name]=1
  local depends
  depends=$(objcopy -O binary --only-section=.modinfo "$file" /dev/stdout | tr '\0' '\n' |
    sed -n 's/^depends=//p')
  local dependency
  for dependency in ${depends//,/ }; do place "$dependency"; done
  order+=("$name")
}
for wanted in floppy virtio_pci 9pnet_virtio 9p virtio_net; do place "$wanted"; done

root="$work/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,mnt,tmp,lib/modules}
cp "$out/unpacked/busybox-static/bin/busybox" "$root/bin/busybox"
for applet in sh insmod mount umount sleep cat echo poweroff wc md5sum cut ip udhcpc httpd mkdir; do ln -s busybox "$root/bin/$applet"; done
for name in "${order[@]}"; do
  cp "${module_path[$name]}" "$root/lib/modules/$name.ko"
  echo "$name" >>"$root/lib/modules/order"
done
cp "$script_dir/init.sh" "$root/init"
chmod 755 "$root/init"
cp "$agent" "$root/bin/vmtender-guest"
cp "$script_dir/guest-job.sh" "$root/guest-job.sh"
cp "$script_dir/network-up.sh" "$root/network-up.sh"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) >"$work/initrd.gz"

# A FAT partition at 1 MiB with syslinux, behind syslinux's MBR.
cat >"$work/syslinux.cfg" <<'CFG'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL vmlinuz
  APPEND initrd=initrd.gz console=ttyS0 panic=-1 quiet loglevel=3
CFG
part="$work/part.img"
part_sectors=$((32 * 2048))
truncate -s $((part_sectors * 512)) "$part"
mkfs.vfat -h 2048 -n ZORVAGUEST "$part" >/dev/null
syslinux --install "$part"
mcopy -i "$part" "$vmlinuz" ::vmlinuz
mcopy -i "$part" "$work/initrd.gz" ::initrd.gz
mcopy -i "$part" "$work/syslinux.cfg" ::syslinux.cfg
raw="$work/disk.img"
truncate -s $((2048 * 512)) "$raw"
cat "$part" >>"$raw"
dd if="$mbr" of="$raw" bs=440 count=1 conv=notrunc status=none
# Partition entry 1: active, type 0x0e (FAT16, LBA), from sector 2048.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
printf "\\x80\\xfe\\xff\\xff\\x0e\\xfe\\xff\\xff$(le32 2048)$(le32 $part_sectors)" |
  dd of="$raw" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$raw" bs=1 seek=510 conv=notrunc status=none
qemu-img convert -f raw -O vdi "$raw" "$work/guest.vdi"
mv -f "$work/guest.vdi" "$disk"
echo "$disk"
