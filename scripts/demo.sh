#!/usr/bin/env bash
# The local demo: the service on http://127.0.0.1:8089/ with stand-ins for everything outside it
# (configuration source and panel on loopback HTTPS with a demo CA, the router's OpenClash tools).
# State lives in demo-data/ under the checkout; delete it to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
DATA="$ROOT/demo-data"
BUILD="${1:-build-demo}"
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

# The stand-ins run in the background and stop with this script.
python3 scripts/demo_peers.py "$DATA" > "$DATA/peers.json" 2> "$DATA/peers.log" &
PEERS=$!
trap 'kill $PEERS 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$DATA/peers.json" ] && break
  sleep 0.1
done
[ -s "$DATA/peers.json" ] || { echo "demo peers did not start; see $DATA/peers.log" >&2; exit 1; }
eval "$(python3 -c 'import json,shlex,sys; d=json.load(open(sys.argv[1])); print("\n".join("export %s=%s" % (k, shlex.quote(v)) for k, v in d["env"].items()))' "$DATA/peers.json")"

python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["banner"])' "$DATA/peers.json"
echo "lumeta-openclash demo: open http://127.0.0.1:8089/ (Ctrl-C stops it)"
"$BUILD/lumeta-openclash" --listen 127.0.0.1:8089 --webroot "$ROOT/$BUILD/web" \
  --data-dir "$DATA/service" --audit-log "$DATA/service/logs/operations.jsonl"
