#!/bin/sh
# The test guest's network, for the tests that need one (the agent's word
# network=1): an address from the virtual network's DHCP server, and a page
# on port 80 that a port forward of the host can fetch. udhcpc calls this
# script again, with the lease's event as its argument.
case "$1" in
  bound | renew)
    ip addr add "$ip/${mask:-24}" dev "$interface"
    ip route add default via "$router"
    exit 0
    ;;
  deconfig | leasefail | nak) exit 0 ;;
esac
ip link set lo up
ip link set eth0 up
udhcpc -i eth0 -n -q -t 5 -s /network-up.sh >/dev/null 2>&1 || exit 1
mkdir -p /www
echo "page of the test guest" >/www/index.html
httpd -p 80 -h /www
