#!/usr/bin/env bash
# Starts one storage node in the foreground: a real xrootd loading the node
# plug-in built under build/plugins, as root with "-R bin" (the node runs as
# uid 2). Usage: bash scripts/start-node.sh [port] [dir]
#   port  xrootd port (default 1095)
#   dir   node directory on a disk with user extended attributes and O_DIRECT
#         (default /var/tmp/kiv-node); created and given to uid 2
# The node's log is <dir>/log/node/xrootd.log. Stop it with Ctrl-C (SIGINT)
# or SIGTERM: the node ends itself with SIGKILL after its stop sequence.
# Unless KIV_BROKER_URL names a broker, the project's loopback broker
# (tests/peers/mq_broker.py) is started first on a free loopback port and
# stopped when the node ends: the node's start-up waits for a broker.
set -euo pipefail
cd "$(dirname "$0")/.."
PORT="${1:-1095}"
DIR="${2:-/var/tmp/kiv-node}"
PLUGIN="$PWD/build/plugins/libkivfst.so"

if [ ! -f "$PWD/build/plugins/libkivfst-5.so" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build --target kivfst
fi

mkdir -p "$DIR"/{admin,run,log,md,auth,data}
chown -R 2:2 "$DIR"
sed -e "s|@PORT@|$PORT|" -e "s|@DIR@|$DIR|g" -e "s|@PLUGIN@|$PLUGIN|" \
  docs/fst-node.cfg.example > "$DIR/node.cfg"
if [ -z "${KIV_BROKER_URL:-}" ]; then
  coproc BROKER { exec python3 "$PWD/tests/peers/mq_broker.py"; }
  BROKER_PID_SAVED=$BROKER_PID
  trap 'kill "$BROKER_PID_SAVED" 2>/dev/null || true' EXIT
  read -r _ BROKER_PORT <&"${BROKER[0]}"
  export KIV_BROKER_URL="root://127.0.0.1:${BROKER_PORT}//kiv/"
  echo "loopback broker on 127.0.0.1:${BROKER_PORT}"
fi
cd "$DIR"
export KIV_FST_HTTP_PORT="${KIV_FST_HTTP_PORT:-0}"
xrootd -R bin -c "$DIR/node.cfg" -n node -l "$DIR/log/xrootd.log"
