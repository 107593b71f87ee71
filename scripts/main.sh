#!/usr/bin/env bash
# Builds the three extension modules (and their companion modules in
# build/python), starts the scripted test exchange on 127.0.0.1 (a port the
# system chooses) and runs the example program against it; then the level-1
# and level-2 fronts and their examples. The tests are not built here:
# scripts/test.sh builds them in the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build --plain --target _ordergate --target _quotegate --target _depthgate
export PYTHONPATH="$PWD/build/python:$PWD/tests"
python=/usr/bin/python3

"$python" -c 'import ordergate, quotegate, depthgate
print("versions: ordergate", ordergate.CVeloZephTraderApi.GetApiVersion(),
      "quotegate", quotegate.CVeloZephXMdApi.GetApiVersion(),
      "depthgate", depthgate.CVeloZephLev2MdApi.GetApiVersion())'

# The exchange prints its address first and stops when its input ends.
coproc EXCHANGE { exec "$python" -m front.exchange --lifetime 300; }
exchange_pid=$EXCHANGE_PID
exchange_out=${EXCHANGE[0]}
exchange_in=${EXCHANGE[1]}
trap 'kill "$exchange_pid" 2>/dev/null || true' EXIT
front=
read -r -t 20 front <&"$exchange_out" || true
if [[ $front != tcp://127.0.0.1:* ]]; then
  echo "the test exchange did not start" >&2
  exit 1
fi
echo "test exchange at $front"

status=0
timeout 120 "$python" examples/main.py --front "$front" || status=$?

exec {exchange_in}>&-
wait "$exchange_pid" 2>/dev/null || true

# The market-data example against the test front's level-1 role, which pushes
# changing quotes for the codes subscribed; it prints its address first.
coproc FEED { exec "$python" examples/quote_feed.py --lifetime 300; }
feed_pid=$FEED_PID
feed_in=${FEED[1]}
trap 'kill "$feed_pid" 2>/dev/null || true' EXIT
md_front=
read -r -t 20 md_front <&"${FEED[0]}" || true
if [[ $md_front == tcp://127.0.0.1:* ]]; then
  echo "level-1 test front at $md_front"
  timeout 120 "$python" examples/quotes.py --front "$md_front" || status=$?
else
  echo "the level-1 test front did not start" >&2
  status=1
fi
exec {feed_in}>&-
wait "$feed_pid" 2>/dev/null || true
trap - EXIT

# The level-2 front: prints its address first, pushes order books for every
# subscription, and stops when its input ends.
coproc L2FEED { exec "$python" tests/python/l2feed.py --updates 5 --lifetime 300; }
feed_pid=$L2FEED_PID
feed_out=${L2FEED[0]}
feed_in=${L2FEED[1]}
trap 'kill "$feed_pid" 2>/dev/null || true' EXIT
l2front=
read -r -t 20 l2front <&"$feed_out" || true
if [[ $l2front != tcp://127.0.0.1:* ]]; then
  echo "the level-2 front did not start" >&2
  exit 1
fi
echo "level-2 front at $l2front"
timeout 120 "$python" examples/depth.py --front "$l2front" --updates 10 || status=$?

exec {feed_in}>&-
wait "$feed_pid" 2>/dev/null || true
trap - EXIT
exit $status
