#!/usr/bin/env bash
# Starts and stops the Kafka broker stand-in whose topic creation reply cannot be read
# (broker.py) for tests.
#   broker.sh start DIR   prints its port
#   broker.sh stop DIR
# DIR holds the stand-in's files: broker.pid, ports, requests.jsonl, broker.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: broker.sh start|stop DIR}
dir=${2:?usage: broker.sh start|stop DIR}

case $cmd in
start)
  mkdir -p "$dir"
  rm -f "$dir/ports"
  /usr/bin/python3 "$here/broker.py" --dir "$dir" >"$dir/broker.log" 2>&1 &
  echo $! >"$dir/broker.pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/ports" ]; then
      cat "$dir/ports"
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/broker.pid")" 2>/dev/null; then
      cat "$dir/broker.log" >&2
      exit 1
    fi
    sleep 0.02
  done
  echo "broker stand-in did not start" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/broker.pid" ] || exit 0
  pid=$(cat "$dir/broker.pid")
  kill -TERM "$pid" 2>/dev/null || true
  # A stopped stand-in may linger as a zombie of whoever adopted it; that counts as gone.
  for _ in $(seq 1 100); do
    state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    [ -z "$state" ] || [ "${state#Z}" != "$state" ] && break
    sleep 0.02
  done
  rm -f "$dir/broker.pid"
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
