// Winsock error numbers on this platform: the layer reports socket failures with the
// numbers and names the networking code and its traces expect.
//
// Errno_To_WSA_Error maps an errno value to its Winsock number (EAGAIN 10035,
// EADDRINUSE 10048, EMSGSIZE 10040, ECONNREFUSED 10054, ...); an errno without a
// counterpart gives WSASYSCALLFAILURE (10107). Get_WSA_Error_Text names a Winsock
// number ("WSAEWOULDBLOCK"), "Unknown" for any number outside the table.
#pragma once

#include <cstdint>

inline constexpr int32_t WSA_BASE_ERROR = 10000;
inline constexpr int32_t WSA_EWOULDBLOCK = 10035;
inline constexpr int32_t WSA_EMSGSIZE = 10040;
inline constexpr int32_t WSA_EADDRINUSE = 10048;
inline constexpr int32_t WSA_ECONNRESET = 10054;
inline constexpr int32_t WSA_SYSCALLFAILURE = 10107;

int32_t Errno_To_WSA_Error(int error);
const char* Get_WSA_Error_Text(int32_t code);
// Entries of the name table, the closing "Unknown" included.
int32_t Get_WSA_Error_Table_Size();
