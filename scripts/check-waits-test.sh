#!/usr/bin/env bash
# check-waits.sh on a small source tree of its own: what it flags, what a marker or a
# Waits row clears, and the markers and rows it refuses.
#   Usage: scripts/check-waits-test.sh [source root]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/kwlib/platform" "$tree/kwlib/testing" "$tree/hearthgate" "$tree/demo"

cat > "$tree/README.md" <<'EOF'
## Limits

| Bound | Where |
|---|---|
| not this table | `platform/Locks.cpp` `Nothing_Here` |

## Waits

| What waits | On what | Where | Bound | Past it | Test |
|---|---|---|---|---|---|
| **platform** | | | | | |
| key lock | another process | `platform/Locks.cpp` `Take_Key` `KeyClass::Hold` | 1 s | fails | none |
EOF
cat > "$tree/kwlib/platform/Locks.cpp" <<'EOF'
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

void Take_Key(int fd) {
  flock(fd, LOCK_EX);  // wait: row Take_Key
  flock(fd, LOCK_EX | LOCK_NB);
  // A comment that says flock(fd, LOCK_EX) is no call.
  const char* text = "flock(fd, LOCK_EX)";
}

void KeyClass::Hold(int fd) {
  // wait: row KeyClass::Hold
  while (flock(fd,
               LOCK_EX) != 0) {
  }
}

int Open_Fifo(const char* path) {
  return open(path, O_RDONLY);
}

int Open_Nonblocking(const char* path) {
  return open(path,
              O_RDONLY | O_NONBLOCK);
}

void Pipe_Read(int fd, char* buffer) {
  if (fd >= 0 &&
      read(fd, buffer, 1) > 0) {
  }
}

void Marked(int fd, char* buffer) {
  // Why it cannot block.
  // wait: none, an eventfd
  read(fd, buffer, 8);
  flock(fd, LOCK_SH);  // wait: own threads only
}

void Wrong_Markers(int fd) {
  flock(fd, LOCK_EX);  // wait: row Nothing_Here
  flock(fd, LOCK_SH);  // wait: maybe
}
EOF
cat > "$tree/kwlib/platform/Message.h" <<'EOF'
// No system read here: a member of the same name.
struct Message {
  int read(int stream, int* out, int* used);
  int Load(int stream) { return read(stream, nullptr, nullptr); }
};
EOF
cat > "$tree/kwlib/platform/Locks_test.cpp" <<'EOF'
#include <sys/file.h>
void In_A_Test(int fd) { flock(fd, LOCK_EX); }
EOF
cp "$tree/kwlib/platform/Locks_test.cpp" "$tree/kwlib/testing/Support.cpp"
cat > "$tree/kwlib/platform/Polls.cpp" <<'EOF'
#include <poll.h>
#include <sys/epoll.h>
constexpr int POLL_MS = 5;
void Polls(pollfd* p, int e, epoll_event* events, bool c) {
  int timeout = -1;
  poll(p, 1, timeout);
  poll(p, 1, c ? 5 : -1);
  poll(p, 1, -1);
  epoll_wait(e, events, 1, timeout);
  ppoll(p, 1, nullptr, nullptr);
  poll(p, 1, 0);
  poll(p, 1, POLL_MS);
  poll(p, 1, int(POLL_MS));
  epoll_wait(e, events, 4, 250);
  // wait: own threads only
  poll(p, 1, timeout);
}
EOF
cat > "$tree/hearthgate/Gone.cpp" <<'EOF'
#include <sys/wait.h>
void Reap(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  waitpid(pid, &status, WNOHANG);
}
EOF

status=0
output=$(bash "$root/scripts/check-waits.sh" "$tree") || status=$?
expected=$(cat <<'EOF'
kwlib/platform/Locks.cpp:42: marker names a Waits row that is not there: platform/Locks.cpp Nothing_Here
kwlib/platform/Locks.cpp:43: unknown wait marker "maybe" (own, none or row <Name>)
hearthgate/Gone.cpp:4: waitpid: waitpid(pid, &status, 0);
kwlib/platform/Locks.cpp:20: open: return open(path, O_RDONLY);
kwlib/platform/Locks.cpp:30: read_write: read(fd, buffer, 1) > 0) {
kwlib/platform/Polls.cpp:6: poll_timeout: poll(p, 1, timeout);
kwlib/platform/Polls.cpp:7: poll_timeout: poll(p, 1, c ? 5 : -1);
kwlib/platform/Polls.cpp:8: poll_timeout: poll(p, 1, -1);
kwlib/platform/Polls.cpp:9: poll_timeout: epoll_wait(e, events, 1, timeout);
kwlib/platform/Polls.cpp:10: poll_timeout: ppoll(p, 1, nullptr, nullptr);
8 call(s) may block without a bound: mark each as waiting on this process's own threads (// wait: own ...), as not blocking (// wait: none, ...), or give it a row in the README's Waits table and mark it // wait: row <Name>
EOF
)
failed=0
if [ "$status" -ne 1 ]; then
  echo "check-waits.sh exited $status on a tree with unmarked sites, not 1"
  failed=1
fi
if [ "$output" != "$expected" ]; then
  echo "check-waits.sh said:"
  echo "$output"
  echo "expected:"
  echo "$expected"
  failed=1
fi

# --list names the same sites and fails only for the bad markers; once they are mended
# it passes, and a row whose name is gone from its file fails.
sed -i 's|// wait: row Nothing_Here|// wait: row Take_Key|; s|// wait: maybe|// wait: own threads|' \
  "$tree/kwlib/platform/Locks.cpp"
listed=$(bash "$root/scripts/check-waits.sh" --list "$tree") || {
  echo "--list failed with every marker sound"
  failed=1
}
if [ "$(printf '%s\n' "$listed" | wc -l)" -ne 8 ]; then
  echo "--list did not name the eight unmarked sites:"
  echo "$listed"
  failed=1
fi
sed -i 's|KeyClass::Hold|KeyClass::Keep|' "$tree/kwlib/platform/Locks.cpp"
gone=$(bash "$root/scripts/check-waits.sh" --list "$tree") && {
  echo "--list passed with a row naming a function that is gone"
  failed=1
}
if ! grep -q "Waits row names platform/Locks.cpp KeyClass::Hold, which is not there" <<<"$gone"; then
  echo "the row naming a gone function was not reported:"
  echo "$gone"
  failed=1
fi
exit $failed
