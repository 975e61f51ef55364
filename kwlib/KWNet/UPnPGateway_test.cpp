#include "KWNet/UPnPGateway.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// A text placed at the very end of a readable page, with an unreadable page after it:
// a parser that reads one byte past the text's end faults.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    Page = size_t(sysconf(_SC_PAGESIZE));
    Base = mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Base == MAP_FAILED) return;
    char* second = static_cast<char*>(Base) + Page;
    if (mprotect(second, Page, PROT_NONE) != 0 || text.size() > Page) return;
    Data = second - text.size();
    std::memcpy(Data, text.data(), text.size());
  }
  ~GuardedText() {
    if (Base != MAP_FAILED) munmap(Base, 2 * Page);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  const char* Data_Or_Null() const { return Data; }

 private:
  size_t Page = 0;
  void* Base = MAP_FAILED;
  char* Data = nullptr;
};

TEST(UPnPQueryAnswer, TextEndingInsideATagNameIsReadOnlyWithinItsLength) {
  struct Case {
    const char* Text;
    int32_t Result;
  };
  const Case cases[] = {
      {"=return><return:", UPNP_E_NO_VALUE},
      {"<a:", UPNP_E_NO_VALUE},
      {"<s:Envelope><s:Body><u:QueryStateVariableResponse><return>7</return><u:", UPNP_S_OK},
      {"<errorCode>718</errorCode><x:", 718},
  };
  for (const Case& c : cases) {
    GuardedText text(c.Text);
    ASSERT_NE(text.Data_Or_Null(), nullptr);
    std::string value;
    EXPECT_EQ(Parse_UPnP_Query_Answer(text.Data_Or_Null(), std::strlen(c.Text), value), c.Result) << c.Text;
    EXPECT_EQ(value.empty(), c.Result != UPNP_S_OK) << c.Text;
  }
}

}  // namespace
