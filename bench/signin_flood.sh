#!/usr/bin/env bash
# A small download against a flood of failing sign-ins, on a real server on 127.0.0.1: the
# download's latency first idle, then while FLOOD failing sign-ins arrive PARALLEL at a time, in
# the same run. Prints the count, median, p99 and max of each in ms, and how the flood went.
#
#   bench/signin_flood.sh                          builds the release binary and measures it
#   bench/signin_flood.sh OLD_BINARY NEW_BINARY    measures each binary in turn, each on a fresh data dir
#   CORVANE_BIN=path FLOOD=1200 PARALLEL=200 IDLE_DOWNLOADS=50 FILE_BYTES=1024 PORT=18643 bench/signin_flood.sh
#
# Downloads run one after the other on fresh connections for as long as the flood lasts.
set -euo pipefail

BINARIES=()
for binary in "$@"; do BINARIES+=("$(realpath "$binary")"); done
if [ "${#BINARIES[@]}" -gt 0 ]; then CORVANE_BIN=${BINARIES[0]}; fi

cd "$(dirname "$0")/.."
FLOOD=${FLOOD:-1200}
PARALLEL=${PARALLEL:-200}
IDLE_DOWNLOADS=${IDLE_DOWNLOADS:-50}
FILE_BYTES=${FILE_BYTES:-1024}
PORT=${PORT:-18643}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"

# The binary, the work directory with its config.toml, start_server and stop_server.
source bench/http_common.sh
if [ "${#BINARIES[@]}" -eq 0 ]; then BINARIES=("$(realpath "$BIN")"); fi

# summary NAME FILE: FILE holds one "status seconds" line per download.
summary() {
  sort -g -k2 "$2" | awk -v name="$1" '
    { ms[NR] = $2 * 1000; if ($1 != 200) failed++ }
    END {
      if (NR == 0) { printf "  %-6s no downloads\n", name; exit }
      p99 = int(NR * 0.99 + 0.999)
      printf "  %-6s %5d downloads   median %9.1f ms   p99 %9.1f ms   max %9.1f ms%s\n", name, NR,
        ms[int((NR + 1) / 2)], ms[p99], ms[NR], (failed ? sprintf("   not 200: %d", failed) : "")
    }'
}

download() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer ${TOKEN}" \
    "${BASE}/api/v1/files/${FILE_ID}"
}

for BIN in "${BINARIES[@]}"; do
  echo "$BIN"
  rm -rf "$WORK/data" "$WORK/setup-token"
  start_server "$WORK/config.toml"
  SETUP=$(tr -d '\n' <"$WORK/setup-token")
  TOKEN=$(curl -fs -H 'Content-Type: application/json' \
    -d "{\"username\":\"bench\",\"password\":\"passwort123\",\"setup_token\":\"${SETUP}\"}" \
    "${BASE}/api/v1/auth/register" | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')
  head -c "$FILE_BYTES" /dev/urandom >"$WORK/small.bin"
  FILE_ID=$(curl -fs -H "Authorization: Bearer ${TOKEN}" -H 'x-filename: small.bin' \
    --data-binary @"$WORK/small.bin" "${BASE}/api/v1/files" | sed -E 's/^\{"id":([0-9]+)\}.*/\1/')

  : >"$WORK/idle"
  for _ in $(seq 1 "$IDLE_DOWNLOADS"); do download >>"$WORK/idle"; done

  # The query only makes every sign-in its own URL; the route ignores it. Statuses go to stderr.
  start=$(date +%s.%N)
  curl -s --no-progress-meter -Z --parallel-max "$PARALLEL" --parallel-immediate -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"daneben"}' -w '%{stderr}%{http_code}\n' \
    "${BASE}/api/v1/auth/login?[1-${FLOOD}]" >/dev/null 2>"$WORK/flood" &
  flood_pid=$!
  : >"$WORK/busy"
  while kill -0 "$flood_pid" 2>/dev/null; do download >>"$WORK/busy"; done
  wait "$flood_pid" || true
  end=$(date +%s.%N)

  summary idle "$WORK/idle"
  summary flood "$WORK/busy"
  awk -v s="$start" -v e="$end" -v n="$FLOOD" '
    $1 ~ /^[0-9][0-9][0-9]$/ { count[$1]++ }  # curl mixes its progress lines in
    END {
      printf "  %d sign-ins in %.1f s; answers:", n, e - s
      for (status in count) printf " %s x%d", (status == "000" ? "none" : status), count[status]
      printf "\n"
    }' "$WORK/flood"
  stop_server
done
