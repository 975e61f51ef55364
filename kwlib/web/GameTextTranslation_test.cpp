/*
 * Runs the translation hook end to end: a string table is written to a test folder and loaded, a
 * scripted HTTP peer plays the service, and look-ups go through the game text class. The tests
 * check both the text a caller gets and the requests the peer recorded, since a text left
 * unchanged can mean either a failed request or none at all. One group tests the answer decoder
 * directly, and the last tests cover a failed thread start and look-ups that overlap.
 */
#include "web/GameTextTranslation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "KWCore/CRC.h"
#include "testing/LooseFileTestFolder.h"
#include "KWData/GameText.h"
#include "testing/HttpTestPeer.h"
#include "testing/TestDeadlines.h"
#include "platform/Threads.h"
#include "web/HttpPost.h"
#include "testing/WaitUntil.h"

namespace {

constexpr int TABLE_SIZE = 500;
// Holds a two-byte UTF-8 character and one outside the 16-bit range, which takes two UTF-16 units.
const std::u16string SPECIAL_TEXT = u"Caf\u00e9 \U0001F600";

// Least significant byte first: 500 is 0x1F4 and is written as F4 01 00 00.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// A string table of TABLE_SIZE texts: "T<n>" -> "text <n>", "T0" the special text.
std::string Table() {
  struct Text {
    uint32_t Key;
    std::string Id;
    std::u16string Value;
  };
  // The layout is the count, one record per text (key, value length, id length), then the values
  // and then the ids, all in the same key order. Value lengths count UTF-16 units, not characters:
  // the special text has 7.
  std::vector<Text> texts;
  for (int i = 0; i < TABLE_SIZE; ++i) {
    const std::string id = "T" + std::to_string(i);
    const std::string number = std::to_string(i);
    texts.push_back({CRC_Memory(id.data(), id.size()), id,
                     i == 0 ? SPECIAL_TEXT : u"text " + std::u16string(number.begin(), number.end())});
  }
  std::sort(texts.begin(), texts.end(), [](const Text& a, const Text& b) { return a.Key < b.Key; });
  std::string out;
  Put32(out, uint32_t(texts.size()));
  for (const Text& t : texts) {
    Put32(out, t.Key);
    Put32(out, uint32_t(t.Value.size()));
    Put32(out, uint32_t(t.Id.size()));
  }
  for (const Text& t : texts) {
    for (char16_t u : t.Value) {
      out.push_back(char(u & 0xFF));
      out.push_back(char(u >> 8));
    }
  }
  for (const Text& t : texts) out += t.Id;
  return out;
}

// Escapes only quotes and backslashes, so UTF-8 passes through unchanged; a reply with control
// characters would not make valid JSON.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += char(c);
  }
  return out + "\"";
}

class GameTextTranslationTest : public LooseFileTestFolder {
 protected:
  // The service is started first because the url needs its port. The hook in place before is taken
  // out and kept for TearDown, then the real one is installed. The replies are served in the order
  // given.
  void Start_Service(const std::vector<std::string>& replies) {
    std::string json = "{\"/Translate/Translate\": [";
    for (size_t i = 0; i < replies.size(); ++i) json += (i > 0 ? ", " : "") + Quoted(replies[i]);
    std::filesystem::create_directories(Base / "record");
    ASSERT_TRUE(Service.Start((Base / "record").string(), json + "]}"));
    setenv(TRANSLATION_URL_SETTING,
           ("http://127.0.0.1:" + std::to_string(Service.Port) + "/Translate/Translate").c_str(), 1);
    Write("Data\\Text\\Master_EN-US.LOC", Table());
    ASSERT_TRUE(Text.System_Initialize(0, "Data\\Text\\Master.dat"));
    Previous = Set_Game_Text_Translation_Hook(nullptr);
    Connect_Game_Text_Translation();
  }
  // The hook is process-wide, so the earlier one is put back before the service it would call is
  // stopped.
  void TearDown() override {
    Set_Game_Text_Translation_Hook(Previous);
    unsetenv(TRANSLATION_URL_SETTING);
    Service.Stop();
    LooseFileTestFolder::TearDown();
  }

  GameTextClass Text;
  kw_test::HttpTestPeer Service;
  GameTextTranslationHook Previous = nullptr;
};

TEST_F(GameTextTranslationTest, PostsTheStyledDocumentAndUsesTheAnswer) {
  Start_Service({"traduit \xF0\x9F\x98\x80"});
  Text.Set_Translation_Language("fr");
  EXPECT_EQ(Text.Get_Text("T0"), u"traduit \U0001F600");
  const auto requests = Service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Head.rfind("POST /Translate/Translate HTTP/1.1\r\n", 0), 0u) << requests[0].Head;
  // jsoncpp writes members in alphabetical order and escapes non-ASCII characters. U+1F600 becomes
  // a surrogate pair: 0xF600 remains after subtracting 0x10000, giving D83D from the high bits and
  // DE00 from the low ten.
  EXPECT_EQ(requests[0].Body,
            "{\n"
            "   \"Language\" : \"fr\",\n"
            "   \"StringCount\" : 500,\n"
            "   \"Strings\" : [\n"
            "      {\n"
            "         \"Text\" : \"Caf\\u00e9 \\ud83d\\ude00\",\n"
            "         \"TextIndex\" : 0\n"
            "      }\n"
            "   ]\n"
            "}\n");
  EXPECT_NE(requests[0].Head.find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST_F(GameTextTranslationTest, EnglishAndMissingTextsSendNothing) {
  Start_Service({"translated"});
  for (const char* language : {"EN", "en", ""}) {
    Text.Set_Translation_Language(language);
    EXPECT_EQ(Text.Get_Text("T7"), u"text 7") << language;
  }
  Text.Set_Translation_Language("fr");
  EXPECT_EQ(Text.Get_Text("NoSuchText"), u"[MISSING]");
  EXPECT_TRUE(Service.Requests().empty());
  // The language is compared as a whole, so "en-us" is not English and is the first to use the
  // service's one reply.
  Text.Set_Translation_Language("en-us");
  EXPECT_EQ(Text.Get_Text("T7"), u"translated");
  const auto requests = Service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Body.find("\"Text\" : \"text 7\""), std::string::npos);
  EXPECT_NE(requests[0].Body.find("\"StringCount\" : 500"), std::string::npos);
}

TEST_F(GameTextTranslationTest, FailedAnswersKeepTheTextAndLongOnesAreCut) {
  // 4094 + 2 + 904 = 5000 bytes, with the two-byte character on positions 4095 and 4096, across
  // the cut.
  const std::string long_answer = std::string(4094, 'a') + "\xC3\xA9" + std::string(904, 'b');
  Start_Service({"", "!status 500 nope", "!close", long_answer});
  Text.Set_Translation_Language("de");
  // Texts 1 to 3 meet the empty answer, the error status and the closed connection in turn. The
  // digit is made by adding to u'0', which works for single digits only.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Text.Get_Text("T" + std::to_string(i)), u"text " + std::u16string(1, u'0' + i));
  // 5000 bytes: cut at 4095 inside the two-byte character, which is dropped.
  EXPECT_EQ(Text.Get_Text("T4"), std::u16string(4094, u'a'));
  EXPECT_EQ(Service.Requests().size(), 4u);
}

// The answer's text: up to a NUL, within the buffer's 4095 bytes, an incomplete last
// character dropped (never a whole one before it).
TEST(TranslationAnswer, DecodesUpToANulWithinTheBufferWithoutAnIncompleteLastCharacter) {
  struct Case {
    const char* Name;
    std::string Answer;
    std::u16string Text;
  };
  // The entry with a NUL gives its size, 8, explicitly; built from the bare literal, the string
  // would end at the NUL and the case would test nothing.
  const Case cases[] = {
      {"plain", "Hallo Welt", u"Hallo Welt"},
      {"empty", "", u""},
      {"up to a NUL", std::string("vor\0nach", 8), u"vor"},
      {"a whole last character", "caf\xC3\xA9", u"caf\u00E9"},
      {"the first byte of two", "caf\xC3", u"caf"},
      {"two bytes of a four-byte character", "x\xF0\x9F", u"x"},
      {"a four-byte character", "x\xF0\x9F\x98\x80", u"x\U0001F600"},
      {"cut inside a character at 4095 bytes", std::string(4094, 'a') + "\xC3\xA9" + std::string(900, 'b'),
       std::u16string(4094, u'a')},
      {"4095 bytes whole", std::string(4095, 'a') + "b", std::u16string(4095, u'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Filled beforehand, so the empty case proves that the output is replaced and not merely left
    // alone.
    KW_wstring text = u"left from before";
    Decode_Translation_Answer(c.Answer.data(), c.Answer.size(), text);
    EXPECT_EQ(text, c.Text);
  }
}

// A request whose thread cannot start leaves the text untranslated and the client free:
// the look-up returns, and the next one is translated.
TEST_F(GameTextTranslationTest, AFailedThreadStartKeepsTheTextAndFreesTheClient) {
  Start_Service({"translated"});
  Text.Set_Translation_Language("fr");
  // A worker still waiting for a submit would take the request without a new thread.
  ASSERT_TRUE(test_wait::Until([] { return !HttpPostClass::Has_Worker_Thread_For_Testing(); },
                               test_wait::THREAD_EVENT));
  Set_Thread_Start_Fails_For_Testing(true);
  std::u16string first;
  std::atomic<bool> returned{false};
  // Runs on a thread of its own, so that a look-up that never returns fails the test instead of
  // hanging it.
  std::thread caller([&] {
    first = Text.Get_Text("T5");
    returned = true;
  });
  const bool ended = test_wait::Until([&] { return returned.load(); }, test_wait::THREAD_EVENT);
  // Reset before the outcome is examined, so that the switch does not stay on when the test fails.
  Set_Thread_Start_Fails_For_Testing(false);
  if (!ended) {
    // Destroying a thread that is still joinable would terminate the whole process.
    caller.detach();
    FAIL() << "the look-up never returned";
  }
  caller.join();
  EXPECT_EQ(first, u"text 5");
  EXPECT_FALSE(HttpPostClass::Is_Busy());
  EXPECT_TRUE(Service.Requests().empty());
  EXPECT_EQ(Text.Get_Text("T6"), u"translated");
  EXPECT_EQ(Service.Requests().size(), 1u);
}

TEST_F(GameTextTranslationTest, ALookUpDuringARequestServesItsTextUntranslated) {
  Start_Service({"!hold premier"});
  Text.Set_Translation_Language("fr");
  std::u16string first;
  std::thread worker([&] { first = Text.Get_Text("T1"); });
  // Once the peer has recorded the request, the first look-up is known to be waiting for its held
  // answer, so the second surely overlaps it.
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Service.Requests().size() == 1; }));
  EXPECT_EQ(Text.Get_Text("T2"), u"text 2");
  EXPECT_EQ(Service.Requests().size(), 1u);
  Service.Release();
  // The join must come before first is read, as the worker writes it without a lock.
  worker.join();
  EXPECT_EQ(first, u"premier");
}

// Many threads translate distinct texts at once against a service that answers each
// request with its own text after a random pause: each caller gets its own translation
// or its text unchanged, never another caller's answer (nor an empty one).
TEST_F(GameTextTranslationTest, ConcurrentLookUpsNeverGetAnotherCallersAnswer) {
  Start_Service({"!translate"});
  Text.Set_Translation_Language("fr");
  constexpr int THREADS = 8;
  constexpr int LOOK_UPS = 40;
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // locking.
  std::vector<std::vector<std::u16string>> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LOOK_UPS; ++i) {
        // Gives each look-up a different text: 8 threads times 40 use numbers 1 to 320, below the
        // wrap at 499. T0 is left out because its text does not follow the "text <n>" form.
        const int n = 1 + (t * LOOK_UPS + i) % (TABLE_SIZE - 1);
        results[size_t(t)].push_back(Text.Get_Text("T" + std::to_string(n)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int translated = 0;
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < LOOK_UPS; ++i) {
      const std::string number = std::to_string(1 + (t * LOOK_UPS + i) % (TABLE_SIZE - 1));
      const std::u16string own = u"text " + std::u16string(number.begin(), number.end());
      const std::u16string& got = results[size_t(t)][size_t(i)];
      EXPECT_TRUE(got == own || got == u"tr:" + own) << "thread " << t << " look-up " << i;
      if (got != own) ++translated;
    }
  }
  // The service was used, not skipped every time.
  EXPECT_GT(translated, 0);
  // Each recorded request must have given exactly one translation; look-ups that found the client
  // taken kept their text and sent nothing.
  EXPECT_EQ(size_t(translated), Service.Requests().size());
}

}  // namespace
