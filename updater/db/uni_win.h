// The connection `ucnR` and the query `Q` of the updaters' main form, over
// ODBC with the "SQL Server" driver. Only what the update road uses is here:
// a connection made on the first Open, a statement replaced and run, and the
// fields of the row it stands on.
#pragma once
#include <memory>
#include <vector>

#include "road.h"

class UniQuery;

class UniConnection : public TUniConnection {
 public:
  // The form's settings: provider "SQL Server", database "RS", user "daimi",
  // no login prompt, port 0 (the port travels in the server text), not
  // connected. Server and password are set at run time.
  UniConnection();
  ~UniConnection() override;
  UniConnection(const UniConnection&) = delete;
  UniConnection& operator=(const UniConnection&) = delete;

  // Either setter disconnects an open connection, closing its queries.
  void SetServer(const Text& server) override;
  void SetPassword(TextView password) override;

  const Text& Server() const { return server_; }
  Text ProviderName() const { return u"SQL Server"; }
  Text Database() const { return u"RS"; }
  Text Username() const { return u"daimi"; }
  bool LoginPrompt() const { return false; }
  int Port() const { return 0; }

  bool Connected() const;
  // Connects when not connected. The password is wiped once the login has
  // succeeded; a failed login keeps it for the next try. Raises
  // EDatabaseError with the driver's and server's messages.
  void Connect();
  void Disconnect();

 private:
  friend class UniQuery;
  struct Handles;

  void WipePassword();

  Text server_;
  Text password_;  // wiped on replacement, after login and on destruction
  std::unique_ptr<Handles> handles_;
  std::vector<UniQuery*> queries_;  // closed on disconnect
};

class UniQuery : public TUniQuery {
 public:
  explicit UniQuery(UniConnection& connection);
  ~UniQuery() override;
  UniQuery(const UniQuery&) = delete;
  UniQuery& operator=(const UniQuery&) = delete;

  // Replaces the statement by exactly this text and closes the query.
  void SetSQL(const Text& sql) override;
  const Text& SQL() const { return sql_; }
  // Connects when needed, runs the statement, stands on the first row. A
  // result without rows opens without error. Does nothing when already open.
  void Open() override;
  void Close();
  bool Active() const { return cursor_ != nullptr; }
  // Column names compare without regard to case. The field belongs to the open
  // result: SetSQL, Close and a new Open end it. Raises EDatabaseError
  // "Q: Field 'X' not found" when there is no such column (or no result).
  // Values come in the order of the columns, as the Windows driver hands
  // them over: the short columns before the first long one are read at Open,
  // each later one when first asked for; asking for a column before the last
  // one read (and not yet read itself) raises "Invalid Descriptor Index".
  TField& FieldByName(const Text& name) override;

  // The component name that starts this query's messages.
  const Text& Name() const { return name_; }

 private:
  friend class UniConnection;
  class Cursor;

  UniConnection* connection_;  // cleared when the connection goes first
  Text name_ = u"Q";
  Text sql_;
  std::unique_ptr<Cursor> cursor_;
};
