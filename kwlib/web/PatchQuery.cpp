/*
 * Posts the installed version to a patch server as a form and turns the text reply into a
 * PatchReplyStruct. Query_Available_Patch copies its inputs into one shared thread object and
 * launches it; Run_Request then calls Run_Exchange, which sends the form, reads the answer and
 * hands it to Parse_Patch_Reply. Caller and request meet in the fields of that object, so the
 * order matters: inputs are written before Launch, and Get_Result reads Reply after Is_Done
 * answers true.
 */
#include "web/PatchQuery.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"

namespace {

// The five conversions must stay in step with the five pointers Parse_Patch_Reply passes, in the
// same order; one more here would index past that array.
constexpr char FIRST_LINE_PATTERN[] = "Patch 0: major=%u, minor=%u, sub_minor=%u, sub_sub_minor=%u, self=%d";

bool Is_Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One conversion of the pattern: optional sign, decimal digits. A number beyond 32 bits
// (or none) ends the match. %u takes a minus sign as its scanf meaning does (modulo 2^32).
bool Scan_Number(const char*& at, bool is_signed, uint32_t& value) {
  while (Is_Space(*at)) ++at;
  bool negative = false;
  // The sign is consumed even when no digit follows, so a failed call can leave the position
  // moved. Scan_First_Line stops at the first failure and does not look at it again.
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  if (*at < '0' || *at > '9') return false;
  uint64_t magnitude = 0;
  while (*at >= '0' && *at <= '9') {
    magnitude = magnitude * 10 + uint64_t(*at++ - '0');
    // Checked after every digit, so magnitude is at most 0xFFFFFFFF before the next multiplication
    // and the 64-bit value cannot overflow, however long the digit run is.
    if (magnitude > (is_signed ? (negative ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull)) return false;
  }
  // For example "-1" has magnitude 1 and is stored as 0xFFFFFFFF.
  value = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
  return true;
}

// The first-line pattern's meaning: white space matches any run of white space, other
// characters match themselves, conversions fill the fields in order until one fails.
void Scan_First_Line(const char* text, uint32_t* fields[5]) {
  const char* at = text;
  int field = 0;
  for (const char* f = FIRST_LINE_PATTERN; *f != 0; ++f) {
    if (*f == '%') {
      const bool is_signed = f[1] == 'd';
      // Steps onto the conversion letter; the loop's own increment then passes it.
      ++f;
      uint32_t value = 0;
      if (!Scan_Number(at, is_signed, value)) return;
      *fields[field++] = value;
    } else if (Is_Space(*f)) {
      while (Is_Space(*at)) ++at;
    } else {
      // Also stops at the end of the text, since the terminating zero equals no pattern character.
      if (*at != *f) return;
      ++at;
    }
  }
}

}  // namespace

void Parse_Patch_Reply(const char* reply, PatchReplyStruct& out) {
  out = PatchReplyStruct{};
  if (reply == nullptr || reply[0] == 0) return;
  // Only this exact text, line end included, means no patch. Anything else without a path and hash
  // ends as error 2 below.
  if (std::strcmp(reply, "NoPatch\r\n") == 0) return;
  uint32_t numbers[4] = {};
  uint32_t self = 0;
  uint32_t* fields[5] = {&numbers[0], &numbers[1], &numbers[2], &numbers[3], &self};
  // A first line that matches only in part is not an error: the numbers not reached keep their
  // zeros, and the path and hash checks decide.
  Scan_First_Line(reply, fields);
  const char* path = std::strstr(reply, "path=");
  const char* hash = std::strstr(reply, "hash=");
  const char* end = std::strstr(reply, "\r\n");
  // The 5 is the length of "path=" and "hash=", the 2 the separator between the path and "hash=".
  // These checks keep both length subtractions below from going negative. The first "\r\n" of the
  // whole reply must follow "hash=", so both fields have to be on the first line.
  if (path == nullptr || hash == nullptr || end == nullptr || hash < path + 5 + 2 || end < hash + 5) {
    out.Error = 2;
    return;
  }
  const char* path_start = path + 5;
  const char* hash_start = hash + 5;
  // With "path=a/b, hash=XY\r\n" the path is the 3 characters before ", " and the hash the 2
  // before the line end. Longer fields are cut to PATCH_FIELD_LIMIT without an error.
  out.Path.assign(path_start, std::min<size_t>(size_t(hash - 2 - path_start), PATCH_FIELD_LIMIT));
  out.Hash.assign(hash_start, std::min<size_t>(size_t(end - hash_start), PATCH_FIELD_LIMIT));
  out.Self = self != 0;
  out.Major = numbers[0];
  out.Minor = numbers[1];
  out.Sub_Minor = numbers[2];
  out.Sub_Sub_Minor = numbers[3];
  // Counts each "Patch " in the reply, so lines starting "Patch 0:" and "Patch 1:" give 2, though
  // only the first line supplies the version, path and hash.
  for (const char* at = std::strstr(reply, "Patch "); at != nullptr; at = std::strstr(at + 1, "Patch ")) {
    ++out.Patch_Count;
  }
}

PatchQueryThreadClass::PatchQueryThreadClass() : HttpRequestThreadClass("HTTPDownloadThread") {}

// Called here because Reply and Server_Url, which Run_Exchange uses, are already destroyed by the
// time the base destructor runs.
PatchQueryThreadClass::~PatchQueryThreadClass() { Stop_Exchange(); }

void PatchQueryThreadClass::Get_Patch_Version(uint32_t& major, uint32_t& minor, uint32_t& sub_minor,
                                              uint32_t& sub_sub_minor) const {
  major = Reply.Major;
  minor = Reply.Minor;
  sub_minor = Reply.Sub_Minor;
  sub_sub_minor = Reply.Sub_Sub_Minor;
}

void PatchQueryThreadClass::Run_Request() {
  const int32_t error = Run_Exchange();
  // Zero is not written: Reply then already holds error 0, either from the reset in
  // Query_Available_Patch or from the parse.
  if (error != 0) Reply.Error = error;
  if (Get_Debug_Print_Flag()) Debug_Printf("PatchQueryThreadClass: Done\n");
}

int32_t PatchQueryThreadClass::Run_Exchange() {
  // Reads the last error at the moment it is called, so each use comes directly after the failed
  // call.
  const auto trace = [](const char* format) {
    if (Get_Debug_Print_Flag()) Debug_Printf(format, int32_t(Http_Get_Last_Error()));
  };
  HttpExchangeHandles handles(this);
  static constexpr HttpOpenFailureTexts TEXTS = {
      "PatchQueryThreadClass: Failed to crack url, error code %d\n",
      "PatchQueryThreadClass: Failed to open WinHTTP handle, error code %d\n",
      "PatchQueryThreadClass: Failed to connect to patch server, error code %d\n",
      "PatchQueryThreadClass: Failed to open new request to patch server, error code %d\n"};
  if (!Open_Exchange(handles, Server_Url, u"PatchQuery", u"POST", TEXTS, trace)) return 1;
  char form[1024];
  // The names and separators take 85 characters and five 32-bit numbers at most 50, so the form
  // fits well within the buffer.
  std::snprintf(form, sizeof(form),
                "product_code=%u&major_version=%u&minor_version=%u&sub_minor_version=%u&sub_sub_minor_version=%u",
                Product_Code, Major_Version, Minor_Version, Sub_Minor_Version, Sub_Sub_Minor_Version);
  const KW_string body = Http_Form_Encode(form);
  const uint32_t length = uint32_t(body.size());
  if (!Http_Send_Request(handles.Request, u"Content-Type: application/x-www-form-urlencoded\r\n", body.data(),
                         length, length)) {
    trace("PatchQueryThreadClass: Failed to send request to patch server, error code %d\n");
    return 1;
  }
  if (!Http_Receive_Response(handles.Request)) {
    trace("PatchQueryThreadClass: Failed to receive response from patch server, error code %d\n");
    return 2;
  }
  const uint32_t http_status = Http_Get_Status_Code(handles.Request);
  const bool http_ok = http_status >= 200 && http_status <= 299;
  // The extra byte leaves room for the terminating zero when the read fills all PATCH_REPLY_SIZE
  // bytes.
  std::vector<char> reply(PATCH_REPLY_SIZE + 1, 0);
  uint32_t read = 0;
  // A failed read is no answer: its bytes are not the whole reply and are not parsed.
  if (!Http_Read_Data(handles.Request, reply.data(), uint32_t(PATCH_REPLY_SIZE), &read)) {
    trace("PatchQueryThreadClass: Failed to read data from patch server, error code %d\n");
    return 2;
  }
  // An error page is no answer, whatever it holds.
  if (!http_ok) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("PatchQueryThreadClass: HTTP status %d from web server\n", int32_t(http_status));
    }
    return 2;
  }
  // An empty body with a good status counts as no patch: Reply stays as it was reset, with error 0
  // and count 0.
  if (read == 0) return 0;
  reply[read] = 0;
  if (Get_Debug_Print_Flag()) Debug_Printf("PatchQueryThreadClass:%s\r\n", reply.data());
  Parse_Patch_Reply(reply.data(), Reply);
  if (Get_Debug_Print_Flag()) {
    if (Reply.Error != 0) {
      Debug_Printf("PatchQueryThreadClass: Failed to parse response from patch server\n");
    } else if (Reply.Patch_Count == 0) {
      Debug_Printf("PatchQueryThreadClass: No patch required\n");
    } else {
      Debug_Printf("PatchQueryThreadClass: Patch required\n");
      Debug_Printf("PatchQueryThreadClass: Patch count=%d\n", Reply.Patch_Count);
    }
  }
  return Reply.Error;
}

PatchQueryThreadClass& GetPatchClass::Get_Query_Thread() {
  return Process_Request_Object<PatchQueryThreadClass>();
}

int32_t GetPatchClass::Query_Available_Patch(const KW_wstring& server_url, uint32_t product_code, uint32_t major,
                                             uint32_t minor, uint32_t sub_minor, uint32_t sub_sub_minor) {
  if (Get_Debug_Print_Flag()) {
    KW_string narrow;
    Wide_To_UTF8(narrow, server_url);
    Debug_Printf("GetPatchClass::Query_Available_Patch patch server=%s, build=%d, ssm=%d=\n", narrow.c_str(),
                 int32_t(major), int32_t(sub_sub_minor));
  }
  PatchQueryThreadClass& thread = Get_Query_Thread();
  thread.Begin_Submit();
  thread.Server_Url = server_url;
  thread.Product_Code = product_code;
  thread.Major_Version = major;
  thread.Minor_Version = minor;
  thread.Sub_Minor_Version = sub_minor;
  thread.Sub_Sub_Minor_Version = sub_sub_minor;
  // Without this reset, an empty answer would leave the previous query's result in place, because
  // Run_Exchange does not touch Reply in that case.
  thread.Reply = PatchReplyStruct{};
  return thread.Launch();
}

bool GetPatchClass::Get_Result(KW_string& path, KW_string& hash, bool& self, uint32_t& major, uint32_t& minor,
                               uint32_t& sub_minor, uint32_t& sub_sub_minor, int32_t& patch_count, int32_t& error) {
  PatchQueryThreadClass& thread = Get_Query_Thread();
  if (!thread.Is_Done()) {
    error = 0;
    path.clear();
    hash.clear();
    self = false;
    return false;
  }
  error = thread.Reply.Error;
  path = thread.Reply.Path;
  hash = thread.Reply.Hash;
  self = thread.Reply.Self;
  thread.Get_Patch_Version(major, minor, sub_minor, sub_sub_minor);
  patch_count = thread.Reply.Patch_Count;
  return true;
}
