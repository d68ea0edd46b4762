#!/usr/bin/env bash
# Upload and download of a 25 MiB file through a real server on 127.0.0.1, beside `cp` of the
# same file on the same disk in the same run as the ceiling. Prints MB/s (10^6 bytes per second)
# of each, best of RUNS, and the ratio to cp.
#
#   bench/file_transfer.sh                    builds the release binary, runs it on a fresh data dir
#   CORVANE_BIN=path RUNS=5 PORT=18641 bench/file_transfer.sh
#
# Each upload sends different bytes (a counter in the first bytes), so every upload writes and
# flushes a new blob instead of finding its content already stored. cp neither flushes nor syncs.
set -euo pipefail

cd "$(dirname "$0")/.."
RUNS=${RUNS:-5}
PORT=${PORT:-18641}
SIZE=$((25 * 1024 * 1024))
BASE="http://127.0.0.1:${PORT}"

BIN=${CORVANE_BIN:-}
if [ -z "$BIN" ]; then
  make build-release JOBS="${JOBS:-3}" >/dev/null
  BIN=build/release/server/corvane-server
fi

WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -INT "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/config.toml" <<TOML
bind = "127.0.0.1:${PORT}"
data_dir = "${WORK}/data"
setup_token_file = "${WORK}/setup-token"
log_level = "warn"
TOML

"$BIN" "$WORK/config.toml" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do
  if curl -fs "${BASE}/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
SETUP=$(tr -d '\n' <"$WORK/setup-token")
TOKEN=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"password\":\"passwort123\",\"setup_token\":\"${SETUP}\"}" \
  "${BASE}/api/v1/auth/register" | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')

head -c "$SIZE" /dev/urandom >"$WORK/source.bin"
mbps() { awk -v b="$SIZE" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
best_cp=0 best_up=0 best_down=0
for run in $(seq 1 "$RUNS"); do
  printf '%08d' "$run" | dd of="$WORK/source.bin" conv=notrunc status=none
  start=$(date +%s.%N)
  cp "$WORK/source.bin" "$WORK/copy.bin"
  end=$(date +%s.%N)
  cp_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  rm -f "$WORK/copy.bin"

  reply=$(curl -fs -H "Authorization: Bearer ${TOKEN}" -H 'x-filename: bench.bin' -H 'Expect:' \
    --data-binary @"$WORK/source.bin" -w ' %{time_total}' "${BASE}/api/v1/files")
  id=$(echo "$reply" | sed -E 's/^\{"id":([0-9]+)\}.*/\1/')
  up_s=${reply##* }
  down_s=$(curl -fs -H "Authorization: Bearer ${TOKEN}" -o "$WORK/down.bin" -w '%{time_total}' \
    "${BASE}/api/v1/files/${id}")
  cmp -s "$WORK/source.bin" "$WORK/down.bin" || { echo "download differs from upload" >&2; exit 1; }
  rm -f "$WORK/down.bin"

  printf 'run %d: cp %s MB/s, upload %s MB/s, download %s MB/s\n' "$run" "$(mbps "$cp_s")" "$(mbps "$up_s")" \
    "$(mbps "$down_s")"
  best_cp=$(awk -v a="$best_cp" -v b="$(mbps "$cp_s")" 'BEGIN { print (b > a ? b : a) }')
  best_up=$(awk -v a="$best_up" -v b="$(mbps "$up_s")" 'BEGIN { print (b > a ? b : a) }')
  best_down=$(awk -v a="$best_down" -v b="$(mbps "$down_s")" 'BEGIN { print (b > a ? b : a) }')
done
awk -v c="$best_cp" -v u="$best_up" -v d="$best_down" 'BEGIN {
  printf "best: cp %.1f MB/s, upload %.1f MB/s (%.0f %% of cp), download %.1f MB/s (%.0f %% of cp)\n", c, u, 100 * u / c, d, 100 * d / c
}'
