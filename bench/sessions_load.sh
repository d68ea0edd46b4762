#!/usr/bin/env bash
# One member's own rows against everyone else's requests, with SESSIONS sessions of other users in
# the session table: GET /api/v1/users/@me/sessions of a member with two sessions, another
# member's GET /api/v1/state alone, and that state route again while the first member lists its
# sessions on LIST_CONNECTIONS connections at the same time. Prints requests per second and
# latency percentiles from wrk, and the state route's rate under the listing as a share of its
# rate alone.
#
#   bench/sessions_load.sh                        builds the release binary, runs it on a fresh data dir
#   CORVANE_BIN=path SESSIONS=100000 DURATION=10s bench/sessions_load.sh
#   CONNECTIONS=32 (listing alone)  STATE_CONNECTIONS=8  LIST_CONNECTIONS=2  THREADS=2  PORT=18642
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
STATE_CONNECTIONS=${STATE_CONNECTIONS:-8}
LIST_CONNECTIONS=${LIST_CONNECTIONS:-2}
THREADS=${THREADS:-2}
PORT=${PORT:-18642}
SESSIONS=${SESSIONS:-100000}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"

# wrk, the binary, the work directory and the server and wrk helpers.
source bench/http_common.sh

if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 fehlt" >&2
  exit 1
fi

cat >"$WORK/sessions.toml" <<TOML
bind = "${HOST}:${PORT}"
data_dir = "${WORK}/data"
setup_token_file = "${WORK}/setup-token"
join_policy = "open"
log_level = "warn"
TOML

token_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'; }
register() {
  curl -fs -H 'Content-Type: application/json' -d "{\"username\":\"$1\",\"password\":\"bench-passwort\"$2}" \
    "${BASE}/api/v1/auth/register" | token_of
}

start_server "$WORK/sessions.toml"
register chef ",\"setup_token\":\"$(tr -d '\n' <"$WORK/setup-token")\"" >/dev/null
LISTER=$(register leser "")
curl -fs -H 'Content-Type: application/json' -d '{"username":"leser","password":"bench-passwort"}' \
  "${BASE}/api/v1/auth/login" >/dev/null
OTHER=$(register andere "")
stop_server

plant_sessions "$WORK/data/state.db" "$SESSIONS"
start_server "$WORK/sessions.toml"
for token in "$LISTER" "$OTHER"; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${token}" "${BASE}/api/v1/state")
  if [ "$status" != "200" ]; then
    echo "Anmeldung nach dem Neustart ergab ${status}" >&2
    exit 1
  fi
done
echo "Sitzungen anderer in der Tabelle: ${SESSIONS}; wrk: ${THREADS} Threads, ${DURATION} je Lauf"


run_wrk "Sitzungsliste, ${CONNECTIONS} Verb." -H "Authorization: Bearer ${LISTER}" "${BASE}/api/v1/users/@me/sessions"

saved=$CONNECTIONS
CONNECTIONS=$STATE_CONNECTIONS
alone=$(run_wrk "state, ${STATE_CONNECTIONS} Verb., allein" -H "Authorization: Bearer ${OTHER}" "${BASE}/api/v1/state")
echo "$alone"

# Both at once, for the same time: the listing in the background, the state route measured.
CONNECTIONS=$LIST_CONNECTIONS
run_wrk "Sitzungsliste, ${LIST_CONNECTIONS} Verb." -H "Authorization: Bearer ${LISTER}" \
  "${BASE}/api/v1/users/@me/sessions" >"$WORK/listing.out" &
listing=$!
CONNECTIONS=$STATE_CONNECTIONS
beside=$(run_wrk "state, ${STATE_CONNECTIONS} Verb., daneben" -H "Authorization: Bearer ${OTHER}" "${BASE}/api/v1/state")
wait "$listing"
CONNECTIONS=$saved
echo "$beside"
cat "$WORK/listing.out"

# The name columns hold spaces, so the rate is the field before "req/s".
rate() { awk '{for (i = 2; i <= NF; i++) if ($i == "req/s") {print $(i - 1); exit}}' <<<"$1"; }
python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f"state neben der Sitzungsliste: {100 * b / a:.1f} % der Rate allein")' \
  "$(rate "$alone")" "$(rate "$beside")"
