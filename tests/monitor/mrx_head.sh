#!/bin/sh
# Stand-in head script: the time block of a record, then a line naming the stand-in
# (MRX_HEAD_TAG, else "standin"). MRX_HEAD_SLEEP makes it hang for that many seconds first;
# MRX_HEAD_GATE makes it create "$MRX_HEAD_GATE.in" and wait (at most 30 s) until the file
# MRX_HEAD_GATE exists.
[ -n "$MRX_HEAD_SLEEP" ] && sleep "$MRX_HEAD_SLEEP"
if [ -n "$MRX_HEAD_GATE" ]; then
  : > "$MRX_HEAD_GATE.in"
  n=0
  while [ ! -e "$MRX_HEAD_GATE" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
fi
printf '<TIME>\r\n%s\r\n<HOST>\r\n%s\r\n' "$(date '+%Y/%m/%d %H:%M:%S')" "${MRX_HEAD_TAG:-standin}"
