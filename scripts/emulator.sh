# Sourced by the demo scripts: starts the local emulation of the service with
# one account whose password is made up for this run.
#
#   start_emulator WORK USER QUOTA_BYTES [EMULATOR OPTION...]
#
# The password goes into WORK/password (0600), which dravel-cli reads with
# --password-file, and reaches the emulator through a 0600 account file: it is
# never on a command line (visible in the process list) and never printed.
# Afterwards emulator_pid is set and SELVO_FTP_HOST, SELVO_FTP_PORT,
# SELVO_CA_FILE and SELVO_WEB_BASE are exported; the emulator's output is in
# WORK/emulator.log. stop_emulator stops it.

emulator_pid=""

start_emulator() {
  local work="$1" user="$2" quota="$3" old_umask
  old_umask=$(umask)
  umask 077
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$work/password"
  printf '%s:%s:%s\n' "$user" "$(cat "$work/password")" "$quota" > "$work/accounts"
  umask "$old_umask"
  # In its own session: a Ctrl-C in the terminal reaches the script, which
  # stops things in order (the drive before the server it writes to).
  setsid /usr/bin/python3 tools/selvo_emulator.py --root "$work/service" --state-file "$work/emulator.json" \
    --account-file "$work/accounts" "${@:4}" >"$work/emulator.log" 2>&1 </dev/null &
  emulator_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/emulator.json" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.log"; return 1; }
    sleep 0.1
  done
  rm -f "$work/accounts"
  [ -s "$work/emulator.json" ] || { echo "The emulator did not start within 20 s"; return 1; }
  export SELVO_FTP_HOST=127.0.0.1
  SELVO_FTP_PORT=$(emulator_state "$work" ftp_port)
  SELVO_CA_FILE=$(emulator_state "$work" ca_file)
  SELVO_WEB_BASE=http://127.0.0.1:$(emulator_state "$work" http_port)
  export SELVO_FTP_PORT SELVO_CA_FILE SELVO_WEB_BASE
}

emulator_state() {
  /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1/emulator.json" "$2"
}

stop_emulator() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  emulator_pid=""
}
