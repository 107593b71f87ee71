# Sourced by the scripts that run the main job's example programs
# (scripts/main.sh, scripts/install-check.sh).
#
# run_examples PYTHON: prints the three modules' versions, then runs the
# example programs with the interpreter PYTHON, in the caller's folder and
# environment (where PYTHON finds the modules), each against a test front
# started on 127.0.0.1 for it: examples/main.py (the client) and
# examples/callbacks.py (the callback form) against the scripted exchange,
# examples/quotes.py against the level-1 front, examples/depth.py against the
# level-2 front. Returns 1 when a front did not start or an example failed.
# The fronts run by Debian's python3 with the test front (tests/) on
# PYTHONPATH, from the checkout, whatever the caller's folder and environment.

examples_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# with_front NAME FRONT-ARGUMENT... -- EXAMPLE-COMMAND...: starts the front (it
# prints its address first and ends when its input ends, so with the calling
# shell too, or when its lifetime has passed), runs the example command with
# --front ADDRESS added, then closes the front's input and waits for it.
with_front() {
  local name=$1 front=()
  shift
  while [[ $1 != -- ]]; do
    front+=("$1")
    shift
  done
  shift
  coproc FRONT {
    cd "$examples_root" && PYTHONPATH="$examples_root/tests" exec /usr/bin/python3 "${front[@]}" --lifetime 300
  }
  local pid=$FRONT_PID out=${FRONT[0]} in=${FRONT[1]} address= status=0
  read -r -t 20 address <&"$out" || true
  if [[ $address == tcp://127.0.0.1:* ]]; then
    echo "$name at $address"
    timeout 120 "$@" --front "$address" || status=$?
  else
    echo "the $name did not start" >&2
    status=1
  fi
  exec {in}>&-
  wait "$pid" 2>/dev/null || true
  return $status
}

run_examples() {
  local python=$1 status=0
  "$python" -c 'import ordergate, quotegate, depthgate
print("versions: ordergate", ordergate.CVeloZephTraderApi.GetApiVersion(),
      "quotegate", quotegate.CVeloZephXMdApi.GetApiVersion(),
      "depthgate", depthgate.CVeloZephLev2MdApi.GetApiVersion())' || return 1
  with_front "test exchange" -m front.exchange \
    -- "$python" "$examples_root/examples/main.py" || status=1
  with_front "test exchange" -m front.exchange \
    -- "$python" "$examples_root/examples/callbacks.py" || status=1
  # The level-1 front pushes changing quotes for the codes subscribed.
  with_front "level-1 test front" "$examples_root/examples/quote_feed.py" \
    -- "$python" "$examples_root/examples/quotes.py" || status=1
  # The level-2 front pushes order books for every subscription.
  with_front "level-2 front" "$examples_root/tests/python/l2feed.py" --updates 5 \
    -- "$python" "$examples_root/examples/depth.py" --updates 10 || status=1
  return $status
}
