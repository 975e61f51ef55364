// The ODBC appender over arbitrary log messages: the value list and the field split
// must agree, and every accepted message must become exactly one row through bound
// parameters (nothing in a field can change the statement), in a SQLite database
// reached through a private unixODBC set-up.
#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "KWDebug/KWODBCAppender.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_MESSAGE = 512;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Built once per process and shared by all inputs. The constructor's order matters: driver files,
// then environment variables, then the first ODBC call, then the table, then the appender.
struct Setup {
  Setup() {
    // The process id gives each concurrently running fuzz process its own database; rows from
    // another process would upset the before and after counts.
    folder = fs::temp_directory_path() / ("kw-odbc-fuzz-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "odbcinst.ini")
        << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n";
    std::ofstream(folder / "odbc.ini") << "";
    // Must come before the first ODBC call, because unixODBC finds its configuration through
    // these: ODBCSYSINI names the folder holding odbcinst.ini, ODBCINI the data source file
    // itself.
    setenv("ODBCSYSINI", folder.c_str(), 1);
    setenv("ODBCINI", (folder / "odbc.ini").c_str(), 1);
    connection_string = "DRIVER=SQLite3;Database=" + (folder / "fuzz.db").string();
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment);
    SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection);
    // SQLDriverConnect takes a non-const string, so it gets a copy; connection_string goes
    // unchanged to the appender below, and both reach the same database file.
    std::string text = connection_string;
    Check(SQL_SUCCEEDED(SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                         SQLSMALLINT(text.size()), nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT)));
    // Eight columns to match the eight %i in Validation below. They have no declared type, so
    // SQLite accepts any text in them.
    Check(Execute("CREATE TABLE rows (a, b, c, d, e, f, g, h)"));
    appender = std::make_unique<log4cxx::db::KWODBCAppender>();
    appender->setOption(LOG4CXX_STR("ConnectionString"), connection_string);
    appender->setOption(LOG4CXX_STR("Sql"), LOG4CXX_STR("INSERT INTO rows VALUES (%m)"));
    appender->setOption(LOG4CXX_STR("Validation"), LOG4CXX_STR("%i%i%i%i%i%i%i%i"));
    appender->activateOptions(pool);
  }
  ~Setup() {
    // The appender goes first, while the database and its folder still exist.
    appender.reset();
    SQLDisconnect(connection);
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  bool Execute(const char* sql) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement);
    const bool done = SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR*)sql, SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return done;
  }
  // Rows in the table; -1 when the table is gone.
  int64_t Row_Count() {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement);
    int64_t count = -1;
    if (SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR*)"SELECT count(*) FROM rows", SQL_NTS)) &&
        SQL_SUCCEEDED(SQLFetch(statement))) {
      char value[32] = {};
      SQLLEN length = 0;
      // Read as text: 32 characters hold any 64-bit count with its terminator. If any step fails,
      // count stays -1.
      if (SQL_SUCCEEDED(SQLGetData(statement, 1, SQL_C_CHAR, value, sizeof value, &length)))
        count = std::strtoll(value, nullptr, 10);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return count;
  }

  fs::path folder;
  std::string connection_string;
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  log4cxx::helpers::Pool pool;
  std::unique_ptr<log4cxx::db::KWODBCAppender> appender;
};

// Rows pile up across inputs because the setup is kept, so checks compare counts before and after
// rather than with a fixed number.
Setup& The_Setup() {
  static Setup setup;
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = The_Setup();
  // Built from pointer and length, so zero bytes inside the input stay in the message.
  const std::string message(reinterpret_cast<const char*>(data), std::min(size, MAX_MESSAGE));
  std::vector<log4cxx::db::KWSqlField> fields;
  const bool valid = setup.appender->Parse_Fields(message, fields);
  const std::string values = setup.appender->Build_Sql_Values(message);
  // A valid list has its fields' separators (a lone empty field gives an empty list).
  Check(valid ? size_t(std::count(values.begin(), values.end(), ',')) >= fields.size() - 1
              : values.empty());
  // Holds for rejected messages too: an empty message gives one field, "a,,b" three, and nine
  // fields must all be listed although valid is false.
  Check(fields.size() == size_t(std::count(message.begin(), message.end(), ',')) + 1);
  Check(valid == (fields.size() <= 8));
  const int64_t before = setup.Row_Count();
  // A count of -1 here means an earlier input damaged the table.
  Check(before >= 0);
  setup.appender->doAppend(
      std::make_shared<log4cxx::spi::LoggingEvent>(LOG4CXX_STR("Fuzz"), log4cxx::Level::getInfo(),
                                                   message,
                                                   log4cxx::spi::LocationInfo::getLocationUnavailable()),
      setup.pool);
  // Counted right after doAppend, so the row must be stored by the time it returns. With 5 rows
  // before, eight fields must give 6; two or nine fields must leave 5.
  const int64_t after = setup.Row_Count();
  // Fewer than 8 fields leave columns out: the statement fails and stores nothing.
  Check(after == before + (valid && fields.size() == 8 ? 1 : 0));
  return 0;
}
