# Sourced by the peers' start scripts. A port found free can be taken by
# another test's server before ours binds it; a readiness probe would then
# be answered by that other server. owns_port tells whether the listening
# socket on 127.0.0.1:<port> belongs to <pid> or one of its descendants.
# Usage: owns_port <pid> <port>

descendants_of() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    descendants_of "$child"
  done
}

owns_port() {
  local pid=$1 port=$2 hex inodes p inode
  hex=$(printf '%04X' "$port")
  inodes=$(awk -v h="$hex" 'FNR > 1 { split($2, a, ":"); if (a[2] == h && $4 == "0A") print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inodes" ] || return 1
  for p in "$pid" $(descendants_of "$pid"); do
    for inode in $inodes; do
      if find "/proc/$p/fd" -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null | grep -q .; then
        return 0
      fi
    done
  done
  return 1
}
