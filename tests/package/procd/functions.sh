# Stand-in for OpenWrt's /lib/functions.sh: the uci configuration helpers. config_load NAME reads
# $IPKG_INSTROOT/etc/config/NAME, whose uci syntax is run as shell with config, option and list
# defined here (as uci's own loader does with "uci export").

config() {
	CONFIG_SECTION="${2:-cfg$$}"
	eval "CONFIG_${CONFIG_SECTION}_TYPE=\$1"
}

option() {
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}

list() {
	local _items
	eval "_items=\${CONFIG_${CONFIG_SECTION}_$1:-}"
	eval "CONFIG_${CONFIG_SECTION}_$1=\"\${_items:+\$_items }\$2\""
}

config_load() {
	local file="$IPKG_INSTROOT/etc/config/$1"
	[ -f "$file" ] || return 1
	. "$file"
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() {
	eval "$1=\${CONFIG_$2_$3:-\$4}"
}

# config_get_bool VAR SECTION OPTION [DEFAULT]: 1 or 0.
config_get_bool() {
	local _bool
	config_get _bool "$2" "$3" "$4"
	case "$_bool" in
		1|on|true|yes|enabled) _bool=1 ;;
		0|off|false|no|disabled) _bool=0 ;;
		*) _bool="$4" ;;
	esac
	eval "$1=\$_bool"
}
