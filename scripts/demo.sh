#!/usr/bin/env bash
# Installs what is missing, builds, then runs fst-metadata-tool on a small
# sample file system: "convert" moves the records of its LevelDB database into
# the data files' "user.kiv.fmd" attributes, "inspect" reads one back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target fst-metadata-tool fst-sample-maker

SAMPLE="$PWD/build/sample"
rm -rf "$SAMPLE"
./build/fst-sample-maker "$SAMPLE/fs" "$SAMPLE/md" 7 200
DATA="$SAMPLE/fs/00000000/0000002a"
./build/fst-metadata-tool convert --fst-path "$SAMPLE/fs" --fst-metadir "$SAMPLE/md" \
  --num-threads 4 --log-file "$SAMPLE/convert.log"
./build/fst-metadata-tool inspect --path "$DATA" --log-file "$SAMPLE/inspect.log"
echo "---- conversion summary from $SAMPLE/convert.log"
grep -o 'msg="conversion successful.*' "$SAMPLE/convert.log"
ls -a "$SAMPLE/fs"
echo "---- record of $DATA, as inspect wrote it to $SAMPLE/inspect.log"
grep -v ' level=' "$SAMPLE/inspect.log"
