// GetPatchClass: asks a patch server whether a newer build exists. The product code and
// the installed four-part version are posted as a form; the line-oriented reply gives
// the offered version, a download path, a hash text, a self flag and a patch count.
// Error: 0 none, 1 the request was not sent, 2 the reply was not received or read, or
// it offers a patch without a usable path and hash, or the HTTP status is outside
// 200-299 (the reply is then not parsed).
// An https URL goes over TLS with verified certificates.
//
// Calling order: Query_Available_Patch, then poll Get_Result until it returns true.
// Submit again only once done.
#pragma once

#include <atomic>
#include <cstdint>

#include "web/HttpRequestThread.h"

// The parsed reply (Parse_Patch_Reply).
struct PatchReplyStruct {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Sub_Minor = 0;
  uint32_t Sub_Sub_Minor = 0;
  int32_t Error = 0;
  int32_t Patch_Count = 0;
  KW_string Hash;
  KW_string Path;
  bool Self = false;
};

inline constexpr size_t PATCH_REPLY_SIZE = 32768;
inline constexpr size_t PATCH_FIELD_LIMIT = 1023;

// Applies the reply grammar to a zero-terminated reply text (an empty text: nothing).
void Parse_Patch_Reply(const char* reply, PatchReplyStruct& out);

class PatchQueryThreadClass : public HttpRequestThreadClass {
 public:
  PatchQueryThreadClass();
  ~PatchQueryThreadClass() override;

  bool Get_Done() const { return Is_Done(); }
  const KW_string& Get_Hash() const { return Reply.Hash; }
  const KW_string& Get_Path() const { return Reply.Path; }
  bool Get_Self() const { return Reply.Self; }
  int32_t Get_Error() const { return Reply.Error; }
  int32_t Get_Patch_Count() const { return Reply.Patch_Count; }
  void Get_Patch_Version(uint32_t& major, uint32_t& minor, uint32_t& sub_minor, uint32_t& sub_sub_minor) const;

 protected:
  void Run_Request() override;

 private:
  friend class GetPatchClass;
  int32_t Run_Exchange();

  uint32_t Product_Code = 0;
  uint32_t Major_Version = 0;
  uint32_t Minor_Version = 0;
  uint32_t Sub_Minor_Version = 0;
  uint32_t Sub_Sub_Minor_Version = 0;
  PatchReplyStruct Reply;
  KW_wstring Server_Url;
};

class GetPatchClass {
 public:
  static int32_t Query_Available_Patch(const KW_wstring& server_url, uint32_t product_code, uint32_t major,
                                       uint32_t minor, uint32_t sub_minor, uint32_t sub_sub_minor);
  // Done; the error is always written. Before done the path and hash are emptied, self
  // is false and the other outputs are left alone.
  static bool Get_Result(KW_string& path, KW_string& hash, bool& self, uint32_t& major, uint32_t& minor,
                         uint32_t& sub_minor, uint32_t& sub_sub_minor, int32_t& patch_count, int32_t& error);
  // The process-wide query (made on first use), for its getters.
  static PatchQueryThreadClass& Get_Query_Thread();
};
