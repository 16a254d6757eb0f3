#!/usr/bin/env bash
# Starts one storage node in the foreground: a real xrootd loading the node
# plug-in built under build/plugins, as root with "-R bin" (the node runs as
# uid 2). Usage: bash scripts/start-node.sh [port] [dir]
#   port  xrootd port (default 1095)
#   dir   node directory on a disk with user extended attributes and O_DIRECT
#         (default /var/tmp/kiv-node); created and given to uid 2
# The node's log is <dir>/log/node/xrootd.log. Stop it with Ctrl-C (SIGINT)
# or SIGTERM: the node ends itself with SIGKILL after its stop sequence.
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
cd "$DIR"
export KIV_FST_HTTP_PORT="${KIV_FST_HTTP_PORT:-0}"
exec xrootd -R bin -c "$DIR/node.cfg" -n node -l "$DIR/log/xrootd.log"
