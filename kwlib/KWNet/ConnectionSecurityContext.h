// ConnectionSecurityContext: the packet security of one peer, as the packet code reads
// it: the peer's address, the packet-form security record (CRC seed, the key's finished
// MD5 context, the cipher's run context; KWLive/SecurityContext.h) and whether the peer
// must send only secure packets. The record's two owner values hold the peer's address
// and port.
//
// The connection layer builds a context from key text; handlers keep contexts in their
// per-address map and only read them. Copying duplicates every field (the run context
// into a block of its own).
#pragma once

#include "KWLive/SecurityContext.h"
#include "KWNet/IPAddress.h"

struct ConnectionSecurityContext {
  ConnectionSecurityContext() = default;
  ConnectionSecurityContext(const IPAddressClass& remote, PacketSecurityRecord record,
                            bool secure_required = false)
      : RemoteAddress(remote), Record(std::move(record)), SecureRequired(secure_required) {
    Record.OwnerValue1 = remote.Get_Address();
    Record.OwnerValue2 = remote.Get_Port();
  }

  // True when the record holds a full run context.
  bool Has_Cipher() const { return Record.CipherState.size() == SOSEMANUK_RUN_CONTEXT_SIZE; }

  IPAddressClass RemoteAddress;
  PacketSecurityRecord Record;
  bool SecureRequired = false;
};
