// Time-server answers of any size and content, queued on a datagram socket pair
// before the query runs: the server time is set only when both answers are 48 bytes,
// and then follows the transmit-seconds formula.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "KWCore/NTPQuery.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte splits the rest into the two answers.
  if (size == 0) return 0;
  const size_t rest = size - 1;
  const size_t first_size = rest == 0 ? 0 : data[0] % (rest + 1);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return 0;
  // The query never blocks: both answers are queued, and an empty queue times out at once.
  timeval no_wait{0, 1000};
  setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &no_wait, sizeof(no_wait));
  send(pair[1], data + 1, first_size, 0);
  send(pair[1], data + 1 + first_size, rest - first_size, 0);
  NTPQueryThread query;
  const bool answered = query.Query_Time(pair[0]);
  const bool whole = first_size == 48 && rest - first_size == 48;
  Check(answered == whole);
  if (whole) {
    uint8_t second[48];
    for (size_t i = 0; i < 48; ++i) second[i] = data[1 + first_size + i];
    Check(query.Get_Server_Time() == NTPQueryThread::Server_Time_From_Answer(second));
    Check(query.Get_Server_Time() <= 0xFFFFFFFFu);
  } else {
    Check(query.Get_Server_Time() == 0);
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
