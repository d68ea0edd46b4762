#!/usr/bin/env bash
# Uploads whose last bytes arrive just before the stop's grace ends: the stop gives up on their
# stores while they run. Prints what the uploaders were answered, how long the stop took, how
# many blobs are left in files/ that no file record names after a restart (nothing would ever
# delete those), and the temporary files the cut-off stores left behind, before and after the
# restart that removes them.
#
#   CORVANE_BIN=path bench/stop_during_uploads.sh
#   UPLOADS=8 UPLOAD_MIB=8 LAST_BYTES_AFTER=4.9 PORT=18660 bench/stop_during_uploads.sh
set -euo pipefail

cd "$(dirname "$0")/.."
PORT=${PORT:-18660}
UPLOADS=${UPLOADS:-8}
UPLOAD_MIB=${UPLOAD_MIB:-8}
LAST_BYTES_AFTER=${LAST_BYTES_AFTER:-4.9}
HOST=127.0.0.1
BASE="http://${HOST}:${PORT}"
THREADS=1 CONNECTIONS=1 DURATION=1s
LOG_LEVEL=info  # the stop logs "Zustand gespeichert" at info
source bench/http_common.sh

start_server
TOKEN=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"username\":\"chef\",\"password\":\"bench-passwort\",\"setup_token\":\"$(tr -d '\n' <"$WORK/setup-token")\"}" \
  "${BASE}/api/v1/auth/register" | json_field token)
sleep 1.5  # the owner and the session are saved

echo "${UPLOADS} Uploads zu ${UPLOAD_MIB} MiB, die letzten Bytes ${LAST_BYTES_AFTER} s nach SIGTERM:"
python3 - "$HOST" "$PORT" "$TOKEN" "$SERVER_PID" "$UPLOADS" "$UPLOAD_MIB" "$LAST_BYTES_AFTER" <<'PY'
import os, signal, socket, sys, time
host, port, token, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
uploads, size, last_after = int(sys.argv[5]), int(sys.argv[6]) << 20, float(sys.argv[7])
tail = 1024
sockets = []
for i in range(uploads):
    body = os.urandom(size)  # distinct content: every upload is a blob of its own
    s = socket.create_connection((host, port))
    s.sendall((f"POST /api/v1/files HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
               f"X-Filename: upload{i}.bin\r\nContent-Type: application/octet-stream\r\n"
               f"Content-Length: {size}\r\n\r\n").encode())
    s.sendall(body[:-tail])
    sockets.append((s, body[-tail:]))
time.sleep(0.5)
started = time.monotonic()
os.kill(pid, signal.SIGTERM)
time.sleep(max(0.0, last_after - (time.monotonic() - started)))
for s, rest in sockets:
    s.sendall(rest)
answers = {}
for s, _ in sockets:
    s.settimeout(10)
    try:
        line = s.recv(4096).split(b"\r\n", 1)[0].decode() or "keine Antwort"
    except OSError:
        line = "keine Antwort"
    answers[line] = answers.get(line, 0) + 1
    s.close()
while os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z":
    time.sleep(0.02)
print(f"  beendet nach {time.monotonic() - started:.2f} s")
for line, count in sorted(answers.items()):
    print(f"  {count}x {line}")
PY
wait "$SERVER_PID" && code=0 || code=$?
SERVER_PID=""
echo "  Exit-Code ${code}, $(grep -c 'Zustand gespeichert' "$WORK/server.log" || true)x \"Zustand gespeichert\""

blobs=$(find "$WORK/data/files" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{64}' -printf '%f\n' | sort)
# The name form of a store's temporary file: "." digest "." 16 hex ".tmp".
count_temps() {
  if [ ! -d "$WORK/data/files" ]; then printf '0 (0.0 MiB)'; return; fi
  find "$WORK/data/files" -maxdepth 1 -type f -regextype egrep -regex '.*/\.[0-9a-f]{64}\.[0-9a-f]{16}\.tmp' \
    -printf '%s\n' | awk '{n++; b+=$1} END {printf "%d (%.1f MiB)", n, b/1048576}'
}
temps_before=$(count_temps)
start_server
temps_after=$(count_temps)
named=$(curl -fs -H "Authorization: Bearer ${TOKEN}" "${BASE}/api/v1/files" |
  python3 -c "import json,sys; print('\n'.join(sorted(f['sha256'] for f in json.load(sys.stdin))))")
stop_server
unnamed=$(comm -23 <(printf '%s\n' "$blobs" | sed '/^$/d') <(printf '%s\n' "$named" | sed '/^$/d') | wc -l)
echo "  Blobs in files/: $(printf '%s\n' "$blobs" | sed '/^$/d' | wc -l), davon ohne Datensatz nach Neustart: ${unnamed}"
echo "  Temporäre Dateien in files/: ${temps_before} nach dem Stopp, ${temps_after} nach dem Neustart"
