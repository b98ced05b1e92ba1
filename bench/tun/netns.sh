# Sourced by the TUN benchmark: two namespaces of this run, a device and the
# network behind its physical link, with the site's address one hop away
# (on the network's loopback, reached through the link's gateway).
set -euo pipefail
id=$$
dev="vkb${id}-dev"
net="vkb${id}-net"
devif="vkp${id}"      # the device's physical link (a name netbind takes as physical)
netif="vkq${id}"
octet=$(( id % 200 + 20 ))
link_dev="10.231.${octet}.2"
link_net="10.231.${octet}.1"
site="10.232.${octet}.1"

netns_up() {
  ip netns add "$dev"
  ip netns add "$net"
  ip link add "$devif" type veth peer name "$netif"
  ip link set "$devif" netns "$dev"
  ip link set "$netif" netns "$net"
  ip -n "$dev" link set lo up
  ip -n "$net" link set lo up
  ip -n "$dev" addr add "$link_dev/24" dev "$devif"
  ip -n "$net" addr add "$link_net/24" dev "$netif"
  ip -n "$net" addr add "$site/32" dev lo
  ip -n "$dev" link set "$devif" up
  ip -n "$net" link set "$netif" up
  ip -n "$dev" route add default via "$link_net"
}

netns_down() {
  ip netns del "$dev" 2>/dev/null || true
  ip netns del "$net" 2>/dev/null || true
}
