#!/usr/bin/env bash
# The windows module reaches the agent only through the agent runtime (src/api), so opening a
# plain window loads none of the agent's libraries (curl, SQLite, poppler, GSL, yaml-cpp...):
#  - liblumora_windows.so does not name liblumora_agent.so (or any of those) as a dependency;
#  - it refers to no symbol that only the agent's code defines;
#  - no source of the windows' folder includes a header of the agent's folders.
# usage: windows_boundary_test.sh SRC_DIR WINDOWS_SO AGENT_ARCHIVE...
set -euo pipefail
src="$1"
windows="$2"
shift 2
status=0

needed="$(readelf -d "$windows" | awk '/NEEDED/ {gsub(/[][]/, "", $NF); print $NF}')"
if hits="$(echo "$needed" | grep -E 'liblumora_agent|libcurl|libsqlite3|libpoppler|libgsl|libyaml-cpp|libgumbo')"; then
  echo "liblumora_windows.so depends on the agent's libraries:"
  echo "$hits"
  status=1
fi

undefined="$(nm -D --undefined-only "$windows" | awk '{print $NF}' | sort -u)"
defined="$(for a in "$@"; do nm -g --defined-only "$a" 2>/dev/null; done | awk 'NF == 3 {print $3}' | sort -u)"
if shared="$(comm -12 <(echo "$undefined") <(echo "$defined"))" && [ -n "$shared" ]; then
  echo "liblumora_windows.so refers to symbols only the agent's code defines:"
  echo "$shared" | c++filt
  status=1
fi

agent_dirs='layer4ai|layer4memo|utilities|platform/(http|chat|mcp|memengine|vectorstore|webdriver)/|platform/sqlite_db\.h'
if hits="$(grep -rnE "#include \"($agent_dirs)" "$src/funcUI")"; then
  echo "the windows include the agent's headers:"
  echo "$hits"
  status=1
fi
[ "$status" -eq 0 ] && echo "ok: $(echo "$needed" | wc -l) libraries needed, none of the agent's"
exit "$status"
