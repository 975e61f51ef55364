/*
 * Checks the appender against a real SQLite database reached through ODBC, and its validation and
 * value list without any database. The fixture writes a private driver configuration, opens a
 * connection of its own and creates the table; a test then configures an appender, feeds it events
 * through doAppend and reads the table back over that second connection. What the appender reports
 * as errors is read from captured stderr.
 */
#include "KWDebug/KWODBCAppender.h"

#include <gtest/gtest.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/mdc.h>
#include <log4cxx/spi/loggingevent.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/StderrCapture.h"

namespace {

namespace fs = std::filesystem;
using log4cxx::db::KWODBCAppender;
using Row = std::vector<std::optional<std::string>>;

// The driver must be installed at exactly this path; otherwise the fixture's connection fails and
// SetUp stops the test.
constexpr char SQLITE_DRIVER[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// A private ODBC set-up: the SQLite driver in its own odbcinst.ini, an empty odbc.ini,
// and a database file, all in a scratch folder.
class OdbcFolder {
 public:
  // The process id keeps test programs running at once apart, while tests within one process use
  // the same folder one after another. The variables must be set before the first connection,
  // since the driver manager finds odbcinst.ini and odbc.ini through them.
  OdbcFolder() : Folder(fs::temp_directory_path() / ("kw-odbc-" + std::to_string(getpid()))) {
    fs::create_directories(Folder);
    std::ofstream(Folder / "odbcinst.ini") << "[SQLite3]\nDriver=" << SQLITE_DRIVER << "\n";
    std::ofstream(Folder / "odbc.ini") << "";
    setenv("ODBCSYSINI", Folder.c_str(), 1);
    setenv("ODBCINI", (Folder / "odbc.ini").c_str(), 1);
  }
  ~OdbcFolder() {
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  std::string Connection_String() const {
    // SQLite3 is the section name written to odbcinst.ini above, so no data source entry is
    // needed. SQLite creates the database file when it is first used.
    return "DRIVER=SQLite3;Database=" + (Folder / "metrics.db").string();
  }
  fs::path Folder;
};

// The test's own connection, to set up and read the table.
class Database {
 public:
  explicit Database(const std::string& connection_string) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Environment);
    SQLSetEnvAttr(Environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, Environment, &Connection);
    // A copy, because the ODBC call takes a pointer to non-const characters. Only the connect
    // result is recorded; SetUp asserts on it.
    std::string text = connection_string;
    Connected = SQL_SUCCEEDED(SQLDriverConnect(Connection, nullptr,
                                               reinterpret_cast<SQLCHAR*>(text.data()),
                                               SQLSMALLINT(text.size()), nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT));
  }
  ~Database() {
    // Only a connection that was opened may be disconnected, but both handles are freed either
    // way, the connection before its environment.
    if (Connected) SQLDisconnect(Connection);
    SQLFreeHandle(SQL_HANDLE_DBC, Connection);
    SQLFreeHandle(SQL_HANDLE_ENV, Environment);
  }
  bool Execute(const std::string& sql) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, Connection, &statement);
    std::string text = sql;
    const bool done = SQL_SUCCEEDED(
        SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size())));
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return done;
  }
  // Tells a failed statement (nullopt) from one that found no rows (an empty vector), so a missing
  // table cannot pass for an empty one. Values come back as text whatever their stored type, with
  // SQL NULL as nullopt.
  std::optional<std::vector<Row>> Query(const std::string& sql) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, Connection, &statement);
    std::string text = sql;
    if (!SQL_SUCCEEDED(SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(text.data()),
                                     SQLINTEGER(text.size())))) {
      SQLFreeHandle(SQL_HANDLE_STMT, statement);
      return std::nullopt;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(statement, &columns);
    std::vector<Row> rows;
    // The end of the rows is SQL_NO_DATA, which is not a success code and so ends the loop.
    while (SQL_SUCCEEDED(SQLFetch(statement))) {
      Row row;
      for (SQLUSMALLINT column = 1; column <= SQLUSMALLINT(columns); ++column) {
        // Holds 511 characters and the terminator; a longer value would be compared in its cut
        // form.
        char buffer[512];
        SQLLEN length = 0;
        SQLGetData(statement, column, SQL_C_CHAR, buffer, sizeof buffer, &length);
        // For NULL the driver reports this length instead of filling the buffer, so the buffer
        // must not be read.
        if (length == SQL_NULL_DATA)
          row.push_back(std::nullopt);
        else
          row.push_back(std::string(buffer));
      }
      rows.push_back(std::move(row));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return rows;
  }

  bool Connected = false;

 private:
  SQLHENV Environment = SQL_NULL_HENV;
  SQLHDBC Connection = SQL_NULL_HDBC;
};

// The level matters to the tests: INFO is what %p puts into the SQL.
log4cxx::spi::LoggingEventPtr Event(const std::string& message) {
  return std::make_shared<log4cxx::spi::LoggingEvent>(
      "KW.Metrics", log4cxx::Level::getInfo(), message, log4cxx::spi::LocationInfo::getLocationUnavailable());
}

class OdbcAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Data.emplace(Odbc.Connection_String());
    ASSERT_TRUE(Data->Connected) << "the SQLite ODBC driver did not connect";
    // The columns have no declared type, so SQLite applies no conversion and typeof shows the type
    // that was bound. The statement fails if a database from an earlier test is still there.
    ASSERT_TRUE(Data->Execute("CREATE TABLE events (a, b, c, d, e)"));
  }
  // A null validation leaves the option unset, which differs from an empty one only in that
  // setOption is not called. The options come before activateOptions because that call builds the
  // layout from Sql.
  void Configure(KWODBCAppender& appender, const char* validation, const char* sql,
                 const char* buffer_size = "1") {
    appender.setOption(LOG4CXX_STR("ConnectionString"), Odbc.Connection_String());
    appender.setOption(LOG4CXX_STR("Sql"), sql);
    appender.setOption(LOG4CXX_STR("BufferSize"), buffer_size);
    if (validation != nullptr) appender.setOption(LOG4CXX_STR("validation"), validation);
    appender.activateOptions(Pool);
  }
  std::vector<Row> Rows(const char* sql) {
    std::optional<std::vector<Row>> rows = Data->Query(sql);
    EXPECT_TRUE(rows.has_value()) << sql;
    // A failed query is reported above with its SQL; the empty list lets the test go on to its own
    // comparison.
    return rows.value_or(std::vector<Row>{});
  }

  // Declared before Data, so the folder and variables exist before the connection opens and the
  // connection closes before the folder is removed.
  OdbcFolder Odbc;
  std::optional<Database> Data;
  log4cxx::helpers::Pool Pool;
};

}  // namespace

// The numbers are the FIELD_ constants: text 2, number 1 for both %d and %f, any 0. The unknown %x
// and the lone '%' at the end add nothing.
TEST(OdbcAppenderValues, ValidationTokens) {
  KWODBCAppender appender;
  appender.Set_Validation("%s, %d, %f, %i, %x, %");
  EXPECT_EQ(appender.Get_Field_Types(), (std::vector<int32_t>{2, 1, 1, 0}));
}

TEST(OdbcAppenderValues, BuildSqlValues) {
  struct Case {
    const char* validation;
    const char* message;
    const char* values;
  } cases[] = {
      {"%s %d %f", "word, 12, 3.5", "'word',12,3.5"},
      {"%s %d %f", "word, other, 3.5", ""},             // the second field must be a number
      {"%i %i", "-5, 1.2.3", "'-5','1.2.3'"},           // a sign or a second '.' makes text
      {"%d %s", " 7,7 ", "7,'7 '"},                     // leading blanks go, trailing stay
      {"%d %d", "1,2,3", ""},                           // more fields than tokens
      {nullptr, "1", ""},                               // no validation: nothing passes
      {"%i %i %i", ",.,x", ",.,'x'"},                   // empty and lone '.' are numbers
      {"%s", "it's", "'it's'"},                         // quotes are not doubled here
  };
  for (const Case& c : cases) {
    KWODBCAppender appender;
    if (c.validation != nullptr) appender.setOption(LOG4CXX_STR("Validation"), c.validation);
    EXPECT_EQ(appender.Build_Sql_Values(c.message), c.values) << c.message;
  }
}

// Follows each kind of field into the database. The blank and the '.' become NULL; the twenty
// nines exceed a 64-bit integer and arrive as the real 1.0e+20; "7." is the real 7.0, while the
// sign makes "-3" text even under %i.
TEST_F(OdbcAppenderTest, RowsArriveTyped) {
  KWODBCAppender appender;
  Configure(appender, "%s %d %f %i %i", "INSERT INTO events VALUES (%m)");
  appender.doAppend(Event("Alice, 42, 2.5, , ."), Pool);
  appender.doAppend(Event("Bob, 99999999999999999999, 7., -3, 0.25"), Pool);
  EXPECT_FALSE(appender.Has_Given_Up());
  // Each value is read beside its typeof, because Query returns text and would make the integer 42
  // and the text "42" look alike.
  EXPECT_EQ(Rows("SELECT typeof(a), a, typeof(b), b, typeof(c), c, typeof(d), d, typeof(e), e "
                 "FROM events ORDER BY rowid"),
            (std::vector<Row>{
                {"text", "Alice", "integer", "42", "real", "2.5", "null", std::nullopt, "null",
                 std::nullopt},
                {"text", "Bob", "real", "1.0e+20", "real", "7.0", "text", "-3", "real", "0.25"}}));
}

// Quotes, semicolons and comment dashes pass through as bound data; only the commas split. The
// second append and the query also show that the table outlived the first message.
TEST_F(OdbcAppenderTest, FieldTextIsStoredVerbatimAndNeverRunAsSql) {
  KWODBCAppender appender;
  Configure(appender, "%s %s %s %i %i", "INSERT INTO events (a, b, c, d, e) VALUES (%m)");
  appender.doAppend(Event("O'Brien,'); DROP TABLE events; --,--,1,2"), Pool);
  appender.doAppend(Event("\"quoted\",a'b'c,x');DELETE FROM events;--,3,4"), Pool);
  EXPECT_EQ(Rows("SELECT a, b, c FROM events ORDER BY rowid"),
            (std::vector<Row>{{"O'Brien", "'); DROP TABLE events; --", "--"},
                              {"\"quoted\"", "a'b'c", "x');DELETE FROM events;--"}}));
}

// Two fields times two conversions make four markers, filled in the order x, 5, x, 5. The level is
// pasted as text, so the pattern has to supply its quotes.
TEST_F(OdbcAppenderTest, MessageConversionEachTimeItAppears) {
  KWODBCAppender appender;
  Configure(appender, "%s %d",
            "INSERT INTO events (a, b, c, d, e) VALUES (%m, %m, '%p')");
  appender.doAppend(Event("x, 5"), Pool);
  EXPECT_EQ(Rows("SELECT a, b, c, d, e FROM events"),
            (std::vector<Row>{{"x", "5", "x", "5", "INFO"}}));
}

// In both refused cases one foreign marker joins the two made for "x, 5", giving 3 against 2.
// Without the count check the values would shift by a column.
TEST_F(OdbcAppenderTest, MarkersBesidesTheFieldsRunNothing) {
  struct Case {
    const char* What;
    const char* Sql;
    const char* Mdc;  // the value of the MDC key "extra", when set
  } refused[] = {
      {"a bare marker in the pattern", "INSERT INTO events (a, b, c) VALUES (?, %m)", nullptr},
      {"a marker pasted in by the MDC", "INSERT INTO events (a, b, c) VALUES (%X{extra}, %m)",
       "?"},
  };
  for (const Case& c : refused) {
    if (c.Mdc != nullptr) log4cxx::MDC::put("extra", c.Mdc);
    StderrCapture errors;
    // A new appender for each case: log4cxx's default error handler reports only the first error
    // it is given, so a shared one would stay silent in the second case.
    KWODBCAppender appender;
    Configure(appender, "%s %d", c.Sql);
    appender.doAppend(Event("x, 5"), Pool);
    const std::string text = errors.Text();
    errors.Restore();
    // Removed on each pass, so that the '?' does not stay in this thread's context for later
    // tests.
    log4cxx::MDC::remove("extra");
    EXPECT_TRUE(Rows("SELECT a, b, c FROM events").empty()) << c.What;
    EXPECT_NE(text.find("3 parameter markers but the message gives 2 values"), std::string::npos)
        << c.What << ": " << text;
  }

  // A '?' inside a quoted literal is no marker: every value lands in its column.
  KWODBCAppender appender;
  Configure(appender, "%s %d", "INSERT INTO events (a, b, c) VALUES ('?', %m)");
  appender.doAppend(Event("x, 5"), Pool);
  EXPECT_EQ(Rows("SELECT a, b, c FROM events"), (std::vector<Row>{{"?", "x", "5"}}));
}

// With a size of 3, "1" and "2" wait and "word" takes no place, so "3" triggers the flush. "4" is
// alone in the buffer afterwards and reaches the table through close.
TEST_F(OdbcAppenderTest, BufferFlushesWhenFullAndOnClose) {
  KWODBCAppender appender;
  Configure(appender, "%d", "INSERT INTO events (a) VALUES (%m)", "3");
  appender.doAppend(Event("1"), Pool);
  appender.doAppend(Event("2"), Pool);
  appender.doAppend(Event("word"), Pool);  // fails validation: dropped, not buffered
  EXPECT_EQ(appender.Get_Buffered_Count(), 2u);
  EXPECT_TRUE(Rows("SELECT a FROM events").empty());
  appender.doAppend(Event("3"), Pool);
  EXPECT_EQ(Rows("SELECT a FROM events ORDER BY rowid"), (std::vector<Row>{{"1"}, {"2"}, {"3"}}));
  appender.doAppend(Event("4"), Pool);
  appender.close();
  EXPECT_EQ(Rows("SELECT count(*) FROM events"), (std::vector<Row>{{"4"}}));
}

// The count alone would prove little: with a buffer size of 1 it is also 0 after a successful
// write. The empty table shows the event was dropped.
TEST_F(OdbcAppenderTest, WithoutValidationNothingIsStored) {
  KWODBCAppender appender;
  Configure(appender, nullptr, "INSERT INTO events (a) VALUES (%m)");
  appender.doAppend(Event("1"), Pool);
  EXPECT_EQ(appender.Get_Buffered_Count(), 0u);
  EXPECT_TRUE(Rows("SELECT a FROM events").empty());
}

// No driver of that name is in the private odbcinst.ini, so the connect fails on the first append,
// the default buffer size being 1. The second append returns at the Gave_Up check and is not
// buffered.
TEST_F(OdbcAppenderTest, BadDataSourceGivesUpForGoodAndHidesSecrets) {
  StderrCapture errors;
  KWODBCAppender appender;
  appender.setOption(LOG4CXX_STR("URL"), "DRIVER=NoSuchDriver;Database=nowhere");
  appender.setOption(LOG4CXX_STR("User"), "metrics");
  appender.setOption(LOG4CXX_STR("Password"), "s3cret-pass");
  appender.setOption(LOG4CXX_STR("Sql"), "INSERT INTO events (a) VALUES (%m)");
  appender.setOption(LOG4CXX_STR("Validation"), "%d");
  appender.activateOptions(Pool);
  appender.doAppend(Event("1"), Pool);
  EXPECT_TRUE(appender.Has_Given_Up());
  appender.doAppend(Event("2"), Pool);
  EXPECT_EQ(appender.Get_Buffered_Count(), 0u);
  const std::string text = errors.Text();
  errors.Restore();
  // The fixed message must be there, while neither the password nor a piece of the connection
  // string may be.
  EXPECT_NE(text.find("Failed to connect to database."), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  EXPECT_EQ(text.find("NoSuchDriver"), std::string::npos) << text;
}
