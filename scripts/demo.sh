#!/usr/bin/env bash
# Starts the service on 127.0.0.1:8089 with the built web UI and a data directory under the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DATA="$PWD/demo-data"
mkdir -p "$DATA"
chmod 700 "$DATA"
echo "lumeta-openclash demo: open http://127.0.0.1:8089/ (Ctrl-C stops it)"
exec "$BUILD/lumeta-openclash" --listen 127.0.0.1:8089 --webroot "$PWD/$BUILD/web" \
  --data-dir "$DATA" --audit-log "$DATA/logs/operations.jsonl"
