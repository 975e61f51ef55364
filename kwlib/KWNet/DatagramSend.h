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

// Most datagrams and bytes one Send_Datagram_Segments call takes.
inline constexpr uint32_t DATAGRAM_SEGMENTS_MAX = 64;
inline constexpr int32_t DATAGRAM_SEGMENTS_MAX_BYTES = 65507;
// Send_Datagram for a run of datagrams to one destination lying back to back in `data`:
// each of `segment` bytes, the last one possibly shorter. The kernel cuts the run into
// those datagrams (UDP segmentation offload), so each still leaves as a datagram of its
// own. All of them were sent (length returned) or none (-1 with errno set: EPERM when
// the guard refuses the destination; EINVAL, EIO or ENOPROTOOPT when the run cannot be
// cut here, e.g. a segment above the path MTU or a kernel without the offload).
int32_t Send_Datagram_Segments(int socket, const void* data, int32_t length, uint16_t segment,
                               const sockaddr_in& destination);
