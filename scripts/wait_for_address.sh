# Sourced by the scripts that start a local server in the background.
#
# wait_for_address PID LOG PATTERN WHAT: waits up to 10 s for the server PID
# to print its address into LOG, as the sed pattern PATTERN's first group
# matches it, and prints the address. Ends the script with the log when the
# server stops first or never says where it listens.
wait_for_address() {
  local pid=$1 log=$2 pattern=$3 what=$4 address=""
  for _ in $(seq 100); do
    address=$(sed -n "s|$pattern|\\1|p" "$log")
    [ -n "$address" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    echo "$what did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "$address"
}
