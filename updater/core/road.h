// The update road: TForm1.Timer1Timer of every updater, written once against
// narrow interfaces so that its decisions can be tested on the host with fakes.
// The Win32 programs pass the real ODBC layer, archiver, files and windows.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "profile.h"
#include "text.h"
#include "variant.h"

// --- data access (db/ implements these over ODBC) ---------------------------

class TBlobField {
 public:
  virtual ~TBlobField() = default;
  // Creates or empties the file and writes the bytes unchanged; a NULL blob,
  // or a result without rows, gives an empty file. Raises on failure.
  virtual void SaveToFile(const Text& path) = 0;
};

class TField {
 public:
  virtual ~TField() = default;
  virtual Variant Value() = 0;     // Null for NULL and for a result without rows
  virtual int32_t AsInteger() = 0; // 0 for NULL and for a result without rows
  // The class-tested cast: long binary and long text columns are blob fields;
  // anything else raises EInvalidCast ("Invalid class typecast").
  virtual TBlobField& AsBlobField() = 0;
};

class TUniConnection {
 public:
  virtual ~TUniConnection() = default;
  virtual void SetServer(const Text& server) = 0;
  // Keeps its own copy, and wipes it when done; the caller wipes its text.
  virtual void SetPassword(TextView password) = 0;
};

class TUniQuery {
 public:
  virtual ~TUniQuery() = default;
  // Replaces the statement by exactly this text; closes the query when open.
  virtual void SetSQL(const Text& sql) = 0;
  // Connects first when needed, runs the statement, stands on the first row.
  virtual void Open() = 0;
  // Raises EDatabaseError "Q: Field 'X' not found" when there is no such column.
  virtual TField& FieldByName(const Text& name) = 0;
};

// --- the archiver (zip/ implements it) ---------------------------------------

// What a member that cannot be written is answered with.
enum class FailureAction { Abort, Retry, Ignore };

struct MemberFailure {
  Text storedName;   // the member's name in the archive
  Text targetPath;   // where it was to be written
  Text message;      // the archiver's error text
  bool targetInUse;  // the new file was whole but the old one could not be replaced
};

class TZipForge {
 public:
  virtual ~TZipForge() = default;
  Text BaseDir;
  Text FileName;
  // A target written without the read-only bit, whatever its member carries
  // (empty: none). The road names the product, which every later run's lock
  // test opens for writing.
  Text WritableTarget;
  // Asked first for each member that cannot be written; unset, or answering
  // nothing, leaves the answer to the archiver's Abort/Retry/Ignore box.
  std::function<std::optional<FailureAction>(const MemberFailure&)> OnMemberFailure;

  virtual void OpenArchive() = 0;
  // Stored names of all members, in archive order (the archive must be open).
  virtual std::vector<Text> MemberNames() = 0;
  virtual void ExtractFiles(const Text& fileMask, uint32_t searchAttr, const Text& exclusionMask) = 0;
  virtual void CloseArchive() = 0;
  // Full paths of the files written by the last ExtractFiles, in order.
  virtual const std::vector<Text>& ExtractedFiles() const = 0;
};

// --- files, shell and windows (win/ and ui/ implement these) -----------------

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual Text CurrentDirectory() = 0;
  // Memo1.Lines.SaveToFile(bareName): "Memo1" CR LF, created or emptied,
  // shared with nobody. Raises EFCreateError "Cannot create file "%s". %s".
  virtual void SaveStopFile(const Text& bareName) = 0;
  virtual void Sleep(uint32_t ms) = 0;

  // True when an entry of that name exists and is not a directory.
  virtual bool FileExists(const Text& path) = 0;
  // The lock test: open for reading and writing, sharing reads and writes.
  // Returns 0 when it opened (and closes it; a failing close raises
  // EInOutError), else the system's error code.
  virtual uint32_t LockTest(const Text& path) = 0;
  virtual int32_t FileAgeDos(const Text& path) = 0;
  // Sets the last-write time from a file age; the result is ignored.
  virtual void SetFileDate(const Text& path, int32_t age) = 0;
  virtual void ShellOpen(const Text& verb, const Text& file, const Text& params, const Text& dir,
                            int showCommand) = 0;

  // The one-button message box captioned with the application title.
  virtual void ShowMessage(const Text& text) = 0;
  // The main form's stay-on-top style (the retry loop switches it).
  virtual void SetStayOnTop(bool on) = 0;
  // The retry form, shown modally; returns its modal result (1 Ok, 2 give up).
  virtual int ShowRetryForm() = 0;
};

// How a run of the road ends when it raises nothing.
enum class RoadEnd {
  Halt,  // a planned end: the process ends at once with exit code 0
  Idle,  // the retry form was left without Ok: the program stays idle
};

struct Components {
  TUniConnection& ucnR;
  TUniQuery& Q;
  TZipForge& ZipForge1;
  Desktop& desktop;
};

// Everything after the timer has been switched off. Errors raised by the
// platform leave it as exceptions (they reach the default handler).
RoadEnd Timer1Timer(const Profile& profile, Components& c);
