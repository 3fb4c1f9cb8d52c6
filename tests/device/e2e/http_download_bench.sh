#!/bin/sh
# Speed of the package download against curl: both fetch the same 200 MiB file from nginx over
# loopback into a private /tmp (tmpfs), side by side in one hyperfine run.
#   tests/device/e2e/http_download_bench.sh BUILD_DIR [SIZE_MIB]
# BUILD_DIR holds libupdate_core.a; needs root (mount namespace), nginx, hyperfine, curl.
set -eu
BUILD=$(cd "$1" && pwd)
SIZE=${2:-200}
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
W=$(mktemp -d "$BUILD/http_bench.XXXXXX")
trap 'kill $(cat "$W/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$W"' EXIT

g++ -std=c++20 -O2 -I"$SRC/src/fetch" -I"$SRC/src/main" "$SRC/tests/device/e2e/http_download_bench.cpp" \
    "$BUILD/libupdate_core.a" $(pkg-config --libs libcurl mxml) -lpthread -o "$W/dlbench"

mkdir -p "$W/www"
head -c "$((SIZE * 1024 * 1024))" /dev/urandom > "$W/www/Program.bin"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$W/nginx.conf" <<CONF
user root; daemon on; master_process on; worker_processes 1; pid $W/nginx.pid; error_log $W/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $W/body; proxy_temp_path $W/proxy;
  fastcgi_temp_path $W/fcgi; uwsgi_temp_path $W/uwsgi; scgi_temp_path $W/scgi;
  server { listen 127.0.0.1:$PORT; root $W/www; } }
CONF
/usr/sbin/nginx -p "$W" -c "$W/nginx.conf"
URL="http://127.0.0.1:$PORT/Program.bin"

# Each run gets a fresh tmpfs at /tmp in its own mount namespace.
PRIV="unshare -m --propagation private sh -c"
hyperfine --warmup 1 --runs "${RUNS:-10}" --export-markdown "$W/result.md" \
    -n "curl -o" "$PRIV 'mount -t tmpfs none /tmp && curl -sf -o /tmp/Program.bin $URL'" \
    -n "update download" "$PRIV 'mount -t tmpfs none /tmp && $W/dlbench $URL >/dev/null'"
cat "$W/result.md"
