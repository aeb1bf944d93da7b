#!/bin/sh
### BEGIN INIT INFO
# Provides:          QOR
# Required-Start:    $remote_fs $syslog
# Required-Stop:     $remote_fs $syslog
# Should-Start:      $network $time
# Should-Stop:       $network $time
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: vesk QOR device daemon.
### END INIT INFO

VESK_ROOT=/vesk
PIDFILE=/var/run/qor-daemon.pid
DAEMON="$VESK_ROOT/services/qor-daemon/current/bin/qor-daemon"

start() {
  "$DAEMON" --start --startup-mode >/dev/null 2>&1 &
  exit_code=$?
  pid=$!
  echo "$pid" > "$PIDFILE"
  echo "qor-daemon start pid:[$pid] exit_code:[$exit_code]"
}

stop() {
  "$DAEMON" --stop
  exit_code=$?
  if [ -f "$PIDFILE" ]; then
    rm -f "$PIDFILE"
  fi
  if [ "$exit_code" -eq 0 ]; then
    echo "qor-daemon service not running"
    exit 1
  fi
  echo "qor-daemon service stopped [$exit_code]"
}

status() {
  "$DAEMON" --status
  exit_code=$?
  echo "check status exit: $exit_code"
  if [ "$exit_code" -eq 0 ]; then
    echo "qor-daemon service not running"
    exit 1
  elif [ "$exit_code" -eq 2 ]; then
    echo "qor-daemon service is running but old"
  else
    echo "qor-daemon service is running"
  fi
}

case "$1" in
  start)
    start
    ;;
  stop)
    stop
    ;;
  restart)
    "$0" stop
    "$0" start
    ;;
  status)
    status
    ;;
  *)
    echo "Usage: $0 {start|stop|status|restart}"
    ;;
esac

exit 0
