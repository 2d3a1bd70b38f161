#!/bin/sh
# Stand-in for the remote maintenance service check: ends as RC_STATUS_STANDIN says
# (a number: that exit code; "kill": by SIGKILL).
case ${RC_STATUS_STANDIN:-0} in
  kill) kill -9 $$ ;;
  *) exit "${RC_STATUS_STANDIN:-0}" ;;
esac
