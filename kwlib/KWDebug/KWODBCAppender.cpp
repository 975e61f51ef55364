/*
 * Turns logged comma-separated values into database rows through ODBC prepared statements. A
 * message is split, classified and validated when it is appended, then waits in Buffer; a flush
 * takes the events in order, opens the connection on first need and has Execute format, prepare,
 * count, bind and run a statement for each. Failures on that path travel as exceptions and end at
 * the error handler in Flush_Buffer. Gave_Up, set by a failed connect, is the shared switch that
 * stops appending, flushing and connecting.
 */
#include "KWDebug/KWODBCAppender.h"

#include <sql.h>
#include <sqlext.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include <log4cxx/helpers/optionconverter.h>
#include <log4cxx/helpers/stringhelper.h>
#include <log4cxx/spi/loggingevent.h>

#include "KWCore/StringConvert.h"

using namespace log4cxx;
using namespace log4cxx::db;
using namespace log4cxx::helpers;

IMPLEMENT_LOG4CXX_OBJECT(KWODBCAppender)

namespace {

// Counted in SQLWCHAR units, as SQLDriverConnectW expects for its output buffer, not in bytes:
// 2048 units take 4096 bytes.
constexpr SQLSMALLINT CONNECT_OUTPUT_UNITS = 2048;

bool Option_Is(const LogString& option, const char* upper, const char* lower) {
  return StringHelper::equalsIgnoreCase(option, upper, lower);
}

// The loop bound is a sum because text.size() - length would wrap round for a text shorter than
// the part; such a text fails the test at i = 0 and gives false.
bool Contains_No_Case(const KW_string& text, const char* part) {
  const size_t length = std::strlen(part);
  for (size_t i = 0; i + length <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, part, length) == 0) return true;
  return false;
}

// Classifies one field as the value list does: digits with at most one '.' (or
// nothing) make a number, anything else text.
KWSqlField Classify(const KW_string& raw) {
  // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from reaching isspace as negative
  // values, which it does not accept. Trailing blanks stay in the field, so "42 " has one other
  // character and is text.
  size_t start = 0;
  while (start < raw.size() && std::isspace(static_cast<unsigned char>(raw[start]))) ++start;
  KWSqlField field;
  field.Text = raw.substr(start);
  size_t dots = 0;
  size_t others = 0;
  for (char c : field.Text) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      ++others;
  }
  // A sign or an exponent counts as another character too: "-5" and "1e3" are text.
  if (others != 0 || dots > 1) {
    field.Type = KWSqlField::TEXT_VALUE;
    return field;
  }
  // An empty field or a lone '.' has no value: stored as NULL.
  if (field.Text.empty() || field.Text == ".") return field;
  const char* begin = field.Text.data();
  const char* end = begin + field.Text.size();
  // An integer out of range leaves this block and is read as a double below: 99999999999999999999
  // exceeds 64 bits and becomes 1e20.
  if (dots == 0) {
    auto [stop, error] = std::from_chars(begin, end, field.Integer);
    if (error == std::errc() && stop == end) {
      field.Type = KWSqlField::INTEGER_VALUE;
      return field;
    }
  }
  auto [stop, error] = std::from_chars(begin, end, field.Real);
  // Some 400 digits are too many even for a double; the field then becomes text, and a "%d" or
  // "%f" token refuses it.
  field.Type = error == std::errc() && stop == end ? KWSqlField::REAL_VALUE : KWSqlField::TEXT_VALUE;
  return field;
}

// NULL_VALUE counts as a number, so an empty field passes "%d" and is refused by "%s".
bool Is_Number_Text(const KWSqlField& field) { return field.Type != KWSqlField::TEXT_VALUE; }

// Reads the first diagnostic record, so it must run before another ODBC call on the same handle
// replaces it. A state is five characters plus the terminator; a message longer than 511 bytes
// arrives cut, which still counts as success.
KW_string Diagnostic(SQLSMALLINT handle_type, SQLHANDLE handle) {
  SQLCHAR state[6] = {};
  SQLCHAR text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(handle_type, handle, 1, state, &native, text, sizeof text,
                                   &length)))
    return "no diagnostic";
  return KW_string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
}

// Owns one statement handle for the length of a scope, so that an exception from Check between
// prepare and execute still frees it. Check builds its message while the handle is alive, since
// the diagnostic belongs to it. Copying is deleted because two owners would free the same handle
// twice.
class Statement {
 public:
  explicit Statement(SQLHDBC connection) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &Handle)))
      throw std::runtime_error("Failed to allocate sql statement handle.");
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, Handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void Check(SQLRETURN result, const char* step) const {
    if (!SQL_SUCCEEDED(result))
      throw std::runtime_error(std::string(step) + ": " + Diagnostic(SQL_HANDLE_STMT, Handle));
  }
  SQLHSTMT Handle = SQL_NULL_HSTMT;
};

}  // namespace

KWODBCAppender::KWODBCAppender() = default;

// While this destructor runs, virtual calls still reach this class's close; from the base
// destructor they no longer would. After an explicit close, the Closed flag makes a second one
// return at once.
KWODBCAppender::~KWODBCAppender() { finalize(); }

void KWODBCAppender::setOption(const LogString& option, const LogString& value) {
  if (Option_Is(option, "VALIDATION", "validation")) {
    Set_Validation(value);
  } else if (Option_Is(option, "BUFFERSIZE", "buffersize")) {
    // At least 1: a negative number cast to size_t would be a huge threshold that the buffer could
    // not reach.
    Buffer_Size = size_t(std::max(1, OptionConverter::toInt(value, 1)));
  } else if (Option_Is(option, "URL", "url") || Option_Is(option, "DSN", "dsn") ||
             Option_Is(option, "CONNECTIONSTRING", "connectionstring")) {
    Connection_String = value;
  } else if (Option_Is(option, "USER", "user")) {
    User = value;
  } else if (Option_Is(option, "PASSWORD", "password")) {
    Password = value;
  } else if (Option_Is(option, "SQL", "sql")) {
    Sql = value;
    // Drops the layout built from the former text; activateOptions, or else Execute, builds the
    // next one.
    Sql_Layout.reset();
  } else {
    AppenderSkeleton::setOption(option, value);
  }
}

// Opens no connection: that waits for the first flush, so a bad data source shows up there and not
// at configuration.
void KWODBCAppender::activateOptions(Pool& /*pool*/) {
  if (!Sql.empty()) Sql_Layout = std::make_shared<PatternLayout>(Sql);
}

void KWODBCAppender::Set_Validation(const KW_string& text) {
  Validation = text;
  // Looks at pairs of characters, so a '%' at the very end has no partner and is passed over. Text
  // between the tokens, commas included, has no meaning here.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    switch (text[i + 1]) {
      case 'd':
      case 'f':
        Field_Types.push_back(FIELD_NUMBER);
        break;
      case 's':
        Field_Types.push_back(FIELD_TEXT);
        break;
      case 'i':
        Field_Types.push_back(FIELD_ANY);
        break;
      default:
        break;
    }
  }
}

// An index beyond the tokens fails, which refuses surplus fields and, with no tokens at all, every
// message. Fewer fields than tokens is no failure: "1" passes "%d %d".
bool KWODBCAppender::Check_Field_Type(int32_t type, size_t index) const {
  if (index >= Field_Types.size()) return false;
  return Field_Types[index] == FIELD_ANY || Field_Types[index] == type;
}

// Cuts at each comma, with no quoting or escape, so a text field cannot contain one. An empty
// message gives one empty field and "1," gives two, so the list is not empty afterwards. A refused
// field does not stop the loop: fields is filled completely even when the result is false.
bool KWODBCAppender::Parse_Fields(const KW_string& message, std::vector<KWSqlField>& fields) const {
  fields.clear();
  bool valid = true;
  size_t start = 0;
  while (true) {
    const size_t comma = message.find(',', start);
    const size_t end = comma == KW_string::npos ? message.size() : comma;
    fields.push_back(Classify(message.substr(start, end - start)));
    const int32_t type = Is_Number_Text(fields.back()) ? FIELD_NUMBER : FIELD_TEXT;
    if (!Check_Field_Type(type, fields.size() - 1)) valid = false;
    if (comma == KW_string::npos) break;
    start = comma + 1;
  }
  return valid;
}

// The empty result is ambiguous: an empty message accepted by "%d" gives it as well as a refused
// one.
KW_string KWODBCAppender::Build_Sql_Values(const KW_string& message) const {
  std::vector<KWSqlField> fields;
  if (!Parse_Fields(message, fields)) return KW_string();
  KW_string values;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) values += ',';
    if (Is_Number_Text(fields[i]))
      values += fields[i].Text;
    else
      values += "'" + fields[i].Text + "'";  // only for display: binding never pastes it
  }
  return values;
}

void KWODBCAppender::append(const spi::LoggingEventPtr& event, Pool& pool) {
  if (Gave_Up) return;
  BufferedEvent buffered;
  if (!Parse_Fields(event->getRenderedMessage(), buffered.Fields)) return;
  // The event is kept beside its fields because the flush needs its logger name, level and
  // location for the pattern's other conversions.
  buffered.Event = event;
  Buffer.push_back(std::move(buffered));
  if (Buffer.size() >= Buffer_Size) Flush_Buffer(pool);
}

// Each event has its own try block, so one failing row does not hold back those after it. When the
// connect fails, the first event reports it and the next pass breaks out, giving one error instead
// of one per event. The buffer is emptied in either case: failed events are not tried again.
void KWODBCAppender::Flush_Buffer(Pool& pool) {
  for (const BufferedEvent& buffered : Buffer) {
    if (Gave_Up) break;
    try {
      Execute(buffered, pool);
    } catch (const std::exception& error) {
      getErrorHandler()->error(LogString(error.what()), error, 0);
    }
  }
  Buffer.clear();
}

KW_wstring KWODBCAppender::Make_Connection_String() const {
  KW_string text = Connection_String;
  // Either key in the connection string turns off both options. Otherwise "DSN=x" with the user
  // "u" and no password becomes "DSN=x;UID=u".
  if (!Contains_No_Case(text, "UID=") && !Contains_No_Case(text, "PWD=")) {
    if (!User.empty()) text += ";UID=" + User;
    if (!Password.empty()) text += ";PWD=" + Password;
  }
  KW_wstring wide;
  UTF8_To_Wide(wide, text);
  return wide;
}

void* KWODBCAppender::Get_Connection(Pool& /*pool*/) {
  if (Gave_Up) return nullptr;
  if (Environment == nullptr) {
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
      throw std::runtime_error("Failed to allocate SQL handle.");
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, environment);
      throw std::runtime_error("Failed to set odbc version.");
    }
    // Stored only after the version is accepted, which ODBC requires before a connection is
    // allocated. A failure above leaves the member null and Gave_Up false, so the next event tries
    // again.
    Environment = environment;
  }
  if (Connection == nullptr) {
    SQLHDBC connection = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Environment, &connection)))
      throw std::runtime_error("Failed to allocate sql handle.");
    KW_wstring text = Make_Connection_String();
    // The cast of the text's buffer below holds only while SQLWCHAR is a 16-bit unit.
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    SQLWCHAR output[CONNECT_OUTPUT_UNITS] = {};
    SQLSMALLINT output_length = 0;
    // wait: row KWODBCAppender::Get_Connection
    const SQLRETURN result = SQLDriverConnectW(
        connection, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQLSMALLINT(text.size()),
        output, CONNECT_OUTPUT_UNITS, &output_length, SQL_DRIVER_NOPROMPT);
    // The completed connection string may hold the password: wipe both copies.
    std::fill(text.begin(), text.end(), u'\0');
    std::fill(std::begin(output), std::end(output), SQLWCHAR(0));
    if (!SQL_SUCCEEDED(result)) {
      // Set before the throw, so that the flush loop sees it on its next pass. The message is
      // fixed text without the driver's diagnostic, which could quote parts of the connection
      // string.
      Gave_Up = true;
      SQLFreeHandle(SQL_HANDLE_DBC, connection);
      throw std::runtime_error("Failed to connect to database.");
    }
    Connection = connection;
  }
  return Connection;
}

void KWODBCAppender::Execute(const BufferedEvent& buffered, Pool& pool) {
  SQLHDBC connection = Get_Connection(pool);
  if (connection == nullptr) return;
  if (Sql_Layout == nullptr) {
    if (Sql.empty()) throw std::runtime_error("No Sql option: nothing to execute.");
    Sql_Layout = std::make_shared<PatternLayout>(Sql);
  }
  const std::vector<KWSqlField>& fields = buffered.Fields;
  KW_string markers;
  for (size_t i = 0; i < fields.size(); ++i) markers += i == 0 ? "?" : ",?";
  const spi::LoggingEventPtr& event = buffered.Event;
  // The pattern is formatted with an event whose message is the marker list: %m yields "?,?" for
  // two fields, and the values stay out of the SQL text.
  auto marked = std::make_shared<spi::LoggingEvent>(event->getLoggerName(), event->getLevel(),
                                                    markers, event->getLocationInformation());
  LogString sql;
  Sql_Layout->format(sql, marked, pool);
  // The markers made here: the fields once for each message conversion in the pattern.
  static const LogString MESSAGE_PROBE = "\x01KW-message\x01";
  // Formats the same pattern again with a recognisable message. Counting '?' in the first result
  // could not tell the markers made here from pasted ones or from those inside quoted literals.
  auto probe = std::make_shared<spi::LoggingEvent>(event->getLoggerName(), event->getLevel(),
                                                   MESSAGE_PROBE, event->getLocationInformation());
  LogString probed;
  Sql_Layout->format(probed, probe, pool);
  size_t conversions = 0;
  for (size_t at = probed.find(MESSAGE_PROBE); at != LogString::npos;
       at = probed.find(MESSAGE_PROBE, at + MESSAGE_PROBE.size()))
    ++conversions;
  // Two fields and a pattern with %m twice give 2 * 2 = 4.
  const size_t expected = conversions * fields.size();

  Statement statement(connection);
  // wait: row KWODBCAppender::Execute
  statement.Check(SQLPrepare(statement.Handle, reinterpret_cast<SQLCHAR*>(sql.data()),
                             SQLINTEGER(sql.size())),
                  "Failed to prepare sql statement");
  SQLSMALLINT parameters = 0;
  statement.Check(SQLNumParams(statement.Handle, &parameters), "Failed to count sql parameters");
  // Any other marker (a bare '?' in the pattern, or pasted in by an MDC or NDC
  // conversion) would shift every value into the wrong column: run nothing.
  if (size_t(std::max<SQLSMALLINT>(parameters, 0)) != expected)
    throw std::runtime_error("Sql statement has " + std::to_string(parameters) +
                             " parameter markers but the message gives " +
                             std::to_string(expected) + " values: nothing executed.");
  // Sized once before binding: the driver keeps the addresses of these elements and of the field
  // values until SQLExecute reads them, so neither vector may grow or go away before then.
  std::vector<SQLLEN> indicators(size_t(std::max<SQLSMALLINT>(parameters, 0)));
  for (SQLSMALLINT i = 0; i < parameters; ++i) {
    // Repeats the fields for each message conversion: with two fields, markers 0, 1, 2, 3 take
    // fields 0, 1, 0, 1. ODBC itself numbers parameters from 1, hence i + 1 in the calls below.
    const KWSqlField& field = fields[size_t(i) % fields.size()];
    SQLLEN& indicator = indicators[size_t(i)];
    SQLRETURN result = SQL_ERROR;
    switch (field.Type) {
      case KWSqlField::NULL_VALUE:
        // This indicator tells the driver there is no value, so the null data pointer is not read.
        indicator = SQL_NULL_DATA;
        result = SQLBindParameter(statement.Handle, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT,
                                  SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &indicator);
        break;
      case KWSqlField::INTEGER_VALUE:
        indicator = 0;
        result = SQLBindParameter(statement.Handle, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT,
                                  SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                  const_cast<int64_t*>(&field.Integer), 0, &indicator);
        break;
      case KWSqlField::REAL_VALUE:
        indicator = 0;
        result = SQLBindParameter(statement.Handle, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT,
                                  SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, const_cast<double*>(&field.Real),
                                  0, &indicator);
        break;
      case KWSqlField::TEXT_VALUE:
        // The byte count, not a terminator, ends the value.
        indicator = SQLLEN(field.Text.size());
        result = SQLBindParameter(statement.Handle, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT,
                                  SQL_C_CHAR, SQL_VARCHAR, std::max<SQLULEN>(field.Text.size(), 1),
                                  0, const_cast<char*>(field.Text.data()),
                                  SQLLEN(field.Text.size()), &indicator);
        break;
    }
    statement.Check(result, "Failed to bind sql parameter");
  }
  // wait: row KWODBCAppender::Execute
  statement.Check(SQLExecute(statement.Handle), "Failed to execute sql statement");
}

// ODBC wants this order: disconnect, free the connection, then free the environment it was
// allocated from. Nulling both members makes a repeated call do nothing.
void KWODBCAppender::Disconnect() {
  if (Connection != nullptr) {
    SQLDisconnect(Connection);
    SQLFreeHandle(SQL_HANDLE_DBC, Connection);
    Connection = nullptr;
  }
  if (Environment != nullptr) {
    SQLFreeHandle(SQL_HANDLE_ENV, Environment);
    Environment = nullptr;
  }
}

void KWODBCAppender::close() {
  if (Closed) return;
  // Set first, so a repeated close does nothing. The flush must come before Disconnect, as it may
  // need the connection or even open it for the first time.
  Closed = true;
  Pool pool;
  Flush_Buffer(pool);
  Disconnect();
}
