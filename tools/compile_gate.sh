#!/usr/bin/env bash
# The build's compiler launcher: runs the compile command it is given once the machine has the
# memory for one more compiler (RV_COMPILE_MEM_KB of MemAvailable, 1 GiB by default: a unit's
# compiler takes up to about 700 MB), so that a build whose job count was fitted to the memory
# free at its start starts no further compilers while others on the machine (or its own) take
# that memory. It waits in steps of 0.2 s, at most RV_COMPILE_WAIT_S seconds (600), then runs the
# command all the same, saying so. Where /proc/meminfo does not tell, it runs at once.
need_kb=${RV_COMPILE_MEM_KB:-1048576}
wait_steps=$(( ${RV_COMPILE_WAIT_S:-600} * 5 ))
avail_kb() {
  local key value rest
  while read -r key value rest; do
    if [[ $key == MemAvailable: ]]; then echo "$value"; return; fi
  done < /proc/meminfo
}
step=0
while avail=$(avail_kb 2>/dev/null) && [[ -n $avail ]] && (( avail < need_kb )); do
  if (( step == 0 )); then
    echo "compile_gate: $(( avail / 1024 )) MB free, waiting for $(( need_kb / 1024 )) MB before: ${*: -1}" >&2
  fi
  if (( ++step >= wait_steps )); then
    echo "compile_gate: still $(( avail / 1024 )) MB free after ${RV_COMPILE_WAIT_S:-600} s: compiling all the same" >&2
    break
  fi
  sleep 0.2
done
exec "$@"
