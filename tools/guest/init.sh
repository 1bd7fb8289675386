#!/bin/sh
# The test guest's init: mount the kernel's file systems, load the modules in
# the order worked out when the initramfs was built, hand over to the agent.
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
exec 0</dev/console 1>/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
while read -r module; do
  insmod "/lib/modules/$module.ko" || echo "Guest Log: cannot load $module"
done </lib/modules/order
exec /bin/vmtender-guest test-agent
