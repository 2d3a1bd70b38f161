#!/bin/sh
# Stand-in head script: the time block of a record, then a line naming the stand-in.
# MRX_HEAD_SLEEP makes it hang for that many seconds first.
[ -n "$MRX_HEAD_SLEEP" ] && sleep "$MRX_HEAD_SLEEP"
printf '<TIME>\r\n%s\r\n<HOST>\r\nstandin\r\n' "$(date '+%Y/%m/%d %H:%M:%S')"
