#!/bin/sh
# Stand-in for the snapshot script that capturectl starts (arguments: snap "" or send <arg>).
# It logs its arguments to $QLX_temp/snap_calls.log as "<arg1>|<arg2>" and keeps the state
# files capturectl follows, as SNAP_STANDIN_MODE says:
#   cancellable (default): remote.pid, remote.starttime, a remote.cancelmsg with a message
#                          line, then waits to be cancelled
#   unstoppable:           the same with an empty remote.cancelmsg
#   quick:                 only logs its arguments and ends
#   idle:                  logs nothing, keeps no state file and waits (a snapshot script
#                          that a test gives its own state files)
#   full:                  runs the real snap into $QLX_temp/tree (port SNAP_STANDIN_PORT, else
#                          qlxd's port_no in $QLX_config/qlxd.conf), writes remote.result
#                          and ends
exec 2>/dev/null
mode=${SNAP_STANDIN_MODE:-cancellable}
[ "$mode" = idle ] && { sleep 60; exit 0; }
printf '%s|%s\n' "$1" "$2" >> "$QLX_temp/snap_calls.log"
[ "$mode" = quick ] && exit 0
echo $$ > "$QLX_data/remote.pid"
touch "$QLX_data/remote.starttime"
case $mode in
  unstoppable) : > "$QLX_data/remote.cancelmsg" ;;
  full) printf 'W0726:snapshot was canceled.\n' > "$QLX_data/remote.cancelmsg"
        port=${SNAP_STANDIN_PORT:-$(sed -n 's/^port_no=//p' "$QLX_config/qlxd.conf")}
        "$QLX_bin/snap" -p "$port" -d "$QLX_temp/tree" snap
        echo "snap end $?" > "$QLX_data/remote.result"
        rm -f "$QLX_data/remote.cancelmsg" "$QLX_data/remote.pid"
        exit 0 ;;
  *) printf 'W0726:snapshot was canceled by the operator.\nsecond line\n' \
       > "$QLX_data/remote.cancelmsg" ;;
esac
# The shell stays (no exec): its command line names the script, as capturectl checks.
sleep 60
