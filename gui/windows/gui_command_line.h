// The console's command line and its single instance per user.
//
// GuiCommandLine records the seven switches ("/first", "/hidden", "/silent", "/exit",
// "/noupdate", "/autorun", "/notray") as case-sensitive substrings of the whole command line,
// as the program has always matched them, and splits off the program folder and file name.
//
// CInstanceChannel stands in for the two named events that connected the instances: the
// first instance of a user holds an advisory lock on "instance.lock" and listens on the
// AF_UNIX socket "instance.sock", both in a private (0700) folder under the user's runtime
// folder. A later start that cannot take the lock is the second instance: it sends "wake" or
// "exit" over the socket. The running instance accepts only peers of its own user.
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
  const std::u16string& CommandLine() const { return m_strCommandLine; }
  const std::u16string& ProgramFolder() const { return m_strProgramFolder; }
  const std::u16string& ProgramFileName() const { return m_strProgramFile; }

 private:
  int m_flags[kSwitchCount] = {};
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

  // <root>/run/user/<uid>/kelvardgui: the user's runtime folder under KELVARD_ROOT.
  static std::string DefaultFolder();

  // Takes the instance lock. True on success; *alreadyRunning = true (and true returned)
  // when another instance holds it; false when the folder or lock cannot be made.
  bool Acquire(bool* alreadyRunning);
  // After a successful Acquire without another instance: starts listening. False on failure.
  bool Listen();
  // The listening socket (for the user-interface loop's notifier), -1 when none.
  int ListenFd() const { return m_listenFd; }
  // Accepts pending peers and reads their requests (non-blocking); calls onRequest for each.
  void ServeOnce(const std::function<void(Request)>& onRequest);

  // Sends a request to the running instance of this user. False when none answers.
  bool Send(Request request) const;

 private:
  std::string m_folder;
  int m_lockFd = -1;
  int m_listenFd = -1;
};
