# Stand-in for OpenWrt's /lib/functions/procd.sh: every helper appends its call to $PROCD_LOG.

procd_record() {
	{
		printf '%s' "$1"
		shift
		for arg in "$@"; do
			printf '\037%s' "$arg"
		done
		printf '\n'
	} >> "$PROCD_LOG"
}

procd_open_service() { procd_record procd_open_service "$@"; }
procd_close_service() { procd_record procd_close_service "$@"; }
procd_open_instance() { procd_record procd_open_instance "$@"; }
procd_close_instance() { procd_record procd_close_instance "$@"; }
procd_set_param() { procd_record procd_set_param "$@"; }
procd_append_param() { procd_record procd_append_param "$@"; }
procd_add_reload_trigger() { procd_record procd_add_reload_trigger "$@"; }
procd_add_interface_trigger() { procd_record procd_add_interface_trigger "$@"; }
