#!/usr/bin/env bash
# The core (liblumora_core.so) and the modules meet only through src/api. Two cheap checks keep
# that from breaking silently:
#  - no source of the core's folders includes a header of a module's folder (a window or agent
#    type named in the core is what makes a sanitizer build of the core need the module's
#    type information);
#  - the core library refers to no symbol that only a module's code defines (typeinfo included).
# usage: module_boundary_test.sh SRC_DIR CORE_SO MODULE_ARCHIVE...
set -euo pipefail
src="$1"
core="$2"
shift 2
status=0

module_dirs='funcUI|layer4ai|layer4memo|utilities|paintUI|platform/(http|chat|mcp|memengine|vectorstore|webdriver)/|platform/sqlite_db\.h'
core_files="$(find "$src/app" "$src/ui" "$src/config" "$src/storage" "$src/platform" "$src/api" \
  \( -name '*.h' -o -name '*.cpp' \) \
  -not -path '*/platform/http/*' -not -path '*/platform/chat/*' -not -path '*/platform/mcp/*' \
  -not -path '*/platform/memengine/*' -not -path '*/platform/vectorstore/*' \
  -not -path '*/platform/webdriver/*' -not -name 'sqlite_db.*')"
# shellcheck disable=SC2086
if hits="$(grep -nE "#include \"($module_dirs)" $core_files)"; then
  echo "the core includes module headers:"
  echo "$hits"
  status=1
fi

undefined="$(nm -D --undefined-only "$core" | awk '{print $NF}' | sort -u)"
defined="$(for a in "$@"; do nm -g --defined-only "$a" 2>/dev/null; done | awk 'NF == 3 {print $3}' | sort -u)"
if shared="$(comm -12 <(echo "$undefined") <(echo "$defined"))" && [ -n "$shared" ]; then
  echo "liblumora_core.so refers to symbols only a module defines:"
  echo "$shared" | c++filt
  status=1
fi
[ "$status" -eq 0 ] && echo "ok: $(echo "$undefined" | wc -l) undefined symbols in the core, none a module's"
exit "$status"
