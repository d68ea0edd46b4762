#!/usr/bin/env bash
# HTTP load against a real server on 127.0.0.1: GET /health and a signed-in GET /api/v1/state;
# then logins per second (bound by Argon2id) and signed-in requests with SESSIONS sessions in the
# session table; then chat traffic on an instance of its own: messages posted to one channel and
# to 100 channels, history pages of a channel holding HISTORY_MESSAGES messages, and accepted
# conversation commits. Prints requests per second and latency percentiles from wrk.
#
#   bench/http_load.sh                 builds the release binary, runs it on a fresh data dir
#   CORVANE_BIN=path bench/http_load.sh    uses that binary instead
#   DURATION=20s CONNECTIONS=64 THREADS=2 PORT=18640 bench/http_load.sh
#   SESSIONS=100000 bench/http_load.sh     sessions planted for the signed-in account runs
#   HISTORY_MESSAGES=1000000 bench/http_load.sh   messages planted in the history channel
#   ONLY=messages bench/http_load.sh       the chat runs alone
#
# For the state route the script plants one session in the new instance's database (sqlite3
# command-line tool needed) and signs in with its token.
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
PORT=${PORT:-18640}
SESSIONS=${SESSIONS:-100000}
HISTORY_MESSAGES=${HISTORY_MESSAGES:-1000000}
ONLY=${ONLY:-}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"

# wrk, the binary, the work directory and the server and wrk helpers.
source bench/http_common.sh

# Chat traffic on an instance of its own (open joining, so a second account can register):
# posting into one channel and into 100 channels, history pages in a channel holding
# HISTORY_MESSAGES planted messages, and commits on one conversation per connection, each
# connection following its own conversation's epoch so that every commit can be accepted.
chat_load() {
  local data="$WORK/chat-data" config="$WORK/chat.toml"
  cat >"$config" <<TOML
bind = "${HOST}:${PORT}"
data_dir = "${data}"
setup_token_file = "${WORK}/chat-setup-token"
join_policy = "open"
log_level = "warn"
TOML
  start_server "$config"
  local owner member
  owner=$(curl -fs -H 'Content-Type: application/json' \
    -d "{\"username\":\"chef\",\"password\":\"bench-passwort\",\"setup_token\":\"$(tr -d '\n' <"$WORK/chat-setup-token")\"}" \
    "${BASE}/api/v1/auth/register" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  member=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"gast","password":"bench-passwort"}' \
    "${BASE}/api/v1/auth/register" | python3 -c 'import json,sys; print(json.load(sys.stdin)["user"])')
  local auth=(-H "Authorization: Bearer ${owner}" -H 'Content-Type: application/json')
  local device
  device=$(curl -fs "${auth[@]}" -d '{"signature_key":"c2lnbmF0dXI="}' "${BASE}/api/v1/devices" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  local conversations=()
  for _ in $(seq 1 "$CONNECTIONS"); do
    conversations+=("$(curl -fs "${auth[@]}" -d "{\"members\":[${member}],\"device\":${device}}" \
      "${BASE}/api/v1/conversations" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')")
  done
  stop_server

  # 99 more text channels beside "allgemein" (4), and one channel for the history, filled
  # straight into the store: posting a million messages through HTTP would only measure posting.
  local planted
  planted=$(python3 - "$data/state.db" "$HISTORY_MESSAGES" <<'PY'
import copy, json, sqlite3, sys
db, count = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
section = lambda name: json.loads(con.execute("SELECT data FROM sections WHERE name = ?", (name,)).fetchone()[0])
community, next_id = section("community"), section("next_id")
template = community["channels"]["4"]
ids = []
for i in range(100):
    channel = copy.deepcopy(template)
    channel["id"], channel["name"], channel["position"] = next_id, f"last{i}", 100 + i
    community["channels"][str(next_id)] = channel
    ids.append(next_id)
    next_id += 1
history = ids.pop()
author = next(iter(community["members"]))
first = next_id
rows = ((history, first + i, json.dumps({"id": first + i, "channel": history, "author": int(author),
         "body": {"kind": "plaintext", "data": f"Nachricht {i} im Verlauf"}, "timestamp_ms": 1700000000000 + i},
         separators=(",", ":"), ensure_ascii=False)) for i in range(count))
con.executemany("INSERT INTO messages (channel, id, data) VALUES (?, ?, ?)", rows)
next_id += count
for name, value in (("community", community), ("next_id", next_id)):
    con.execute("UPDATE sections SET data = ? WHERE name = ?", (json.dumps(value, separators=(",", ":"), ensure_ascii=False), name))
con.commit()
print(history, first, " ".join(str(i) for i in [4] + ids[:99]))
PY
)
  local history first channels
  read -r history first channels <<<"$planted"
  local started=$SECONDS
  start_server "$config"
  echo "Chat: ${HISTORY_MESSAGES} Nachrichten im Verlaufskanal, Start in $((SECONDS - started)) s"

  local headers="wrk.headers[\"Content-Type\"] = \"application/json\"
wrk.headers[\"Authorization\"] = \"Bearer ${owner}\""
  local body='{"content":"Hallo zusammen, eine Nachricht für den Lasttest mit <@1> und etwas Text."}'
  cat >"$WORK/post_one.lua" <<LUA
wrk.method = "POST"
${headers}
wrk.body = '${body}'
LUA
  run_wrk "POST messages, 1 Kanal" -s "$WORK/post_one.lua" "${BASE}/api/v1/channels/4/messages"
  cat >"$WORK/post_many.lua" <<LUA
${headers}
local channels = { $(tr ' ' ',' <<<"$channels") }
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/api/v1/channels/" .. channels[n % #channels + 1] .. "/messages", nil, '${body}')
end
LUA
  run_wrk "POST messages, 100 Kanäle" -s "$WORK/post_many.lua" "${BASE}/"
  cat >"$WORK/history.lua" <<LUA
${headers}
request = function()
  local before = ${first} + math.random(0, ${HISTORY_MESSAGES} - 1)
  return wrk.format("GET", "/api/v1/channels/${history}/messages?limit=50&before=" .. before)
end
LUA
  run_wrk "GET Verlauf, 50 je Seite" -s "$WORK/history.lua" "${BASE}/"
  local saved_threads=$THREADS saved_connections=$CONNECTIONS
  THREADS=1 CONNECTIONS=1
  run_wrk "GET Verlauf, 1 Verbindung" -s "$WORK/history.lua" "${BASE}/"
  # One connection per wrk thread, so each thread follows its own conversation's epoch.
  THREADS=$saved_connections CONNECTIONS=$saved_connections
  cat >"$WORK/commits.lua" <<LUA
${headers}
local conversations = { $(tr ' ' ',' <<<"${conversations[*]}") }
local handed = 0
setup = function(thread)
  handed = handed + 1
  thread:set("conversation", conversations[handed])
end
local epoch = 0
request = function()
  return wrk.format("POST", "/api/v1/conversations/" .. conversation .. "/commits", nil,
    '{"device":${device},"epoch":' .. epoch .. ',"commit":"Y29tbWl0IGJ5dGVz"}')
end
response = function(status, headers, body)
  if status == 204 then
    epoch = epoch + 1
  elseif status == 409 then
    epoch = tonumber(string.match(body, "ist (%d+)")) or epoch
  end
end
LUA
  run_wrk "POST commits, ${saved_connections} Unterh." -s "$WORK/commits.lua" "${BASE}/"
  THREADS=$saved_threads CONNECTIONS=$saved_connections
  stop_server
}

if [ -z "$ONLY" ] || [ "$ONLY" = "messages" ]; then
  if command -v python3 >/dev/null 2>&1; then
    chat_load
  else
    echo "Chat: übersprungen (python3 fehlt)"
  fi
  if [ "$ONLY" = "messages" ]; then exit 0; fi
fi

start_server
echo "wrk: ${THREADS} Threads, ${CONNECTIONS} Verbindungen, ${DURATION} je Route, ${BASE}"
run_wrk "GET /health" "${BASE}/health"

TOKEN=""
if command -v sqlite3 >/dev/null 2>&1; then
  stop_server
  TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  DIGEST=$(printf '%s' "$TOKEN" | sha256sum | cut -d' ' -f1)
  sqlite3 "$WORK/data/state.db" \
    "INSERT OR REPLACE INTO sections(name, data) VALUES('sessions', '{\"${DIGEST}\":{\"id\":1,\"user\":1,\"created_ms\":0}}');"
  start_server
fi
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${TOKEN}" "${BASE}/api/v1/state")
if [ "$status" = "200" ]; then
  run_wrk "GET /api/v1/state" -H "Authorization: Bearer ${TOKEN}" "${BASE}/api/v1/state"
else
  echo "GET /api/v1/state: übersprungen (Anmeldung ergab ${status})"
fi

# Accounts: the owner registers with the setup token, then logs in over and over. Each login is
# one Argon2id verification on the blocking pool, so this measures the hashing, not the HTTP.
if ! command -v python3 >/dev/null 2>&1; then
  echo "Konten: übersprungen (python3 fehlt)"
  exit 0
fi
USERNAME=bench
PASSWORD=bench-passwort
if [ ! -s "$WORK/setup-token" ]; then
  echo "Konten: übersprungen (kein Setup-Token, die Instanz hat schon einen Owner)"
  exit 0
fi
SETUP=$(tr -d '\n' <"$WORK/setup-token")
OWNER_TOKEN=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"${USERNAME}\",\"password\":\"${PASSWORD}\",\"setup_token\":\"${SETUP}\"}" \
  "${BASE}/api/v1/auth/register" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
cat >"$WORK/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"${USERNAME}","password":"${PASSWORD}"}'
LUA
run_wrk "POST /api/v1/auth/login" -s "$WORK/login.lua" "${BASE}/api/v1/auth/login"

# Many sessions: plant SESSIONS more sessions of other users beside the owner's, then measure
# requests that look the caller's session up by digest (state) and that list the caller's own
# sessions (the owner holds one for each login above). bench/sessions_load.sh measures a member
# with two sessions, and the state route beside it.
stop_server
plant_sessions "$WORK/data/state.db" "$SESSIONS"
start_server
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${OWNER_TOKEN}" "${BASE}/api/v1/users/@me/sessions")
if [ "$status" != "200" ]; then
  echo "Viele Sitzungen: übersprungen (Anmeldung nach dem Neustart ergab ${status})"
  exit 0
fi
echo "Sitzungen in der Tabelle: über ${SESSIONS} (dazu die der Logins)"
run_wrk "GET /api/v1/state" -H "Authorization: Bearer ${OWNER_TOKEN}" "${BASE}/api/v1/state"
run_wrk "GET /users/@me/sessions" -H "Authorization: Bearer ${OWNER_TOKEN}" "${BASE}/api/v1/users/@me/sessions"
