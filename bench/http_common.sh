# Shared by the HTTP load scripts, sourced after HOST, PORT, BASE, THREADS, CONNECTIONS and
# DURATION (and LOG_LEVEL, warn when unset) are set and the working directory is the repository:
# installs wrk when missing, picks the binary (CORVANE_BIN, or a fresh release build), makes the
# work directory $WORK with its config.toml (removed on exit, the server stopped), and defines
# start_server, stop_server, run_wrk, json_field and plant_sessions.
if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk fehlt, wird installiert"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends wrk >/dev/null \
    || { "${sudo_cmd[@]}" apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends wrk >/dev/null; }
fi

BIN=${CORVANE_BIN:-}
if [ -z "$BIN" ]; then
  make build-release JOBS="${JOBS:-3}" >/dev/null
  BIN=build/release/server/corvane-server
fi

WORK=$(mktemp -d)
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
bind = "${HOST}:${PORT}"
data_dir = "${WORK}/data"
setup_token_file = "${WORK}/setup-token"
log_level = "${LOG_LEVEL:-warn}"
TOML

start_server() {
  "$BIN" "${1:-$WORK/config.toml}" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    if curl -fs "${BASE}/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "Server antwortet nicht:" >&2
  cat "$WORK/server.log" >&2
  exit 1
}

stop_server() {
  kill -INT "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# The value of one top-level key of the JSON object on standard input.
json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)[\"$1\"])"; }

# Prints one result line per route: requests per second and the latency percentiles.
run_wrk() {
  local name=$1
  shift
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@")
  local rps p50 p75 p90 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p75=$(awk '$1=="75%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-22s %10s req/s   p50 %-9s p75 %-9s p90 %-9s p99 %-9s%s\n' "$name" "$rps" "$p50" "$p75" "$p90" "$p99" \
    "${non2xx:+   non-2xx: $non2xx}"
}

# plant_sessions DB COUNT: adds COUNT sessions of as many other users (ids from 10 000 000) to the
# stored sessions of a stopped server's database, as a long-lived instance collects them.
plant_sessions() {
  python3 - "$1" "$2" <<'PY'
import hashlib, json, os, sqlite3, sys
db, count = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
row = con.execute("SELECT data FROM sections WHERE name = 'sessions'").fetchone()
sessions = json.loads(row[0]) if row else {}
for i in range(count):
    digest = hashlib.sha256(os.urandom(32).hex().encode()).hexdigest()
    sessions[digest] = {"id": 10_000_000 + i, "user": 10_000_000 + i, "created_ms": 0}
con.execute("INSERT OR REPLACE INTO sections(name, data) VALUES('sessions', ?)", (json.dumps(sessions, separators=(",", ":")),))
con.commit()
PY
}
