#!/bin/sh
# Stand-in disk script: the disk block listing its argument; MRX_DISK_EXIT sets the exit
# code (no output then). Every call is logged to MRX_CALLS with its argument count.
[ -n "$MRX_CALLS" ] && printf 'disk %s [%s]\n' "$#" "$1" >> "$MRX_CALLS"
if [ -n "$MRX_DISK_EXIT" ]; then exit "$MRX_DISK_EXIT"; fi
printf '<DISK>\r\n%s:10:20\r\n</DISK>\r\n' "$1"
