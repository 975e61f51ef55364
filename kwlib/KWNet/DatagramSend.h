// The one place where the networking layer's datagrams leave the process.
//
// A DatagramSendFunction has the meaning of sendto: bytes sent, or -1 with errno set.
// Send_Datagram is the default one: sendto, unless the process-wide guard refuses the
// destination (then -1 with EPERM). Test programs install a guard that refuses every
// destination but 127.0.0.1, so no test sends to another machine.
//
// Thread safety: Send_Datagram may run on any thread; install the guard before threads
// send.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

using DatagramSendFunction =
    std::function<int32_t(int socket, const void* data, int32_t length, int32_t flags,
                          const sockaddr_in& destination)>;
using DatagramSendGuard = bool (*)(const sockaddr_in& destination);

// Installs the guard (null: none) and returns the previous one.
DatagramSendGuard Set_Datagram_Send_Guard(DatagramSendGuard guard);
// The installed guard (null: none); stream connects consult it too.
DatagramSendGuard Get_Datagram_Send_Guard();
int32_t Send_Datagram(int socket, const void* data, int32_t length, int32_t flags,
                      const sockaddr_in& destination);
// Send_Datagram for several datagrams in one system call, with sendmmsg's meaning: the
// datagrams sent from the first, or -1 with errno set when the first one failed. The
// guard is asked for each destination; a refused one ends the run before it (EPERM
// when it is the first).
int32_t Send_Datagrams(int socket, mmsghdr* messages, uint32_t count);

// Most datagrams and bytes one segmented message takes.
inline constexpr uint32_t DATAGRAM_SEGMENTS_MAX = 64;
inline constexpr int32_t DATAGRAM_SEGMENTS_MAX_BYTES = 65507;
inline constexpr size_t DATAGRAM_SEGMENTS_CONTROL_BYTES = CMSG_SPACE(sizeof(uint16_t));
// Makes a message of Send_Datagrams whose one buffer holds a run of datagrams to one
// destination, each of `segment` bytes but the last (not longer), leave as those
// datagrams: the kernel cuts it (UDP segmentation offload), so each still travels as a
// datagram of its own. `control` (DATAGRAM_SEGMENTS_CONTROL_BYTES) must outlive the
// send. Such a message goes whole or not at all; EINVAL, EIO or ENOPROTOOPT say that it
// cannot be cut here (a segment above the path MTU, a kernel without the offload).
void Set_Datagram_Segments(mmsghdr& message, uint8_t* control, uint16_t segment);
