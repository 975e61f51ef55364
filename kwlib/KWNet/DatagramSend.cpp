#include "KWNet/DatagramSend.h"

#include <cerrno>
#include <atomic>

namespace {
std::atomic<DatagramSendGuard> Send_Guard{nullptr};
}  // namespace

DatagramSendGuard Set_Datagram_Send_Guard(DatagramSendGuard guard) { return Send_Guard.exchange(guard); }
DatagramSendGuard Get_Datagram_Send_Guard() { return Send_Guard.load(); }

int32_t Send_Datagram(int socket, const void* data, int32_t length, int32_t flags,
                      const sockaddr_in& destination) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr && !guard(destination)) {
    errno = EPERM;
    return -1;
  }
  return int32_t(sendto(socket, data, size_t(length), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination), sizeof destination));
}

int32_t Send_Datagrams(int socket, mmsghdr* messages, uint32_t count) {
  const DatagramSendGuard guard = Send_Guard.load();
  if (guard != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto* destination = static_cast<const sockaddr_in*>(messages[i].msg_hdr.msg_name);
      if (destination == nullptr || !guard(*destination)) {
        count = i;
        break;
      }
    }
    if (count == 0) {
      errno = EPERM;
      return -1;
    }
  }
  return int32_t(sendmmsg(socket, messages, count, MSG_NOSIGNAL));
}
