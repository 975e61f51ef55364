// log4cxx::db::KWODBCAppender: stores game and metric records through ODBC.
//
// A caller logs a comma-separated list of field values. Each field (leading blanks
// removed) is a number when it holds only digits and at most one '.', otherwise text;
// the "Validation" option ("%s" text, "%d"/"%f" number, "%i" any, one token per field)
// must accept every field, else the event is dropped. Without "Validation" nothing is
// stored.
//
// Accepted events are buffered ("BufferSize", default 1). A flush formats the "Sql"
// option as a pattern layout in which the message conversion stands for the fields
// as parameter markers ("?,?,..."), prepares it and binds the fields: a number without
// '.' as a 64-bit integer when it fits (else a double), with one '.' as a double, an
// empty field or a lone '.' as SQL NULL, text as text. Field values therefore never
// become SQL. Every other conversion of the pattern is pasted into the SQL as text,
// MDC (%X) and NDC (%x) values included: only trusted values belong there. When the
// prepared statement's parameter markers are not exactly those made for the fields (a
// bare '?' in the pattern or in a pasted value), nothing is executed and the error
// handler is told. Other options: "URL"/"DSN"/"ConnectionString", "User" and "Password"
// (added as UID=/PWD= when the connection string names neither).
//
// The first failed connection gives up for good: later events are ignored. Errors go
// to the appender's error handler; the connection string and the password never
// appear in them.
//
// Registered as "KWODBCAppender" by Register_Log_Appenders (logging start-up).
// Thread safety: log4cxx serialises appends on one appender.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/patternlayout.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace log4cxx {
namespace db {

// One field of a message as it is bound.
struct KWSqlField {
  enum Kind : uint8_t { NULL_VALUE, INTEGER_VALUE, REAL_VALUE, TEXT_VALUE };
  Kind Type = NULL_VALUE;
  int64_t Integer = 0;
  double Real = 0.0;
  std::string Text;  // the field as written (after leading blanks), for every kind
};

class KWODBCAppender : public AppenderSkeleton {
 public:
  static constexpr int32_t FIELD_ANY = 0;
  static constexpr int32_t FIELD_NUMBER = 1;
  static constexpr int32_t FIELD_TEXT = 2;

  DECLARE_LOG4CXX_OBJECT(KWODBCAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(KWODBCAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  KWODBCAppender();
  ~KWODBCAppender() override;

  void setOption(const LogString& option, const LogString& value) override;
  void activateOptions(helpers::Pool& pool) override;
  // Flushes the buffer, then disconnects.
  void close() override;
  bool requiresLayout() const override { return false; }

  void Set_Validation(const KW_string& text);
  const std::vector<int32_t>& Get_Field_Types() const { return Field_Types; }
  // The SQL value list of the message (numbers bare, text in single quotes), or the
  // empty text when a field fails validation.
  KW_string Build_Sql_Values(const KW_string& message) const;
  bool Check_Field_Type(int32_t type, size_t index) const;
  // Splits and classifies the message for binding; false when validation fails.
  bool Parse_Fields(const KW_string& message, std::vector<KWSqlField>& fields) const;

  bool Has_Given_Up() const { return Gave_Up; }
  size_t Get_Buffered_Count() const { return Buffer.size(); }
  // Writes every buffered event now.
  void Flush_Buffer(helpers::Pool& pool);

 protected:
  void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;
  // The connection handle (SQLHDBC), connecting on first use; null once given up.
  // Throws SQLException on failure.
  void* Get_Connection(helpers::Pool& pool);

 private:
  struct BufferedEvent {
    spi::LoggingEventPtr Event;
    std::vector<KWSqlField> Fields;
  };

  void Execute(const BufferedEvent& buffered, helpers::Pool& pool);
  void Disconnect();
  KW_wstring Make_Connection_String() const;

  KW_string Validation;
  std::vector<int32_t> Field_Types;
  bool Gave_Up = false;
  bool Closed = false;

  LogString Connection_String;
  LogString User;
  LogString Password;
  LogString Sql;
  std::shared_ptr<PatternLayout> Sql_Layout;
  size_t Buffer_Size = 1;
  std::vector<BufferedEvent> Buffer;
  void* Environment = nullptr;  // SQLHENV
  void* Connection = nullptr;   // SQLHDBC
};

}  // namespace db
}  // namespace log4cxx
