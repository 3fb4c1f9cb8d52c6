#!/bin/sh
# Speed and peak memory of the package download against curl: each fetches the same 200 MiB file
# from nginx over loopback into a private /tmp (tmpfs), side by side in one hyperfine run. The
# download is built with receive buffers of 256 KiB, 1 MiB, 2 MiB and 4 MiB; the pause
# and the flush per piece stay as they are.
#   tests/device/e2e/http_download_bench.sh BUILD_DIR [SIZE_MIB]
# BUILD_DIR holds the libraries of src/ (src/<folder>/libupdate_<folder>.a); needs root (mount namespace), nginx, hyperfine, curl, time.
set -eu
BUILD=$(cd "$1" && pwd)
SIZE=${2:-200}
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
W=$(mktemp -d "$BUILD/http_bench.XXXXXX")
trap 'kill $(cat "$W/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf --one-file-system "$W"' EXIT

# The folders' libraries, top first, as the linker takes them.
set --
for layer in main fetch flash custom package ground; do
    set -- "$@" "$BUILD/src/$layer/libupdate_$layer.a"
done
# The module is compiled once per buffer size and linked ahead of the library's own copy.
for kib in 256 1024 2048 4096; do
    # shellcheck disable=SC2046 # pkg-config prints several linker arguments
    g++ -std=c++20 -O2 -fno-exceptions -fno-rtti -D_FILE_OFFSET_BITS=64 \
        -DUPDATE_HTTP_RECV_BUFFER_SIZE=$((kib * 1024)) -I"$SRC/src/fetch" -I"$SRC/src/ground" -I"$SRC/src/main" \
        "$SRC/tests/device/e2e/http_download_bench.cpp" "$SRC/src/fetch/update_http.cpp" \
        "$@" $(pkg-config --libs mxml) -ldl -lpthread -o "$W/dlbench$kib"
done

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
CURL="mount -t tmpfs none /tmp && curl -sf -o /tmp/Program.bin $URL"
DL="mount -t tmpfs none /tmp && $W/dlbench"
hyperfine --warmup 1 --runs "${RUNS:-10}" --export-markdown "$W/result.md" \
    -n "curl -o" "$PRIV '$CURL'" \
    -n "update download, 256 KiB buffer" "$PRIV '${DL}256 $URL >/dev/null'" \
    -n "update download, 1 MiB buffer" "$PRIV '${DL}1024 $URL >/dev/null'" \
    -n "update download, 2 MiB buffer" "$PRIV '${DL}2048 $URL >/dev/null'" \
    -n "update download, 4 MiB buffer" "$PRIV '${DL}4096 $URL >/dev/null'"
cat "$W/result.md"

# Peak memory of the downloading process itself (the shell and mount are not counted).
peak() {
    unshare -m --propagation private sh -c \
        "mount -t tmpfs none /tmp && /usr/bin/time -f %M -o $W/rss $* >/dev/null"
    echo "| $1 | $(cat "$W/rss") KiB |"
}
echo "| program | peak resident size |"
echo "|---|---|"
peak curl -sf -o /tmp/Program.bin "$URL"
for kib in 256 1024 2048 4096; do peak "$W/dlbench$kib" "$URL"; done
