#!/usr/bin/env bash
# Our MCP client against the reference "everything" server from the npm registry, over each of
# its three transports (stdio, HTTP+SSE, streamable HTTP): the handshake, the tool listing and
# one call of its echo tool must work. Needs node and npm (not run in CI).
#   tests/interop/mcp_everything.sh [BUILD_DIR]      (default: ./build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "SKIP: node and npm are needed for the reference MCP server" >&2
    exit 77
fi

cmake --build "$build" --target mcp_probe -j2 >/dev/null
probe=$build/tests/mcp_probe

# The server goes into the build tree, never into the sources.
prefix=$build/interop
server=$prefix/node_modules/@modelcontextprotocol/server-everything/dist/index.js
if [ ! -f "$server" ]; then
    mkdir -p "$prefix"
    npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error @modelcontextprotocol/server-everything
fi
echo "server-everything $(node -p "require('$prefix/node_modules/@modelcontextprotocol/server-everything/package.json').version")"

pid=""
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the server in an HTTP mode and waits until it listens.
serve() {
    local mode=$1 port=$2
    PORT=$port node "$server" "$mode" >"$prefix/$mode.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "FAIL: the $mode server did not listen on $port" >&2
    cat "$prefix/$mode.log" >&2
    exit 1
}

call=(--call echo '{"message":"interop 你好"}' 'interop 你好')
failed=0

"$probe" "${call[@]}" stdio node "$server" stdio || failed=1

port=$(free_port)
serve sse "$port"
"$probe" "${call[@]}" sse "http://127.0.0.1:$port/sse" || failed=1
cleanup; pid=""

port=$(free_port)
serve streamableHttp "$port"
"$probe" "${call[@]}" http "http://127.0.0.1:$port/mcp" || failed=1
cleanup; pid=""

if [ "$failed" -ne 0 ]; then
    echo "FAIL: see above" >&2
    exit 1
fi
echo "PASS: stdio, sse and streamable HTTP"
