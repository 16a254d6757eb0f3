#!/usr/bin/env bash
# Starts one storage node in the foreground: a real xrootd loading the node
# plug-in built under build/plugins, as root with "-R bin" (the node runs as
# uid 2). Usage: bash scripts/start-node.sh [--demo] [port] [dir]
#   --demo  also start the scripted manager of the tests (build/peers),
#           (directory <dir>-mgm, its queries in <dir>-mgm/queries.log),
#           register and boot one file system under <dir>/data/fs01, and
#           print an xrdcp upload and download with capabilities sealed
#           under a node key made for the demo (<dir>/demo/symkey)
#   port    xrootd port (default 1095)
#   dir     node directory on a disk with user extended attributes and
#           O_DIRECT (default /var/tmp/kiv-node); created and given to uid 2.
#           The node loads its own copy of the plug-in from <dir>/lib: uid 2
#           may not reach the checkout (a clone in root's 0700 home)
# The node's log is <dir>/log/node/xrootd.log. Stop it with Ctrl-C (SIGINT)
# or SIGTERM: the node ends itself with SIGKILL after its stop sequence.
# Unless KIV_BROKER_URL names a broker, the project's loopback broker
# (tests/peers/mq_broker.py) is started first on a free loopback port and
# stopped when the node ends: the node's start-up waits for a broker.
# KIV_BUILD_DIR names another build directory than build/. The plug-ins of a
# sanitizer build (scripts/sanitize.sh) load only into a server that runs
# with the sanitizer runtime: with such a build directory every xrootd
# started here is started through the dynamic loader with the runtime
# preloaded into it alone (not into the programs it starts).
set -euo pipefail
cd "$(dirname "$0")/.."
DEMO=0
if [ "${1:-}" = "--demo" ]; then
  DEMO=1
  shift
fi
PORT="${1:-1095}"
DIR="${2:-/var/tmp/kiv-node}"
BUILD="${KIV_BUILD_DIR:-$PWD/build}"
CAPTOOL="$BUILD/kiv-capability"

# a sanitizer build's runtime (empty for a plain build)
RUNTIME=$(sed -n 's/^KIV_SANITIZER_RUNTIME:INTERNAL=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
TARGETS=()
[ -f "$BUILD/plugins/libkivfst-5.so" ] || TARGETS+=(kivfst)
[ -z "$RUNTIME" ] || [ -f "$BUILD/peers/libkivsanstart.so" ] || TARGETS+=(kivsanstart)
if [ "$DEMO" = 1 ]; then
  [ -f "$BUILD/peers/libkivmgmpeer-5.so" ] || TARGETS+=(kivmgmpeer)
  [ -x "$CAPTOOL" ] || TARGETS+=(kiv-capability)
fi
if [ "${#TARGETS[@]}" -gt 0 ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$BUILD" --target "${TARGETS[@]}"
fi

XROOTD=(xrootd)
if [ -n "$RUNTIME" ]; then
  # the shim beside the runtime: see tests/peers/SanitizerStartShim.cc
  XROOTD=(/lib64/ld-linux-x86-64.so.2 --preload "$RUNTIME $BUILD/peers/libkivsanstart.so"
    --argv0 xrootd "$(command -v xrootd)")
fi

mkdir -p "$DIR"/{admin,run,log,md,auth,data,lib}
# xrootd loads "libkivfst-5.so" beside the configured "libkivfst.so"
install -m 0755 "$BUILD/plugins/libkivfst-5.so" "$DIR/lib/libkivfst-5.so"
chown -R 2:2 "$DIR"
chmod 0755 "$DIR"
sed -e "s|@PORT@|$PORT|" -e "s|@DIR@|$DIR|g" -e "s|@PLUGIN@|$DIR/lib/libkivfst.so|" \
  docs/fst-node.cfg.example > "$DIR/node.cfg"

# Every process started here is stopped by its pid when the script ends
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${KIV_BROKER_URL:-}" ]; then
  coproc BROKER { exec python3 "$PWD/tests/peers/mq_broker.py"; }
  PIDS+=("$BROKER_PID")
  read -r _ BROKER_PORT <&"${BROKER[0]}"
  export KIV_BROKER_URL="root://127.0.0.1:${BROKER_PORT}//kiv/"
  echo "loopback broker on 127.0.0.1:${BROKER_PORT}"
elif [ "$DEMO" = 1 ]; then
  echo "--demo needs the loopback broker: unset KIV_BROKER_URL" >&2
  exit 2
fi

if [ "$DEMO" = 1 ]; then
  # the scripted manager: accepts commits and drops, logs every query to
  # <dir>-mgm/queries.log; runs as the xrootd account, which may not enter
  # the node's directory
  MGMDIR="${DIR%/}-mgm"
  mkdir -p "$MGMDIR"/{admin,run,log,lib} "$DIR/demo"
  chmod 0777 "$MGMDIR" "$MGMDIR"/{admin,run,log}
  chmod 0755 "$MGMDIR/lib"
  install -m 0755 "$BUILD/peers/libkivmgmpeer-5.so" "$MGMDIR/lib/libkivmgmpeer-5.so"
  # the server binds a free port itself and names it in its start-up line
  # (a port picked here and let go could be taken before it binds it)
  cat > "$MGMDIR/peer.cfg" <<CFG
xrd.port any
all.role server
all.export /
all.adminpath $MGMDIR/admin
all.pidpath $MGMDIR/run
xrootd.fslib -2 $MGMDIR/lib/libkivmgmpeer.so
CFG
  # a log of an earlier run would show its start-up line
  rm -f "$MGMDIR/log/peer/xrootd.log"
  (cd "$MGMDIR" && exec env KIV_MGM_PEER_DIR="$MGMDIR" "${XROOTD[@]}" -R xrootd \
     -c "$MGMDIR/peer.cfg" -n peer -l "$MGMDIR/log/xrootd.log") \
    >"$MGMDIR/log/stdout" 2>&1 &
  MGMPID=$!
  PIDS+=("$MGMPID")
  # however long a busy machine takes, until the server's own last start-up
  # line or its end (the layers it loads print "initialization completed"
  # lines before it; the log appears once it runs)
  MGMPORT=
  while [ -z "$MGMPORT" ] && kill -0 "$MGMPID" 2>/dev/null; do
    sleep 0.1
    [ -f "$MGMDIR/log/peer/xrootd.log" ] || continue
    MGMPORT=$(sed -n 's/^.*------ xrootd peer@[^ ]*:\([0-9][0-9]*\) initialization completed.*$/\1/p' \
      "$MGMDIR/log/peer/xrootd.log" | tail -n 1)
  done
  [ -n "$MGMPORT" ] || {
    echo "scripted manager did not start, see $MGMDIR/log" >&2
    exit 1
  }
  echo "scripted manager on 127.0.0.1:${MGMPORT} (queries in $MGMDIR/queries.log)"
  (umask 077 && head -c 32 /dev/urandom | base64 -w0 > "$DIR/demo/symkey")
fi

cd "$DIR"
export KIV_FST_HTTP_PORT="${KIV_FST_HTTP_PORT:-0}"
"${XROOTD[@]}" -R bin -c "$DIR/node.cfg" -n node -l "$DIR/log/xrootd.log" &
NODE_PID=$!
PIDS+=("$NODE_PID")

if [ "$DEMO" = 1 ]; then
  # in the background, so that a signal to this script is handled at once
  python3 "$OLDPWD/scripts/node-demo.py" "$BROKER_PORT" "$PORT" "$DIR" \
    "127.0.0.1:${MGMPORT}" "$CAPTOOL" &
  DEMO_PID=$!
  PIDS+=("$DEMO_PID")
  wait "$DEMO_PID"
fi

wait "$NODE_PID"
