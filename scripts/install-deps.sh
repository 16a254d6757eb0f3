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
  nginx-light python3-boto3 wrk linux-perf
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
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
