// The console's command line and its single instance per session.
//
// GuiCommandLine records the seven switches ("/first", "/hidden", "/silent", "/exit",
// "/noupdate", "/autorun", "/notray"), each matched case-sensitively as a whole argument
// after the program path, and splits off the program folder and file name. "--help", "-h"
// and "/?" ask for the usage; any other argument is unknown (the toolkit's own options are
// taken off the command line before it gets here).
//
// CInstanceChannel stands in for the two named events that connected the instances: the
// first instance of a login session holds an advisory lock on "instance.lock" and listens on
// the AF_UNIX socket "instance.sock", both in a private (0700) folder of that session under
// the user's runtime folder ($XDG_RUNTIME_DIR/kelvardgui/<session id>). A later start that
// cannot take the lock is the second instance: it sends "wake" or "exit" over the socket.
// Both ends check the peer's uid: an instance never serves or obeys another user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class GuiCommandLine {
 public:
  enum Switch { kFirst, kHidden, kSilent, kExit, kNoUpdate, kAutorun, kNoTray, kSwitchCount };
  static constexpr const char16_t* kSwitchTexts[kSwitchCount] = {
      u"/first", u"/hidden", u"/silent", u"/exit", u"/noupdate", u"/autorun", u"/notray"};

  GuiCommandLine() = default;
  // The arguments as the process got them; the command line is their join with blanks.
  explicit GuiCommandLine(const std::vector<std::u16string>& args);

  bool Has(Switch s) const { return m_flags[s] != 0; }
  bool HiddenOrSilent() const { return Has(kHidden) || Has(kSilent); }
  // The usage was asked for: print it and do nothing else.
  bool HelpAsked() const { return m_bHelp; }
  // The first argument that is neither a switch nor a help request; empty when none.
  const std::u16string& UnknownArgument() const { return m_strUnknown; }
  bool HasUnknownArgument() const { return m_bUnknown; }
  // The usage text (UTF-8, ends with a newline).
  static const char* Usage();
  const std::u16string& CommandLine() const { return m_strCommandLine; }
  const std::u16string& ProgramFolder() const { return m_strProgramFolder; }
  const std::u16string& ProgramFileName() const { return m_strProgramFile; }

 private:
  int m_flags[kSwitchCount] = {};
  bool m_bHelp = false;
  bool m_bUnknown = false;
  std::u16string m_strUnknown;
  std::u16string m_strCommandLine;
  std::u16string m_strProgramFolder;
  std::u16string m_strProgramFile;
};

class CInstanceChannel {
 public:
  enum class Request { kWake, kExit };

  // folder: where the lock and the socket live; empty: the default per-user folder.
  explicit CInstanceChannel(std::string folder = {});
  ~CInstanceChannel();
  CInstanceChannel(const CInstanceChannel&) = delete;
  CInstanceChannel& operator=(const CInstanceChannel&) = delete;

  // The folder of this session: UserFolder()/SessionKey().
  static std::string DefaultFolder();
  // $XDG_RUNTIME_DIR/kelvardgui, or <root>/run/user/<uid>/kelvardgui without one.
  static std::string UserFolder();
  // $XDG_SESSION_ID, else the kernel's session id, else "default" (letters, digits, _ and -).
  static std::string SessionKey();

  // Takes the instance lock. True on success; *alreadyRunning = true (and true returned)
  // when another instance holds it; false when the folder or lock cannot be made.
  bool Acquire(bool* alreadyRunning);
  // After a successful Acquire without another instance: starts listening. False on failure.
  bool Listen();
  const std::string& Folder() const { return m_folder; }
  // The listening socket (for the user-interface loop's notifier), -1 when none.
  int ListenFd() const { return m_listenFd; }
  // Accepts pending peers and reads their requests (non-blocking); calls onRequest for each.
  void ServeOnce(const std::function<void(Request)>& onRequest);

  // Sends a request to the running instance of this session. False when none answers or
  // the one that answers is not this user's.
  bool Send(Request request) const;
  // Sends a request to the instances of every session of this user (the folders beside this
  // one); the number reached.
  int SendToAllSessions(Request request) const;

 private:
  std::string m_folder;
  int m_lockFd = -1;
  int m_listenFd = -1;
};
