# make_product_dir DIR: makes the product directory where it is missing, with config/
# (and an empty policy file, which the demo display fills) and logs/. What exists
# keeps the owner and modes an administrator gave it. Nothing in it may be written by
# group or others, or qvttask refuses to start; the demo display of another user reads
# config/policy.cfg, so only logs/ is closed to others.
make_product_dir() {
	[ -d "$1" ] || install -d -m 0755 "$1"
	[ -d "$1/config" ] || install -d -m 0755 "$1/config"
	[ -d "$1/logs" ] || install -d -m 0750 "$1/logs"
	[ -e "$1/config/policy.cfg" ] || install -m 0644 /dev/null "$1/config/policy.cfg"
}
