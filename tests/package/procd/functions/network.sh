# Stand-in for OpenWrt's /lib/functions/network.sh: network_get_ipaddr VAR INTERFACE gives
# $STANDIN_IPADDR_<interface> and fails when that is empty.
network_get_ipaddr() {
	local _addr
	eval "_addr=\${STANDIN_IPADDR_$2:-}"
	eval "$1=\$_addr"
	[ -n "$_addr" ]
}
