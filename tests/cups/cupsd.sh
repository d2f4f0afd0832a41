# A private CUPS scheduler and a loopback raw printer for tests and benchmarks. Source this file;
# it only defines functions. Everything lives in one temp folder and stops by process id.
#
#   kv_cups_start        folder, config, cupsd; exports CUPS_SERVER and KV_CUPS_DIR
#   kv_sink_start        the loopback raw printer; exports KV_CUPS_SINK_DIR and KV_SINK_PORT
#   kv_sink_start_mode   NAME MODE: another loopback printer that misbehaves as MODE says (see
#                        sink.py); its files go to $KV_CUPS_DIR/sink-NAME, its port to KV_MODE_PORT
#   kv_cups_add_queue    NAME URI [PPD]: an enabled, accepting queue
#   kv_cups_stop_daemon  stops cupsd (the folder stays)
#   kv_cups_restart_forgetting DIR [NEXT]  stops the cupsd of folder DIR, drops every job it knew,
#                        starts it again (any process may: the daemon's process id is kept in
#                        DIR/cupsd.pid). With NEXT, the scheduler's state on disk says the next job
#                        is number NEXT, as after a power cut that came before it wrote its state:
#                        the numbers it hands out again are those of jobs it forgot
#   kv_cups_restart_history DIR Yes|No  restarts the cupsd of folder DIR keeping its jobs, with
#                        PreserveJobHistory set so (No: a job is gone from the scheduler the moment
#                        it ends)
#   kv_cups_cleanup      stops everything this file started and removes the folder

KV_CUPSD_PID=""
KV_SINK_PID=""
KV_SINK_PIDS=()
KV_CUPS_DIR=""

kv_cups_start() {
  # A short path (the socket path must fit in 108 bytes) whose parents all carry o+x: filters and
  # backends run as the user lp and must reach the spool files.
  KV_CUPS_DIR=$(mktemp -d /tmp/kvcups.XXXXXX) || return 1
  chmod 0755 "$KV_CUPS_DIR"
  mkdir -p "$KV_CUPS_DIR"/{spool/tmp,cache,state,log,ppd,out}
  chmod 0755 "$KV_CUPS_DIR"/out
  cat >"$KV_CUPS_DIR/cups-files.conf" <<CONF
ServerRoot $KV_CUPS_DIR
RequestRoot $KV_CUPS_DIR/spool
TempDir $KV_CUPS_DIR/spool/tmp
CacheDir $KV_CUPS_DIR/cache
StateDir $KV_CUPS_DIR/state
AccessLog $KV_CUPS_DIR/log/access_log
ErrorLog $KV_CUPS_DIR/log/error_log
PageLog $KV_CUPS_DIR/log/page_log
Printcap $KV_CUPS_DIR/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
FileDevice Yes
CONF
  # LimitRequestBody makes an oversized document fail part-way, which is how the tests reach the
  # "job broke off" path for real.
  cat >"$KV_CUPS_DIR/cupsd.conf" <<CONF
Listen $KV_CUPS_DIR/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel ${KV_CUPS_LOGLEVEL:-warn}
LimitRequestBody ${KV_CUPS_BODY_LIMIT:-4194304}
PreserveJobHistory Yes
DefaultPolicy open
<Policy open>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
  export CUPS_SERVER="$KV_CUPS_DIR/cups.sock"
  export KV_CUPS_DIR
  if ! cupsd -t -c "$KV_CUPS_DIR/cupsd.conf" -s "$KV_CUPS_DIR/cups-files.conf" >"$KV_CUPS_DIR/log/check" 2>&1; then
    cat "$KV_CUPS_DIR/log/check" >&2
    return 1
  fi
  cupsd -f -c "$KV_CUPS_DIR/cupsd.conf" -s "$KV_CUPS_DIR/cups-files.conf" &
  KV_CUPSD_PID=$!
  echo "$KV_CUPSD_PID" >"$KV_CUPS_DIR/cupsd.pid"
  local i
  for i in $(seq 1 100); do
    # lpstat always exits 0; only its text tells.
    [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ] && return 0
    kill -0 "$KV_CUPSD_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "cupsd did not come up; its log:" >&2
  cat "$KV_CUPS_DIR/log/error_log" >&2 2>/dev/null
  return 1
}

kv_sink_start() {
  KV_CUPS_SINK_DIR="$KV_CUPS_DIR/sink"
  kv_sink_run "$KV_CUPS_SINK_DIR" normal || return 1
  KV_SINK_PID=$KV_STARTED_PID
  KV_SINK_PORT=$(cat "$KV_CUPS_SINK_DIR/port")
  export KV_CUPS_SINK_DIR KV_SINK_PORT
}

# Starts sink.py for OUT_DIR in MODE and waits for its port file; sets KV_STARTED_PID.
kv_sink_run() {
  local dir=$1 mode=$2 i
  mkdir -p "$dir"
  python3 "$(dirname "${BASH_SOURCE[0]}")/sink.py" "$dir" "$mode" &
  KV_STARTED_PID=$!
  KV_SINK_PIDS+=("$KV_STARTED_PID")
  for i in $(seq 1 100); do
    [ -f "$dir/port" ] && return 0
    kill -0 "$KV_STARTED_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the loopback printer ($mode) did not come up" >&2
  return 1
}

kv_sink_start_mode() {
  local name=$1 mode=$2
  kv_sink_run "$KV_CUPS_DIR/sink-$name" "$mode" || return 1
  KV_MODE_PORT=$(cat "$KV_CUPS_DIR/sink-$name/port")
}

kv_cups_add_queue() {
  local name=$1 uri=$2 ppd=${3:-}
  # -E after -p: before it, -E means "encrypt".
  if [ -n "$ppd" ]; then
    lpadmin -p "$name" -E -v "$uri" -P "$ppd" 2>&1 | grep -v -i 'deprecated' >&2
  else
    lpadmin -p "$name" -E -v "$uri" >&2
  fi
  lpstat -p "$name" >/dev/null 2>&1
}

kv_cups_stop_daemon() {
  # The daemon may have been started again by another process since (kv_cups_restart_forgetting):
  # the file knows its current id.
  local pid=$KV_CUPSD_PID i
  [ -n "$KV_CUPS_DIR" ] && [ -f "$KV_CUPS_DIR/cupsd.pid" ] && pid=$(cat "$KV_CUPS_DIR/cupsd.pid")
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  KV_CUPSD_PID=""
  [ -n "$KV_CUPS_DIR" ] && rm -f "$KV_CUPS_DIR/cupsd.pid"
}

# Stops the cupsd of folder DIR by the process id in DIR/cupsd.pid.
kv_cups_halt() {
  local dir=$1 pid i
  [ -n "$dir" ] && [ -f "$dir/cupsd.pid" ] || return 1
  pid=$(cat "$dir/cupsd.pid")
  kill "$pid" 2>/dev/null
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
}

# Starts the cupsd of folder DIR again and waits until it answers.
kv_cups_resume() {
  local dir=$1 i
  cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/cupsd.pid"
  for i in $(seq 1 100); do
    [ "$(CUPS_SERVER="$dir/cups.sock" lpstat -r 2>/dev/null)" = "scheduler is running" ] && return 0
    sleep 0.05
  done
  return 1
}

kv_cups_restart_forgetting() {
  local dir=$1 next=${2:-}
  kv_cups_halt "$dir" || return 1
  rm -f "$dir/cache/job.cache" "$dir"/spool/c[0-9]* "$dir"/spool/d[0-9]*
  if [ -n "$next" ]; then
    printf '# Job cache file for CUPS\nNextJobId %d\n' "$next" >"$dir/cache/job.cache"
  fi
  kv_cups_resume "$dir"
}

kv_cups_restart_history() {
  local dir=$1 keep=$2
  kv_cups_halt "$dir" || return 1
  sed -i "s/^PreserveJobHistory .*/PreserveJobHistory $keep/" "$dir/cupsd.conf"
  kv_cups_resume "$dir"
}

kv_cups_cleanup() {
  kv_cups_stop_daemon
  if [ -n "$KV_SINK_PID" ]; then
    kill "$KV_SINK_PID" 2>/dev/null
    wait "$KV_SINK_PID" 2>/dev/null
    KV_SINK_PID=""
  fi
  local pid
  for pid in "${KV_SINK_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  KV_SINK_PIDS=()
  if [ -n "$KV_CUPS_DIR" ] && [ -d "$KV_CUPS_DIR" ]; then
    rm -rf "$KV_CUPS_DIR"
  fi
  KV_CUPS_DIR=""
}
