#!/usr/bin/env bash
# A sign-out answered just before a flood of failing sign-ins must survive both ways the server
# can end: the stop (SIGTERM: how long it takes, and whether the final save ran) and a crash
# (kill -9 a few seconds into the flood: whether the periodic save had stored it).
#
#   CORVANE_BIN=path bench/stop_under_flood.sh
#   FLOOD_CONNECTIONS=1500 FLOOD_SECONDS=30 KILL_AFTER=3 PORT=18650 bench/stop_under_flood.sh
set -euo pipefail

cd "$(dirname "$0")/.."
PORT=${PORT:-18650}
FLOOD_CONNECTIONS=${FLOOD_CONNECTIONS:-1500}
FLOOD_SECONDS=${FLOOD_SECONDS:-30}
KILL_AFTER=${KILL_AFTER:-3}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"
THREADS=2 CONNECTIONS=1 DURATION=1s
LOG_LEVEL=info  # the stop logs "Zustand gespeichert" at info
source bench/http_common.sh

# A fresh instance with its owner, signed in twice: one token is signed out before the flood.
prepare() {
  rm -rf "$WORK/data"
  start_server
  curl -fs -H 'Content-Type: application/json' \
    -d "{\"username\":\"chef\",\"password\":\"bench-passwort\",\"setup_token\":\"$(tr -d '\n' <"$WORK/setup-token")\"}" \
    "${BASE}/api/v1/auth/register" >/dev/null
  sleep 1.5  # the owner is saved
  TOKEN=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"chef","password":"bench-passwort"}' \
    "${BASE}/api/v1/auth/login" | json_field token)
  sleep 1.5  # and the session too
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer ${TOKEN}" "${BASE}/api/v1/auth/logout")
  echo "  Abmeldung: ${status}"
}

cat >"$WORK/fail.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"niemand","password":"falsch"}'
LUA

flood() { wrk -t2 -c"$FLOOD_CONNECTIONS" -d"${FLOOD_SECONDS}s" -s "$WORK/fail.lua" "${BASE}/api/v1/auth/login" >/dev/null 2>&1 & FLOOD_PID=$!; }

token_after_restart() {
  start_server
  curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${TOKEN}" "${BASE}/api/v1/users/@me/sessions"
  stop_server
}

echo "Stopp (SIGTERM) ${KILL_AFTER} s in die Flut, ${FLOOD_CONNECTIONS} Verbindungen:"
prepare
flood
sleep "$KILL_AFTER"
started=$(date +%s.%N)
kill -TERM "$SERVER_PID"
for _ in $(seq 1 1200); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$SERVER_PID" 2>/dev/null; then
  echo "  nach 60 s noch nicht beendet, kill -9"; kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
else
  wait "$SERVER_PID" && code=0 || code=$?
  printf '  beendet nach %.2f s, Exit-Code %s, %s\n' "$(echo "$(date +%s.%N) - $started" | bc)" "$code" \
    "$(grep -c 'Zustand gespeichert' "$WORK/server.log" || true)x \"Zustand gespeichert\""
fi
SERVER_PID=""
kill "$FLOOD_PID" 2>/dev/null || true; wait "$FLOOD_PID" 2>/dev/null || true
echo "  abgemeldetes Token nach Neustart: $(token_after_restart) (401 erwartet)"

echo "Absturz (kill -9) ${KILL_AFTER} s in die Flut:"
prepare
flood
sleep "$KILL_AFTER"
kill -9 "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
kill "$FLOOD_PID" 2>/dev/null || true; wait "$FLOOD_PID" 2>/dev/null || true
echo "  abgemeldetes Token nach Neustart: $(token_after_restart) (401 erwartet)"
