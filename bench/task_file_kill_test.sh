#!/usr/bin/env bash
# Kills the program with SIGKILL at random moments while it rewrites the task file, and
# checks after every kill that time4days/task.txt is still one whole JSON array holding
# every reminder (none lost, none torn).
#
# Usage: bench/task_file_kill_test.sh [path/to/lumora] [rounds]
# Each round seeds a large task file (so each rewrite takes a while) with a few reminders
# falling due one a second (so the one-second check keeps rewriting it), starts the
# program, kills it after a random delay of 0 to 8 seconds and checks the file. The count of
# temporary files left behind shows how many kills landed in the middle of a rewrite.
set -euo pipefail

bin=$(realpath "${1:-build/lumora}")
rounds=${2:-60}
records=${RECORDS:-20000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LUMORA_HOME="$work/home" QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
mkdir -p "$LUMORA_HOME/time4days"
task="$LUMORA_HOME/time4days/task.txt"

seed() {
    python3 - "$task" "$records" <<'EOF'
import datetime, json, sys
path, n = sys.argv[1], int(sys.argv[2])
now = datetime.datetime.now()
end_of_day = now.replace(hour=23, minute=59, second=59)
fmt = "%Y-%m-%d %H:%M:%S"
recs = [{"__type__": "root_goal", "text": "不丢数据"}]
for i in range(n):
    if i < 8:  # due one a second after start-up: each tick fires one and rewrites the file
        when = now + datetime.timedelta(seconds=2 + i)
    else:      # pending later today (or already past, when the day is nearly over)
        when = min(now + datetime.timedelta(minutes=30), end_of_day)
    recs.append({"content": f"任务 {i} " + "长" * 40, "detail": "细节" * 20,
                 "time": when.strftime(fmt), "completed": False, "elapse": (i % 3) * 10})
with open(path, "w", encoding="utf-8") as f:
    json.dump(recs, f, ensure_ascii=False, indent=2)
EOF
}

check() {
    python3 - "$task" "$records" <<'EOF'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    data = json.load(f)
assert isinstance(data, list), "not a list"
tasks = [r for r in data if "__type__" not in r]
goals = [r for r in data if r.get("__type__") == "root_goal"]
assert len(goals) == 1, "root goal lost"
assert len(tasks) == n, f"{len(tasks)} of {n} reminders left"
EOF
}

torn=0
leftovers=0
for ((i = 1; i <= rounds; i++)); do
    seed
    "$bin" >"$work/log" 2>&1 &
    pid=$!
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", r / 32767 * 8 }')"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ! out=$(check 2>&1); then
        torn=$((torn + 1))
        echo "round $i: task.txt damaged: $out" >&2
        cp "$task" "${TMPDIR:-/tmp}/task.txt.damaged-$i" 2>/dev/null || true
    fi
    n=$(find "$LUMORA_HOME/time4days" -name '.task.txt.tmp-*' | wc -l)
    leftovers=$((leftovers + n))
    rm -f "$LUMORA_HOME"/time4days/.task.txt.tmp-*
done
echo "rounds: $rounds, damaged task files: $torn, temporary files left by a kill: $leftovers"
[[ $torn -eq 0 ]]
