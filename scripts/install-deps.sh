#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache lld curl openssl python3 git
  libgtest-dev libgmock-dev googletest
  libxrootd-dev libxrootd-server-dev libxrootd-client-dev libxrootd-private-dev
  xrootd-server xrootd-client xrootd-server-plugins xrootd-client-plugins
  libprotobuf-dev protobuf-compiler libleveldb-dev libsnappy-dev
  libcli11-dev libfmt-dev libhiredis-dev libtsl-hopscotch-map-dev libsparsehash-dev
  libmicrohttpd-dev libzmq3-dev cppzmq-dev libssl-dev zlib1g-dev libxxhash-dev libisal-dev
  librust-blake3-dev b3sum libhighwayhash-dev uuid-dev libjemalloc-dev
  libboost-dev libboost-thread-dev libboost-system-dev libgoogle-glog-dev
  redis-server redis-tools attr gdb
  nginx-light python3-boto3 wrk linux-perf wget
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another program may hold the package manager's locks (an unattended upgrade,
# a second install run beside this one): wait for them, up to LOCK_WAIT
# seconds, instead of failing at once. apt waits for the dpkg locks itself
# with DPkg::Lock::Timeout; the lists lock of the update step has no such
# setting, so a run refused for a lock is retried until the wait is over.
LOCK_WAIT=600
apt_get() {
  local err rc waited=0 said=""
  err=$(mktemp)
  while :; do
    rc=0
    $SUDO env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || [ "$waited" -ge "$LOCK_WAIT" ] ||
       ! grep -q -e "Could not get lock" -e "Unable to lock" \
                 -e "Unable to acquire the dpkg frontend lock" "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if [ -z "$said" ]; then
      echo "install-deps: another program holds the package manager's lock;" \
           "waiting for it (up to ${LOCK_WAIT} s)"
      said=1
    fi
    sleep 5
    waited=$((waited + 5))
  done
}

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
