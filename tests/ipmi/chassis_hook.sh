#!/bin/sh
# ipmi_sim chassis control hook: records every call in DIR/chassis.log and keeps the power
# state in DIR/power. Called as: chassis_hook.sh DIR set|get ITEM [VALUE]
dir=$1
shift
echo "$(date +%s.%N) $*" >> "$dir/chassis.log"
case "$1 $2" in
"set power") echo "$3" > "$dir/power" ;;
"set shutdown") echo 0 > "$dir/power" ;;
"get power") echo "power:$(cat "$dir/power" 2>/dev/null || echo 1)" ;;
esac
exit 0
