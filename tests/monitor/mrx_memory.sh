#!/bin/sh
# Stand-in memory script: the memory block with its argument; MRX_MEMORY_EXIT sets the exit
# code (no output then). Every call is logged to MRX_CALLS with its argument count.
[ -n "$MRX_CALLS" ] && printf 'memory %s [%s]\n' "$#" "$1" >> "$MRX_CALLS"
if [ -n "$MRX_MEMORY_EXIT" ]; then exit "$MRX_MEMORY_EXIT"; fi
printf '<VPAGE>\r\n%s:42\r\n' "$1"
