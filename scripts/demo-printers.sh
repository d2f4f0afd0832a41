# The demo's virtual printers: a private CUPS with "Kitchen", a raw socket queue whose receiver
# draws each ESC/POS ticket as a PNG of the paper, and "Receipt", a socket queue that passes the
# printed page's PDF on to a receiver that draws it with pdftoppm. Source this file, then call
# kv_demo_printers_start OUT_DIR; every printout lands in OUT_DIR and is announced on one line
# in $KV_CUPS_DIR/kitchen.out or receipt.out. It exports CUPS_SERVER, which the application reads.
# kv_demo_printers_stop stops everything by process id.

# shellcheck source=../tests/cups/cupsd.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/cups/cupsd.sh"

kv_demo_receiver_pids=()

kv_demo_receiver() {  # kind out_dir; sets kv_demo_port
  local kind=$1 out=$2 port_file
  port_file="$KV_CUPS_DIR/$kind.port"
  python3 -u "$(dirname "${BASH_SOURCE[0]}")/../tools/escpos/escpos_png.py" serve --port 0 \
    --out "$out" --kind "$kind" --port-file "$port_file" >"$KV_CUPS_DIR/$kind.out" 2>&1 &
  kv_demo_receiver_pids+=($!)
  local i
  for i in $(seq 1 100); do
    [ -s "$port_file" ] && { kv_demo_port=$(cat "$port_file"); return 0; }
    sleep 0.05
  done
  echo "the virtual $kind printer did not start" >&2
  return 1
}

kv_demo_printers_start() {
  local out=$1 kitchen receipt
  mkdir -p "$out"
  kv_cups_start || return 1
  kv_demo_receiver kitchen "$out" || return 1
  kitchen=$kv_demo_port
  kv_demo_receiver receipt "$out" || return 1
  receipt=$kv_demo_port
  kv_cups_add_queue Kitchen "socket://127.0.0.1:$kitchen" || return 1
  kv_cups_add_queue Receipt "socket://127.0.0.1:$receipt" \
    "$(dirname "${BASH_SOURCE[0]}")/../tests/cups/roll.ppd" || return 1
}

kv_demo_printers_stop() {
  local pid
  for pid in "${kv_demo_receiver_pids[@]}"; do kill "$pid" 2>/dev/null; done
  kv_demo_receiver_pids=()
  kv_cups_cleanup
}
