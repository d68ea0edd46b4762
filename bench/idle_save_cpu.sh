#!/usr/bin/env bash
# CPU use of a server whose only traffic is one failed invitation check a second. The failed-attempt
# limiter marks the server data changed on every GET /api/v1/instance?invite=bad, so a save runs each
# second, while nothing that reaches a section has changed. Four members hold their whole allowance
# of encryption devices (10 each, every one with 100 key packages of 16 KiB: 64 MiB of devices).
# Prints the server's CPU use in cores over the window, from utime + stime of /proc/PID/stat.
#
#   bench/idle_save_cpu.sh                        builds the release binary, runs it on a fresh data dir
#   bench/idle_save_cpu.sh path/to/corvane-server  that binary instead (or CORVANE_BIN=path)
#   WINDOW=20 SETTLE=5 MEMBERS=4 PORT=18643 bench/idle_save_cpu.sh
#
# Compare two builds by running it once with each binary.
set -euo pipefail

if [ $# -ge 1 ]; then CORVANE_BIN=$(realpath "$1"); fi
cd "$(dirname "$0")/.."
WINDOW=${WINDOW:-20}
SETTLE=${SETTLE:-5}
MEMBERS=${MEMBERS:-4}
PORT=${PORT:-18643}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"
# Only the server helpers are used; wrk's settings are there for the shared file.
THREADS=1
CONNECTIONS=1
DURATION=1s

# The binary, the work directory and the server helpers.
source bench/http_common.sh

if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 fehlt" >&2
  exit 1
fi

DEVICES_PER_MEMBER=10
PACKAGES_PER_DEVICE=100
PACKAGE_BYTES=16384
HALF=$((PACKAGES_PER_DEVICE / 2))  # a JSON body holds at most 2 MiB: two requests per device

cat >"$WORK/idle.toml" <<TOML
bind = "${HOST}:${PORT}"
data_dir = "${WORK}/data"
setup_token_file = "${WORK}/setup-token"
join_policy = "open"
log_level = "warn"
TOML

# The two request bodies: a new device with the first half of its key packages, and the rest.
python3 - "$WORK" "$HALF" "$PACKAGE_BYTES" <<'PY'
import base64, json, os, sys
work, half, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
packages = [base64.b64encode(os.urandom(size)).decode() for _ in range(half)]
key = base64.b64encode(os.urandom(32)).decode()
with open(f"{work}/device.json", "w") as f:
    json.dump({"signature_key": key, "key_packages": packages}, f, separators=(",", ":"))
with open(f"{work}/packages.json", "w") as f:
    json.dump({"key_packages": packages}, f, separators=(",", ":"))
PY

register() {
  curl -fs -H 'Content-Type: application/json' -d "{\"username\":\"$1\",\"password\":\"bench-passwort\"$2}" \
    "${BASE}/api/v1/auth/register" | json_field token
}

start_server "$WORK/idle.toml"
for i in $(seq 1 "$MEMBERS"); do
  extra=""
  if [ "$i" -eq 1 ]; then extra=",\"setup_token\":\"$(tr -d '\n' <"$WORK/setup-token")\""; fi
  token=$(register "mitglied$i" "$extra")
  auth=(-H "Authorization: Bearer ${token}" -H 'Content-Type: application/json')
  for _ in $(seq 1 "$DEVICES_PER_MEMBER"); do
    device=$(curl -fs "${auth[@]}" --data-binary @"$WORK/device.json" "${BASE}/api/v1/devices" | json_field id)
    curl -fs -o /dev/null "${auth[@]}" --data-binary @"$WORK/packages.json" \
      "${BASE}/api/v1/devices/${device}/key-packages"
  done
done
echo "${MEMBERS} Mitglieder mit je ${DEVICES_PER_MEMBER} Geräten zu ${PACKAGES_PER_DEVICE} Key Packages à ${PACKAGE_BYTES} Bytes"

# The saves of the planted devices are done before the window opens.
sleep "$SETTLE"

cpu_ticks() { awk '{print $14 + $15}' "/proc/${SERVER_PID}/stat"; }
ticks_per_second=$(getconf CLK_TCK)
start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
for second in $(seq 1 "$WINDOW"); do
  status=$(curl -s -o /dev/null -w '%{http_code}' "${BASE}/api/v1/instance?invite=bad")
  if [ "$second" -eq 1 ] && [ "$status" != "200" ] && [ "$status" != "429" ]; then
    echo "GET /api/v1/instance?invite=bad ergab ${status}" >&2
    exit 1
  fi
  # On the second, whatever the request took.
  next=$((start_ns + second * 1000000000))
  now=$(date +%s%N)
  if [ "$now" -lt "$next" ]; then sleep "$(awk -v ns=$((next - now)) 'BEGIN {printf "%.3f", ns / 1e9}')"; fi
done
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)

awk -v ticks=$((end_ticks - start_ticks)) -v hz="$ticks_per_second" -v ns=$((end_ns - start_ns)) -v bin="$BIN" \
  'BEGIN {printf "%s: %.3f Kerne über %.1f s (ein fehlgeschlagener Einladungscode je Sekunde)\n", bin, ticks / hz / (ns / 1e9), ns / 1e9}'
