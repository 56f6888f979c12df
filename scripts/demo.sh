#!/usr/bin/env bash
# The local demo: the service on http://127.0.0.1:8089/ with stand-ins for everything outside it
# (configuration source and panel on loopback HTTPS with a demo CA, the router's OpenClash tools).
# State lives in demo-data/ under the checkout; delete it to start afresh.
#
# As root, the service and the stand-ins run in a private network namespace (scripts/demo_netns.py
# relays the browser's connections to it), where the panel's legacy subscription downloads come
# from https://sub.lumeta-demo.test on a documentation address that counts as public: the
# service's subscription download refuses loopback and private addresses. Without root the demo
# runs on loopback and only the secure-gateway account can update its subscription.
# LUMETA_DEMO_LISTEN changes the address the browser opens (default 127.0.0.1:8089).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
DATA="$ROOT/demo-data"
BUILD="${1:-build-demo}"
LISTEN="${LUMETA_DEMO_LISTEN:-127.0.0.1:8089}"
SUB_ADDR=203.0.113.10
mkdir -p "$DATA"
chmod 700 "$DATA"

# Demo key set for the configuration envelope (made once; the demo build carries its public half).
if [ ! -f "$DATA/config-keys.json" ]; then
  python3 tests/peers/config_sealer.py keygen > "$DATA/config-keys.json"
fi
AES=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["aes_key"])' "$DATA/config-keys.json")
SIGN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["signing_public_key"])' "$DATA/config-keys.json")

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETA_TESTS=OFF \
  -DLUMETA_CONFIG_AES_KEY="$AES" -DLUMETA_CONFIG_SIGNING_KEY="$SIGN" \
  -DLUMETA_CONFIG_SOURCES="https://127.0.0.1:18443/ConFigOss4.json" \
  -DLUMETA_PLATFORM_ROOT="$DATA/router/" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

if [ "${LUMETA_DEMO_INSIDE:-}" != 1 ]; then
  if python3 -c 'import sys; sys.path.insert(0, "tests/peers"); import netns; sys.exit(0 if netns.available()[0] else 1)'; then
    exec env LUMETA_DEMO_INSIDE=1 python3 scripts/demo_netns.py --listen "$LISTEN" --listen 127.0.0.1:18445 \
      --address "$SUB_ADDR" --host "sub.lumeta-demo.test=$SUB_ADDR" -- "$ROOT/scripts/demo.sh" "$BUILD"
  fi
  echo "not root: the demo runs on loopback, and the legacy-download account cannot update its subscription" >&2
fi
PEER_FLAGS=()
[ "${LUMETA_DEMO_INSIDE:-}" = 1 ] && PEER_FLAGS=(--download-host "$SUB_ADDR")

# The stand-ins run in the background and stop with this script.
python3 scripts/demo_peers.py "$DATA" "${PEER_FLAGS[@]}" > "$DATA/peers.json" 2> "$DATA/peers.log" &
PEERS=$!
trap 'kill $PEERS 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$DATA/peers.json" ] && break
  sleep 0.1
done
[ -s "$DATA/peers.json" ] || { echo "demo peers did not start; see $DATA/peers.log" >&2; exit 1; }
eval "$(python3 -c 'import json,shlex,sys; d=json.load(open(sys.argv[1])); print("\n".join("export %s=%s" % (k, shlex.quote(v)) for k, v in d["env"].items()))' "$DATA/peers.json")"

python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["banner"])' "$DATA/peers.json"
echo "lumeta-openclash demo: open http://$LISTEN/ (Ctrl-C stops it)"
"$BUILD/lumeta-openclash" --listen "$LISTEN" --webroot "$ROOT/$BUILD/web" \
  --data-dir "$DATA/service" --audit-log "$DATA/service/logs/operations.jsonl"
