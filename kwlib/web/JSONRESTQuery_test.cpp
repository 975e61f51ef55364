/*
 * Exercises the REST query code from its pure functions up to real transfers. The first tests call
 * the URL builder, the header, body and progress callbacks and the reply parser directly, on a
 * query and a transfer context held by the test, so no worker or network takes part. The later
 * ones queue queries for the process-wide pool and talk to a peer started by the fixture, which
 * either echoes the request as JSON or holds, stalls or streams its reply. Request headers named
 * X-Peer-... tell that peer what to answer. The last two tests need a pool in a known state and
 * therefore run their queries in a child process.
 */
#include "web/JSONRESTQuery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/Threads.h"
#include "testing/PeakMemory.h"
#include "testing/TestDeadlines.h"
#include "testing/web/JSONRESTTestPeer.h"

namespace {

using kw_test::Echo_Header;
using kw_test::Echo_Text;
using kw_test::Query_Pairs;

// Fields not set here keep their defaults, so the query is a GET without body, headers or time
// limit until the test changes it. Such changes belong before Queue_Query, since a worker may read
// the request from then on.
RefCountPtr<JSONRESTQueryClass> New_Query(const std::string& url) {
  RefCountPtr<JSONRESTQueryClass> query(new JSONRESTQueryClass);
  query->Url = url;
  return query;
}

// Queues the query and waits until a worker has finished it.
void Run_Query(JSONRESTQueryClass* query) {
  JSONREST::Queue_Query(query);
  // Seeing Done is what permits the caller to read the reply fields without Lock. A failed ASSERT
  // returns from this helper alone, so the calling test carries on after a wait that ran out.
  ASSERT_TRUE(test_wait::Until([&] { return query->Is_Done(); }, test_wait::PROCESS_EVENT));
}

// The peer's echo of the query's request (the parsed reply).
VItem Echo_Of(JSONRESTQueryClass* query) {
  EXPECT_EQ(query->Status_Code, 200) << query->Url;
  // When the reply did not parse, its bytes are still in Reply_Body, so the failure message shows
  // what the peer really sent.
  EXPECT_EQ(query->Reply.Get_Type(), uint32_t(VItem::TYPE_OBJECT))
      << std::string(query->Reply_Body.begin(), query->Reply_Body.end());
  return query->Reply;
}

// The lookup ignores letter case, as the map does. "<missing>" tells an absent field from an empty
// one, because an empty field is stored with its line end, as "\r\n".
std::string Reply_Header(const JSONRESTQueryClass& query, const std::string& name) {
  const auto found = query.Reply_Headers.find(name);
  return found == query.Reply_Headers.end() ? "<missing>" : found->second;
}

// --- Pure parts -----------------------------------------------------------------------

TEST(JSONRESTURL, QueryStringsMergeAndEncode) {
  struct Case {
    const char* url;
    RESTParameterMap parameters;
    const char* base;
    // An ordered map, since the built URL joins its pairs in the order of an unordered map.
    // Comparing the URL as one string would tie the test to that order.
    std::map<std::string, std::string> pairs;
  } cases[] = {
      // The URL's piece "a" has no "=" and is dropped; the query's own a = 1 wins.
      {"http://h/p?b=2&a", {{"a", "1"}}, "http://h/p", {{"a", "1"}, {"b", "2"}}},
      {"http://h/p?a=9&&b=2", {{"a", "1"}}, "http://h/p", {{"a", "1"}, {"b", "2"}}},
      {"http://h/p", {}, "http://h/p", {}},
      {"http://h/p", {{"x", "y"}}, "http://h/p", {{"x", "y"}}},
      {"http://h/p?", {}, "http://h/p", {}},
      // A value may hold "=": the name ends at the first one.
      {"http://h/p?k=v=w", {}, "http://h/p", {{"k", "v=w"}}},
      // The fragment is never part of the request.
      {"http://h/p?x=1#frag?y=2&z=3", {}, "http://h/p", {{"x", "1"}}},
      {"http://h/p#f", {{"x", "1"}}, "http://h/p", {{"x", "1"}}},
      // Encoded text and "+" pass unchanged; what would break the query string does not.
      {"http://h/p?q=a%20b+c", {{"n m&o=p", "v w#x&y=z"}}, "http://h/p",
       {{"q", "a%20b+c"}, {"n%20m%26o%3Dp", "v%20w%23x%26y=z"}}},
      {"http://h/p", {{"c", "\x01\x1f\x7f\xc3\xa9"}}, "http://h/p", {{"c", "%01%1F%7F%C3%A9"}}},
  };
  for (const Case& c : cases) {
    const std::string built = Build_REST_URL(c.url, c.parameters);
    const size_t question = built.find('?');
    EXPECT_EQ(built.substr(0, question), c.base) << c.url;
    const std::string query = question == std::string::npos ? "" : built.substr(question + 1);
    EXPECT_EQ(Query_Pairs(query), c.pairs) << c.url << " -> " << built;
  }
}

// Stands in for libcurl's delivery of header lines. Context points at the Query beside it, so a
// copied HeaderFeed would still write to the first one's query. The count of header bytes carries
// on from one Feed to the next, as within one transfer.
struct HeaderFeed {
  JSONRESTQueryClass Query;
  JSONRESTTransferContext Context;
  HeaderFeed() { Context.Query = &Query; }
  size_t Feed(const std::string& line) {
    // The callback takes a writable char pointer, so it gets a copy of the line. Size 1 and count
    // length make the product the line's byte count, which is also the return value that means
    // success.
    std::string copy = line;
    return REST_Header_Callback(copy.data(), 1, copy.size(), &Context);
  }
};

TEST(JSONRESTHeaders, StatusLinesAndFields) {
  struct Case {
    const char* line;
    int32_t code;
    const char* text;
  } status_cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/1.0 200\r\n", 200, ""},
      {"HTTP/1.1\t201 \t Created  \r\n", 201, "Created  "},
      {"junk HTTP/2.0 301 Moved Permanently\r\n", 301, "Moved Permanently"},
      {"HTTP/1.1 HTTP/1.1 302 Found\r\n", 302, "Found"},
      {"HTTP/1.1 2147483647 Max\r\n", 2147483647, "Max"},
      // Beyond 32 bits: the status stays as it was.
      {"HTTP/1.1 2147483648 Over\r\n", 0, ""},
      {"HTTP/1.1 99999999999999999999999 Over\r\n", 0, ""},
      // Not the pattern (no single-digit version, no code, no blank).
      {"HTTP/11 200 OK\r\n", 0, ""},
      {"HTTP/1.1 OK\r\n", 0, ""},
      {"HTTP/1.1 200\n", 200, ""},
      {"HTTP/1.1200 OK\r\n", 0, ""},
  };
  for (const Case& c : status_cases) {
    // A new feed for each line, so that a status of 0 means this line set nothing and not that an
    // earlier value was kept.
    HeaderFeed feed;
    // A line that gives no status is still accepted in full. Any smaller return value would make
    // libcurl fail the transfer.
    EXPECT_EQ(feed.Feed(c.line), std::strlen(c.line));
    EXPECT_EQ(feed.Query.Status_Code, c.code) << c.line;
    EXPECT_EQ(feed.Query.Status_Text, c.text) << c.line;
    EXPECT_TRUE(feed.Query.Reply_Headers.empty()) << c.line;
  }

  // One feed sees two header blocks, as when a server sends an interim reply first. The status of
  // the second block replaces 100, while for the fields the first of a name stays, so "text/plain"
  // is not stored.
  HeaderFeed feed;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Content-Type: application/json\r\n", "content-type: text/plain\r\n",
                           "Date: Tue, 15 Dec 2026 06:00:00 GMT\r\n", "NoColon\r\n",
                           "X-Empty:\r\n", "X-Tight:v\r\n"}) {
    feed.Feed(line);
  }
  EXPECT_EQ(feed.Query.Status_Code, 200);
  EXPECT_EQ(feed.Query.Status_Text, "OK");
  EXPECT_EQ(Reply_Header(feed.Query, "CONTENT-TYPE"), " application/json\r\n");
  EXPECT_EQ(Reply_Header(feed.Query, "x-tight"), "v\r\n");
  EXPECT_EQ(Reply_Header(feed.Query, "Date"), "<missing>");
  EXPECT_EQ(Reply_Header(feed.Query, "X-Empty"), "\r\n");
  // Content-Type, X-Empty and X-Tight. The second content-type adds no entry, and neither do the
  // status lines, the blank line, "NoColon" or the Date line.
  EXPECT_EQ(feed.Query.Reply_Headers.size(), 3u);
}

TEST(JSONRESTHeaders, HostileLinesStayLinearAndHeadersAreCapped) {
  HeaderFeed feed;
  // Each line aims at another way to go quadratic: a long run of blanks with no digit after it,
  // 20,000 places where a match could start, and a code of 100,000 digits. Together they are about
  // 380,000 bytes, well below the header cap, so Feed does not refuse them for their size.
  std::string spaces = "HTTP/1.1 " + std::string(100000, ' ') + "x\r\n";
  std::string repeats;
  for (int i = 0; i < 20000; ++i) repeats += "HTTP/1.1 ";
  std::string digits = "HTTP/1.1 " + std::string(100000, '7') + "\r\n";
  // The match's own processor time, which a loaded machine does not stretch as it
  // stretches the wall clock. Linear, the three lines take about 10 ms; a match that
  // scans the rest of the line from every start takes over 15 s on them.
  auto thread_time = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto start = thread_time();
  for (const std::string& line : {spaces, repeats, digits}) EXPECT_EQ(feed.Feed(line), line.size());
  const auto took = thread_time() - start;
  std::printf("three hostile lines: %lld us of processor time\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // The limit is about 20 times the linear cost and 75 times below the quadratic one, so noise
  // does not fail the test and a quadratic match does not pass it.
  EXPECT_LT(took, std::chrono::milliseconds(200) * test_wait::SLOWDOWN)
      << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
  // The first two lines do not match at all. The third does, but its number is beyond 32 bits and
  // leaves the status alone.
  EXPECT_EQ(feed.Query.Status_Code, 0);

  HeaderFeed capped;
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  size_t total = 0;
  // A line is 10 + 1000 + 2 = 1012 bytes, so 1036 of them make 1,048,432 bytes and leave 144 below
  // the cap. The next one no longer fits. Repeated names count in full although the map keeps one
  // entry.
  while (total + line.size() <= MAX_REST_HEADER_BYTES) {
    ASSERT_EQ(capped.Feed(line), line.size());
    total += line.size();
  }
  EXPECT_EQ(capped.Feed(line), 0u) << "beyond 1 MiB of header lines the transfer fails";
  // The blank after the colon, 1000 letters and CR LF make 1003.
  EXPECT_EQ(Reply_Header(capped.Query, "X-Filler").size(), 1003u) << "what arrived stays";
}

// Names a server chooses to differ only where a sampled hash does not look (here every
// other character) must not fall into one bucket: the reply thread fills this map.
TEST(JSONRESTHeaders, NamesThatDifferOnlyBetweenSamplesStayFast) {
  // Large enough for a shared bucket to show, yet the lines come to about 829,000 bytes, so the
  // cap of 1 MiB on header lines is not reached.
  constexpr size_t COUNT = 35000;
  std::vector<std::string> names;
  names.reserve(COUNT);
  for (size_t n = 0; names.size() < COUNT; ++n) {
    std::string name = "X-a-b-c-d-e-f-g";  // 15 characters: every even one is sampled
    size_t rest = n;
    // Writes n in base 26 into the odd places, lowest digit first, which makes every name
    // different while the even places stay fixed. For n = 27 the digits are 1, 1, 0 and so on,
    // giving "Xbabbacadaeafag".
    for (size_t at = 1; at < name.size(); at += 2, rest /= 26) name[at] = char('a' + rest % 26);
    names.push_back(name);
  }
  // Checks the premise: under the sampled hash the first and last name collide. Were that hash to
  // change, the test would pass without showing anything, so it stops here instead.
  ASSERT_EQ(Hash_String_No_Case()(names[0]), Hash_String_No_Case()(names[COUNT - 1]));

  HeaderFeed feed;
  for (size_t i = 0; i < COUNT; ++i) {
    const std::string line = names[i] + ": " + std::to_string(i) + "\r\n";
    ASSERT_EQ(feed.Feed(line), line.size());
  }
  // A repeated field in other letter case: the first one stays.
  std::string upper = names[7];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  feed.Feed(upper + ": later\r\n");

  const RESTReplyHeaderMap& headers = feed.Query.Reply_Headers;
  // Still COUNT after the upper-case repeat, which found its entry. Equal names must hash alike
  // whatever their case, even with a hash that reads all characters.
  ASSERT_EQ(headers.size(), COUNT);
  // The inserts' cost follows the largest bucket: with the sampled hash all 35,000 names
  // share one (about 2 s of inserts in release).
  size_t largest = 0;
  for (size_t b = 0; b < headers.bucket_count(); ++b) largest = std::max(largest, headers.bucket_size(b));
  EXPECT_LE(largest, 16u);
  // The value is that of the first insert, " 7\r\n", and not " later\r\n".
  EXPECT_EQ(Reply_Header(feed.Query, upper), " 7\r\n");
  EXPECT_EQ(Reply_Header(feed.Query, names[COUNT - 1]), " " + std::to_string(COUNT - 1) + "\r\n");
}

TEST(JSONRESTCallbacks, ReadBodyAndReplyCap) {
  JSONRESTQueryClass query;
  JSONRESTTransferContext context;
  context.Query = &query;
  char out[8];
  // Both read pointers are still null here. The callback must treat that as an empty body, and 0
  // tells libcurl that the upload has ended.
  EXPECT_EQ(REST_Read_Body_Callback(out, 1, sizeof(out), &context), 0u) << "no body";
  const std::string body = "0123456789";
  context.Read_Position = reinterpret_cast<const uint8_t*>(body.data());
  context.Read_End = context.Read_Position + body.size();
  // Room is size times count, 2 * 3 = 6 bytes, and the return value counts bytes, not items. The
  // read position moves on by 6, so the next call finds the last 4 although it has room for 8.
  EXPECT_EQ(REST_Read_Body_Callback(out, 2, 3, &context), 6u);
  EXPECT_EQ(std::string(out, 6), "012345");
  EXPECT_EQ(REST_Read_Body_Callback(out, 1, sizeof(out), &context), 4u);
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_EQ(REST_Read_Body_Callback(out, 1, sizeof(out), &context), 0u);

  std::string chunk(1 << 20, 'b');
  // 64 chunks of 1 MiB fill the cap exactly, and the last of them must still be accepted. The
  // single byte after them is refused with 0, which fails the transfer, and the stored size stays
  // at the cap.
  for (uint64_t i = 0; i < MAX_REST_REPLY_SIZE / chunk.size(); ++i) {
    ASSERT_EQ(REST_Write_Body_Callback(chunk.data(), 1, chunk.size(), &context), chunk.size());
  }
  EXPECT_EQ(REST_Write_Body_Callback(chunk.data(), 1, 1, &context), 0u);
  EXPECT_EQ(query.Reply_Body.size(), MAX_REST_REPLY_SIZE);
}

// A reply's bytes are bounded by MAX_REST_REPLY_SIZE, what they parse into by the JSON
// parse's own bound: a reply of many small values past it stays unparsed, as a reply
// that is not JSON does; one of a few large values up to the byte cap parses.
TEST(JSONRESTReplies, ParsedOnlyWithinTheParseBound) {
  // Appends whole items while the text stays below size, then removes the comma after the last
  // one, so each item must end with a comma. "[" with "0," grows to "[0,0," and closes as "[0,0]".
  const auto repeated = [](const char* open, const std::string& item, const char* close, size_t size) {
    std::string text = open;
    while (text.size() + item.size() < size) text += item;
    text.pop_back();
    return text + close;
  };
  // The first case holds about 8.4 million numbers in 16 MiB, so it breaks the parse bound at a
  // quarter of the byte cap. In the last one the quotes and brackets are the 4 bytes taken off, so
  // the body is exactly MAX_REST_REPLY_SIZE long and builds little more than one string.
  const struct {
    const char* Name;
    std::string Body;
    bool Parsed;
  } cases[] = {
      {"numbers", repeated("[", "0,", "]", size_t(16) << 20), false},
      {"empty names", repeated("{", "\"\":0,", "}", size_t(16) << 20), false},
      {"records", repeated("[", "{\"id\":12345,\"n\":\"r123\",\"ok\":true},", "]", size_t(4) << 20), true},
      {"a string as long as the cap", "[\"" + std::string(MAX_REST_REPLY_SIZE - 4, 's') + "\"]", true},
  };
  for (const auto& c : cases) {
    JSONRESTQueryClass query;
    // The header and the body are put in place as the callbacks would leave them, with the blank
    // and the CR LF, since Parse_Reply reads its decision from the stored field.
    query.Reply_Headers.emplace("Content-Type", " application/json\r\n");
    query.Reply_Body.assign(c.Body.begin(), c.Body.end());
    JSONREST::Parse_Reply(query);
    EXPECT_EQ(query.Reply.Is_None(), !c.Parsed) << c.Name;
    if (c.Parsed) {
      EXPECT_TRUE(query.Reply_Body.empty()) << c.Name;
    } else {
      // Compared as a truth value, so a failure prints the case's name and not megabytes of body.
      EXPECT_TRUE(std::equal(query.Reply_Body.begin(), query.Reply_Body.end(), c.Body.begin(), c.Body.end())) << c.Name;
    }
  }
}

// The reply is parsed where it lies: a copy of the body as a text made the parse of a
// long string hold the body three times over (the copy, the parser's string and the
// reply's) besides the body itself.
TEST(JSONRESTReplies, ParsingMakesNoCopyOfTheBody) {
#if defined(KW_SYSTEM_ALLOCATOR)
  GTEST_SKIP() << "resident memory is measured with the library's allocator";
#else
  const size_t length = size_t(32) << 20;
  JSONRESTQueryClass query;
  query.Reply_Headers.emplace("Content-Type", " application/json\r\n");
  const std::string body = "[\"" + std::string(length, 's') + "\"]";
  query.Reply_Body.assign(body.begin(), body.end());
  const double growth = peak_memory::Child_Peak_Growth([&query] {
    JSONREST::Parse_Reply(query);
    // _exit ends the process at once, without exit handlers. A parse that gave nothing would need
    // little memory and must not count as a good result.
    if (query.Reply.Is_None()) _exit(2);
  });
  ASSERT_GE(growth, 0);
  // The parser's string and the reply's: twice the body.
  EXPECT_LT(growth, 2.5 * double(length)) << growth / 1048576 << " MiB";
#endif
}

TEST(JSONRESTCallbacks, ProgressIsStoredUntilCancelled) {
  JSONRESTQueryClass query;
  JSONRESTTransferContext context;
  context.Query = &query;
  std::atomic<bool> stopping{false};
  context.Stopping = &stopping;
  EXPECT_EQ(REST_Progress_Callback(&context, 10, 4, 3, 2), 0);
  EXPECT_EQ(query.Download_Total, 10.0);
  EXPECT_EQ(query.Download_Now, 4.0);
  EXPECT_EQ(query.Upload_Total, 3.0);
  EXPECT_EQ(query.Upload_Now, 2.0);
  // Stop and cancel are tried one at a time. The flag is cleared again before Cancel, so the
  // second abort can come from the cancelled query alone.
  stopping = true;
  EXPECT_EQ(REST_Progress_Callback(&context, 11, 5, 3, 3), 1);
  stopping = false;
  query.Cancel();
  EXPECT_EQ(REST_Progress_Callback(&context, 11, 5, 3, 3), 1);
  // The aborted calls reported 5, and the value of the last accepted report is still there.
  EXPECT_EQ(query.Download_Now, 4.0) << "an abort stores nothing";
}

// --- Against the peer -----------------------------------------------------------------

using JSONRESTQueryTest = kw_test::RESTPeerTest;

TEST_F(JSONRESTQueryTest, UrlParametersReachThePeer) {
  Start_Peer();
  // The URL carries a parameter to keep, a piece without "=" to drop and a fragment to cut off.
  // The peer's echo shows the query string as it was sent, still encoded, so "s p" appears as
  // "s%20p".
  auto query = New_Query(Url("/rest/echo?b=2&a#ignored"));
  query->Parameters = {{"a", "1"}, {"s p", "x&y"}};
  Run_Query(query.Get());
  const VItem echo = Echo_Of(query.Get());
  EXPECT_EQ(Echo_Text(echo, "method"), "GET");
  EXPECT_EQ(Echo_Text(echo, "path"), "/rest/echo");
  EXPECT_EQ(Query_Pairs(Echo_Text(echo, "query")),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"s%20p", "x%26y"}}));
  EXPECT_EQ(Echo_Header(echo, "accept"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(query->Reply_Body.empty()) << "a parsed reply drops its bytes";
}

TEST_F(JSONRESTQueryTest, BodiesChooseTheMethod) {
  Start_Peer();
  struct Case {
    uint32_t verb;
    bool json_body;
    const char* method;
    const char* body;
  } cases[] = {
      {JSON_REST_GET, true, "PUT", "{\"k\":[1,2.5,\"t\"]}"},
      {99, true, "PUT", "{\"k\":[1,2.5,\"t\"]}"},
      {JSON_REST_POST, true, "POST", "{\"k\":[1,2.5,\"t\"]}"},
      {JSON_REST_PUT, true, "PUT", "{\"k\":[1,2.5,\"t\"]}"},
      {JSON_REST_PUT, false, "PUT", ""},
      {JSON_REST_POST, false, "POST", ""},
      {JSON_REST_GET, false, "GET", ""},
  };
  for (const Case& c : cases) {
    auto query = New_Query(Url("/rest/echo"));
    query->Verb = c.verb;
    // The same text is the body to send and the echo to expect, so it has to be written just as
    // the value is serialised: no blanks, and members in that order.
    if (c.json_body) query->Body = VItem::Parse_JSON(c.body);
    Run_Query(query.Get());
    const VItem echo = Echo_Of(query.Get());
    EXPECT_EQ(Echo_Text(echo, "method"), c.method) << c.verb;
    EXPECT_EQ(Echo_Text(echo, "body"), c.body) << c.verb;
    if (c.json_body) {
      EXPECT_EQ(Echo_Header(echo, "content-type"),
                std::vector<std::string>{"application/json;charset=utf-8"});
    }
    if (std::string(c.method) != "GET") {
      // PUT and POST without a body must still announce a length of 0, which is what strlen gives
      // for the empty text.
      EXPECT_EQ(Echo_Header(echo, "content-length"), std::vector<std::string>{std::to_string(std::strlen(c.body))});
    }
    // libcurl can add "Expect: 100-continue" to an upload and then wait for the interim reply
    // before it sends the body. The client must suppress that field.
    EXPECT_TRUE(Echo_Header(echo, "expect").empty());
  }
}

TEST_F(JSONRESTQueryTest, HeadSendsTheTypeButNoBody) {
  Start_Peer();
  auto query = New_Query(Url("/rest/echo"));
  query->Verb = JSON_REST_HEAD;
  query->Body = VItem::Parse_JSON("[1,2,3]");
  Run_Query(query.Get());
  EXPECT_EQ(query->Status_Code, 200);
  // The reply to a HEAD has no body, so the peer puts its echo into a header field as hexadecimal
  // digits.
  std::string hex = Reply_Header(*query, "X-Echo-Hex");
  ASSERT_GE(hex.size(), 3u);
  // Strips the stored value's leading blank and its CR LF, 3 bytes in all. The size check before
  // it keeps size - 3 from wrapping round.
  const VItem echo = VItem::Parse_JSON(kw_test::From_Hex(hex.substr(1, hex.size() - 3)));
  EXPECT_EQ(Echo_Text(echo, "method"), "HEAD");
  EXPECT_EQ(Echo_Text(echo, "body"), "");
  EXPECT_TRUE(Echo_Header(echo, "content-length").empty());
  EXPECT_EQ(Echo_Header(echo, "content-type"), std::vector<std::string>{"application/json;charset=utf-8"});
}

TEST_F(JSONRESTQueryTest, CallerHeadersAcceptAndContentType) {
  Start_Peer();
  auto json = New_Query(Url("/rest/echo"));
  // The lower-case "accept" must count as an Accept header, so that the default is not added
  // beside it. The Content-Type given here loses to the JSON body's own type.
  json->Headers = {{"accept", "text/x-mine"}, {"Content-Type", "text/plain"}, {"X-Mine", "m"}};
  json->Verb = JSON_REST_POST;
  // A lone string is sent as its escaped content without quotes.
  json->Body = VItem("say \"hi\"\n");
  Run_Query(json.Get());
  const VItem echo = Echo_Of(json.Get());
  EXPECT_EQ(Echo_Header(echo, "accept"), std::vector<std::string>{"text/x-mine"});
  EXPECT_EQ(Echo_Header(echo, "content-type"), std::vector<std::string>{"application/json;charset=utf-8"});
  EXPECT_EQ(Echo_Header(echo, "x-mine"), std::vector<std::string>{"m"});
  EXPECT_EQ(Echo_Text(echo, "body"), "say \\\"hi\\\"\\n");

  // A raw body keeps the caller's type; a large one goes without waiting for "100".
  auto raw = New_Query(Url("/rest/echo"));
  raw->Headers = {{"Content-Type", "application/octet-stream"}};
  std::string bytes(3 << 20, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values in every 256 steps. Zero bytes are among
  // them, so a body handled as a terminated text would arrive short.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  raw->Raw_Body.assign(bytes.begin(), bytes.end());
  // Set as well to show that a non-empty raw body takes precedence; the verb is still GET, and the
  // body turns it into PUT.
  raw->Body = VItem(int64_t(5));
  Run_Query(raw.Get());
  const VItem raw_echo = Echo_Of(raw.Get());
  EXPECT_EQ(Echo_Text(raw_echo, "method"), "PUT");
  EXPECT_EQ(Echo_Header(raw_echo, "content-type"), std::vector<std::string>{"application/octet-stream"});
  // A plain truth check keeps about 6 million hexadecimal digits out of a failure message.
  EXPECT_TRUE(Echo_Text(raw_echo, "body_hex") == kw_test::To_Hex(bytes));
  EXPECT_TRUE(Echo_Header(raw_echo, "expect").empty());
}

TEST_F(JSONRESTQueryTest, RepliesParseOnlyAsExactlyJSON) {
  Start_Peer();
  struct Case {
    const char* type;
    // Bodies with a zero byte are built with their length given. "[7]\0trailing" counts 12 bytes,
    // while a string made from the bare literal would end after "[7]".
    std::string body;
    bool parsed;
  } cases[] = {
      {"application/json; charset=utf-8", "{\"a\":1}", true},
      {"application/json", "[1]", true},
      {" application/json ;x", "[2]", true},
      {"APPLICATION/JSON", "{\"a\":1}", false},
      {"application/jsonp", "[1]", false},
      {"text/plain", "[1]", false},
      // Claims JSON but does not parse: exactly the bytes sent stay.
      {"application/json", std::string("{\"a\":\0\xff\x01 junk", 13), false},
      {"application/json", "[1,]", false},
      // The parse stops at a zero byte.
      {"application/json", std::string("[7]\0trailing", 12), true},
  };
  for (const Case& c : cases) {
    auto query = New_Query(Url("/rest/echo"));
    // The type and the body travel to the peer as request headers, the body in hexadecimal because
    // a header value cannot carry zero bytes or line ends.
    query->Headers = {{"X-Peer-Type", c.type}, {"X-Peer-Body-Hex", kw_test::To_Hex(c.body)}};
    Run_Query(query.Get());
    EXPECT_EQ(query->Status_Code, 200);
    EXPECT_EQ(query->Reply.Is_None(), !c.parsed) << c.type << " " << c.body;
    if (c.parsed) {
      EXPECT_TRUE(query->Reply_Body.empty());
    } else {
      EXPECT_EQ(std::string(query->Reply_Body.begin(), query->Reply_Body.end()), c.body) << c.type;
    }
  }
}

// A reply's numerals read as their nearest doubles, long ones included; integers within
// int64 stay integers.
TEST_F(JSONRESTQueryTest, RepliesWithLongNumeralsParse) {
  Start_Peer();
  auto query = New_Query(Url("/rest/echo"));
  const std::string body =
      "{\"big\":12345678901234567890.5,\"price\":10000000000000000000.25,\"min\":-9223372036854775808,"
      "\"list\":[17e-1,9223372036854775808.0,0e400]}";
  query->Headers = {{"X-Peer-Type", "application/json"}, {"X-Peer-Body-Hex", kw_test::To_Hex(body)}};
  Run_Query(query.Get());
  EXPECT_EQ(query->Status_Code, 200);
  ASSERT_EQ(query->Reply.Get_Type(), uint32_t(VItem::TYPE_OBJECT)) << std::string(query->Reply_Body.begin(), query->Reply_Body.end());
  double real = 0;
  EXPECT_TRUE(query->Reply.Get_Double("big", real));
  // Doubles of this size lie 2048 apart, so 12345678901234567890.5 reads as 12345678901234567168.
  // The hexadecimal form states the expected bits without relying on the compiler to round a long
  // decimal.
  EXPECT_EQ(real, 0x1.56a95319d63e1p+63);
  EXPECT_TRUE(query->Reply.Get_Double("price", real));
  EXPECT_EQ(real, 0x1.158e460913dp+63);
  int64_t integer = 0;
  EXPECT_TRUE(query->Reply.Get_Int64("min", integer));
  // The lowest int64 has no positive counterpart in that type, so a reader that builds the
  // magnitude as int64 and then negates it would overflow.
  EXPECT_EQ(integer, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(query->Reply.Find("list").Get_Double_At(0, real));
  EXPECT_EQ(real, 0x1.b333333333333p+0);
  EXPECT_TRUE(query->Reply.Find("list").Get_Double_At(1, real));
  // The value is 2 to the power 63, one more than the largest int64, and a double holds it
  // exactly.
  EXPECT_EQ(real, 0x1p+63);
  EXPECT_TRUE(query->Reply.Find("list").Get_Double_At(2, real));
  // The mantissa is zero, so the exponent of 400, too large for a double otherwise, must not make
  // the number infinite or the parse fail.
  EXPECT_EQ(real, 0.0);
}

TEST_F(JSONRESTQueryTest, StatusLinesAndReplyHeaders) {
  Start_Peer();
  auto missing = New_Query(Url("/rest/echo"));
  missing->Headers = {{"X-Peer-Status", "404 Not Found"}};
  Run_Query(missing.Get());
  EXPECT_EQ(missing->Status_Code, 404);
  EXPECT_EQ(missing->Status_Text, "Not Found");
  EXPECT_EQ(missing->Reply.Get_Type(), uint32_t(VItem::TYPE_OBJECT)) << "any status is parsed";

  auto interim = New_Query(Url("/rest/echo"));
  // The peer sends the interim status line first and the final one after it, and both reach the
  // same header callback within one transfer.
  interim->Headers = {{"X-Peer-Interim", "100 Continue"},
                      {"X-Peer-Status", "201 Created"},
                      {"X-Peer-Head-Hex", kw_test::To_Hex("Last-Modified: Tue, 15 Dec 2026 06:00:00 GMT\r\n"
                                                          "X-One: 1\r\nx-one: 2\r\n")}};
  Run_Query(interim.Get());
  EXPECT_EQ(interim->Status_Code, 201) << "the last status line wins";
  EXPECT_EQ(interim->Status_Text, "Created");
  EXPECT_EQ(Reply_Header(*interim, "X-ONE"), " 1\r\n");
  EXPECT_EQ(Reply_Header(*interim, "Last-Modified"), "<missing>");
  EXPECT_EQ(Reply_Header(*interim, "Content-Type"), " application/json\r\n");
}

TEST_F(JSONRESTQueryTest, TlsPeersAreVerified) {
  Start_Peer(true);
  setenv("KW_TLS_CA_FILE", (Folder + "/ca.pem").c_str(), 1);
  auto good = New_Query(Url("/rest/echo", true));
  Run_Query(good.Get());
  EXPECT_EQ(good->Status_Code, 200);
  EXPECT_EQ(Echo_Text(good->Reply, "path"), "/rest/echo");

  // The pool is already running and has just served this peer. The refusal shows that the second
  // transfer goes by the CA file named now and not by a setting or connection left from the first.
  setenv("KW_TLS_CA_FILE", (Folder + "/other_ca.pem").c_str(), 1);
  auto bad = New_Query(Url("/rest/echo", true));
  Run_Query(bad.Get());
  // The handshake fails before any HTTP byte arrives, so there is no status line and the field
  // keeps its initial 0.
  EXPECT_EQ(bad->Status_Code, 0) << "another CA's certificate is refused";
  EXPECT_TRUE(bad->Reply.Is_None());
  EXPECT_TRUE(bad->Reply_Body.empty());
}

// A TLS set-up that libcurl refuses (a CA file name past its length limit) fails the
// query before anything is sent, whatever the url's scheme.
TEST_F(JSONRESTQueryTest, ARefusedTlsSetUpSendsNothing) {
  Start_Peer();
  // 9 MiB is above the 8,000,000 bytes that libcurl accepts for a string option. The URL is plain
  // http, so the query fails by the refused option and not by a handshake.
  setenv("KW_TLS_CA_FILE", ("/" + std::string(9 << 20, 'c')).c_str(), 1);
  RefCountPtr<JSONRESTQueryClass> query = New_Query(Url("/plain"));
  Run_Query(query.Get());
  unsetenv("KW_TLS_CA_FILE");
  EXPECT_EQ(query->Status_Code, 0);
  EXPECT_TRUE(query->Reply_Body.empty());
  // A status of 0 alone could also come from a lost reply. The peer's empty record shows that no
  // request reached it.
  EXPECT_TRUE(Peer.Requests().empty());
}

TEST_F(JSONRESTQueryTest, NeverMoreThanThreeTransfersAtOnce) {
  Start_Peer();
  std::vector<RefCountPtr<JSONRESTQueryClass>> queries;
  for (int i = 0; i < 7; ++i) {
    // i / 3 gives queries 0 to 2 the gate g0, 3 to 5 the gate g1 and query 6 the gate g2. The
    // queue is served from the front, so a wave is made up of the queries that share a gate.
    queries.push_back(New_Query(Url("/rest/hold?gate=g" + std::to_string(i / 3))));
    JSONREST::Queue_Query(queries.back().Get());
  }
  // Waves of three: the workers hold one wave; its gate lets it finish, then the next.
  for (size_t first = 0; first < queries.size(); first += 3) {
    const size_t wave = std::min<size_t>(3, queries.size() - first);
    // The peer records the transfers it holds now and the most it has held at once. The waves
    // expect "3 3", "3 3" and "1 3", and a fourth worker would raise the second number.
    const std::string expected = std::to_string(wave) + " 3\n";
    ASSERT_TRUE(test_wait::Until([&] { return Concurrency() == expected; }, test_wait::PROCESS_EVENT))
        << "wave from " << first << ": " << Concurrency();
    Open_Gate("g" + std::to_string(first / 3));
    for (size_t i = first; i < first + wave; ++i) {
      ASSERT_TRUE(test_wait::Until([&] { return queries[i]->Is_Done(); }, test_wait::PROCESS_EVENT));
      EXPECT_EQ(queries[i]->Status_Code, 200);
    }
  }
  EXPECT_EQ(Concurrency(), "0 3\n");
}

TEST_F(JSONRESTQueryTest, CancellingSkipsOrAbortsTheTransfer) {
  Start_Peer();
  auto early = New_Query(Url("/rest/hold?gate=never"));
  early->Cancel();
  // A query cancelled before it is queued still has to be set done, or this wait would run out.
  Run_Query(early.Get());
  EXPECT_EQ(early->Status_Code, 0);
  EXPECT_EQ(Concurrency(), "") << "never transferred";

  auto held = New_Query(Url("/rest/hold?gate=never"));
  JSONREST::Queue_Query(held.Get());
  // Cancelling before the peer holds the request could meet a query that is still queued, and that
  // would repeat the skip above instead of testing the abort.
  ASSERT_TRUE(test_wait::Until([&] { return Concurrency() == "1 1\n"; }, test_wait::PROCESS_EVENT));
  held->Cancel();
  ASSERT_TRUE(test_wait::Until([&] { return held->Is_Done(); }, test_wait::PROCESS_EVENT));
  EXPECT_EQ(held->Status_Code, 0) << "aborted before any reply";
  // The query can be done before the peer notices the closed connection, hence a wait and not a
  // direct comparison.
  EXPECT_TRUE(test_wait::Until([&] { return Concurrency() == "0 1\n"; }, test_wait::PROCESS_EVENT))
      << "the peer saw the client go";
  EXPECT_TRUE(held->Reply.Is_None());
}

TEST_F(JSONRESTQueryTest, TimeOutEndsAStalledTransfer) {
  Start_Peer();
  auto query = New_Query(Url("/rest/stall"));
  query->Time_Out = 1;
  const auto start = std::chrono::steady_clock::now();
  Run_Query(query.Get());
  // The 100 ms below the limit of one second allow for coarse timers. That the transfer ends at
  // all is checked by the wait in Run_Query.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(query->Status_Code, 0);
}

TEST_F(JSONRESTQueryTest, EndlessRepliesStopAtTheCap) {
  Start_Peer();
  auto query = New_Query(Url("/rest/stream"));
  Run_Query(query.Get());
  // The status line came before the cap was passed and stays, although the transfer failed.
  EXPECT_EQ(query->Status_Code, 200);
  EXPECT_LE(query->Reply_Body.size(), MAX_REST_REPLY_SIZE);
  // libcurl hands over the body in pieces, and the piece that would pass the cap fails the
  // transfer. The kept size may therefore lie somewhat below the cap, here by less than 1 MiB.
  EXPECT_GT(query->Reply_Body.size(), MAX_REST_REPLY_SIZE - (1 << 20));
  EXPECT_TRUE(query->Reply.Is_None()) << "a failed transfer is not parsed";
  EXPECT_EQ(query->Reply_Body[0], '7');
}

// At exit the pool aborts a running transfer and joins its workers: a child process
// that exits during a held request ends with its own exit code.
TEST_F(JSONRESTQueryTest, ExitStopsThePoolDuringATransfer) {
  static constexpr char PEER_URL[] = "KW_TEST_REST_EXIT_URL";
  static constexpr char PEER_RECORD[] = "KW_TEST_REST_EXIT_RECORD";
  // In the "threadsafe" style the child runs this test again from its start. The variable is set
  // by then, so the child skips the peer and uses the parent's, reading that one's record folder
  // too.
  if (getenv(PEER_URL) == nullptr) {
    Start_Peer();
    setenv(PEER_URL, Url("/rest/hold?gate=never").c_str(), 1);
    setenv(PEER_RECORD, Record_Folder().c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gate stays shut, so the child can end only if its exit handler aborts the transfer and
  // joins the workers. Code 7 also says that the request was being held at that moment, while 8
  // means it did not get that far. The child removes Folder itself, as std::exit runs no fixture
  // clean-up.
  EXPECT_EXIT(
      {
        // The child (this test run again) uses the parent's peer.
        const std::string concurrency = std::string(getenv(PEER_RECORD)) + "/concurrency";
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
        RefCountPtr<JSONRESTQueryClass> query = New_Query(getenv(PEER_URL));
        JSONREST::Queue_Query(query.Get());
        const bool held = test_wait::Until(
            [&] { return kw_test::Read_File_Text(concurrency) == "1 1\n"; }, test_wait::PROCESS_EVENT);
        std::exit(held ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  // Cleared so that a repeated run of this test in the same process starts a peer of its own
  // again.
  unsetenv(PEER_URL);
  unsetenv(PEER_RECORD);
}

// A pool whose every worker thread the system refuses runs no query: a query queued
// then is done at once, untransferred, and the next query starts the workers and is
// served. Run in a process of its own (this test again), whose pool has not started.
TEST_F(JSONRESTQueryTest, RefusedWorkerThreadsLeaveNoQueryWaitingAndTheNextQueryStartsThem) {
  static constexpr char PEER_URL[] = "KW_TEST_REST_REFUSED_URL";
  if (getenv(PEER_URL) == nullptr) {
    Start_Peer();
    setenv(PEER_URL, Url("/rest/echo").c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's code names the step that went wrong: 8 when the refused query was not set done, 9
  // when it got a status after all, 10 when the next query did not finish and 11 when it finished
  // without a 200. 7 is success. Thread starts are allowed again before the second query, which
  // must start the workers by itself.
  EXPECT_EXIT(
      {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
        Set_Thread_Start_Fails_For_Testing(true);
        RefCountPtr<JSONRESTQueryClass> refused = New_Query(getenv(PEER_URL));
        JSONREST::Queue_Query(refused.Get());
        const bool refused_done = test_wait::Until([&] { return refused->Is_Done(); }, test_wait::PROCESS_EVENT);
        Set_Thread_Start_Fails_For_Testing(false);
        if (!refused_done) std::exit(8);
        if (refused->Status_Code != 0) std::exit(9);
        RefCountPtr<JSONRESTQueryClass> next = New_Query(getenv(PEER_URL));
        JSONREST::Queue_Query(next.Get());
        const bool next_done = test_wait::Until([&] { return next->Is_Done(); }, test_wait::PROCESS_EVENT);
        std::exit(!next_done ? 10 : next->Status_Code == 200 ? 7 : 11);
      },
      ::testing::ExitedWithCode(7), "");
  unsetenv(PEER_URL);
}

}  // namespace
