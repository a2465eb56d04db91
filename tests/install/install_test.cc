// The installation as an administrator makes it: the build tree installed into a root of its
// own (DESTDIR), the installed service started on that root with the simulated world, the
// installed utility finding the installed API library and sharing a device, the uninstall
// leaving nothing of it (or refusing, and saying why), the manual pages, the two Debian
// packages holding the same files with the dependencies of their own programs, the package's
// maintainer scripts against what a run of the service leaves, and the hardening flags of
// the release tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;

// An environment variable set for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::string ReadText(const std::string& path) {
  std::string s;
  e2e::ReadFile(path, &s);
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The value of "Key=" on a line of its own in a unit or desktop file.
std::string KeyValue(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// A program's standard output and standard error together, and its exit status.
int RunBoth(const std::vector<std::string>& argv, std::string* output, int deadlineMs = 300000) {
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return e2e::RunTool(shell, output, deadlineMs);
}

// CMake's messages with their line breaks and indents made single blanks.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
  }
  return out;
}

// Every path below root (as "/usr/..."), folders with a trailing "/".
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> paths;
  if (!fs::exists(root)) return paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const bool folder = it->is_directory() && !it->is_symlink();
    paths.push_back(it->path().string().substr(root.size()) + (folder ? "/" : ""));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool IsElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

class Installation : public ::testing::Test {
 protected:
  // Installs the build tree under the test's root with the prefix; the installed files, as
  // paths below the root ("/usr/sbin/kelvard"), from the install manifest (which leaves
  // DESTDIR out).
  std::vector<std::string> Install(const std::string& prefix) {
    ScopedEnv destdir("DESTDIR", root_.path());
    std::string out;
    EXPECT_EQ(e2e::RunTool({KELVARD_CMAKE, "--install", KELVARD_BUILD_TREE, "--prefix", prefix},
                           &out, 300000),
              0)
        << out;
    return Manifest();
  }
  std::vector<std::string> Manifest() {
    std::vector<std::string> files;
    for (const std::string& line : Lines(ReadText(ManifestPath()))) {
      EXPECT_EQ(line.rfind('/', 0), 0u) << line;
      EXPECT_TRUE(fs::exists(At(line)) || fs::is_symlink(At(line))) << line;
      files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  static std::string ManifestPath() {
    return std::string(KELVARD_BUILD_TREE) + "/install_manifest.txt";
  }
  // `make uninstall`: DESTDIR the test's root unless given; prefix: "-DKELVARD_PREFIX=..."
  // as `make uninstall PREFIX=...` passes it. Its messages in *out.
  int Uninstall(std::string* out = nullptr, const std::string& prefix = {},
                const std::string& destdir = {}) {
    ScopedEnv env("DESTDIR", destdir.empty() ? root_.path() : destdir);
    std::vector<std::string> argv = {KELVARD_CMAKE, "-DKELVARD_MANIFEST=" + ManifestPath()};
    if (!prefix.empty()) argv.push_back("-DKELVARD_PREFIX=" + prefix);
    argv.push_back("-P");
    argv.push_back(std::string(KELVARD_SOURCE_TREE) + "/cmake/Uninstall.cmake");
    std::string ignored;
    return RunBoth(argv, out ? out : &ignored, 120000);
  }
  // `make deb`: the packages of this tree, made in out (gzip rather than xz: the debug tree's
  // programs are large); the package files.
  std::vector<std::string> Package(const std::string& out) {
    fs::create_directories(out);
    std::string log;
    EXPECT_EQ(RunBoth({KELVARD_CPACK, "-G", "DEB", "--config",
                       std::string(KELVARD_BUILD_TREE) + "/CPackConfig.cmake", "-B", out, "-D",
                       "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"},
                      &log, 600000),
              0)
        << log;
    std::vector<std::string> debs;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    std::sort(debs.begin(), debs.end());
    return debs;
  }
  std::string At(const std::string& path) const { return root_.path() + path; }

  kvtest::ScopedRoot root_;
};

// The devices the utility lists in its brief form, "devID:<id> - <name>  (<state>)" per line.
std::string DeviceLine(const std::string& listing, const std::string& id) {
  for (const std::string& line : Lines(listing))
    if (line.rfind("devID:" + id + " ", 0) == 0) return line;
  return {};
}

TEST_F(Installation, InstalledProgramsRunOnTheirOwnAndUninstallLeavesNothing) {
  const std::vector<std::string> files = Install("/usr");
  const std::set<std::string> installed(files.begin(), files.end());
  for (const char* expected :
       {"/usr/sbin/kelvard", "/usr/sbin/kelvard-reg", "/usr/lib/kelvard/kelvardcli",
        "/usr/lib/kelvard/kelvardgui", "/usr/lib/kelvard/libkelvard.so",
        "/usr/lib/kelvard/kelvardguihelp.html", "/usr/bin/kelvardcli", "/usr/bin/kelvardgui",
        "/usr/share/applications/kelvardgui.desktop",
        "/usr/share/icons/hicolor/scalable/apps/kelvardgui.svg", "/usr/share/doc/kelvard/copyright",
        "/usr/share/doc/kelvard/changelog.gz", "/usr/share/doc/kelvard-gui/copyright",
        "/usr/share/doc/kelvard-gui/changelog.gz", "/usr/share/man/man8/kelvard.8.gz",
        "/usr/share/man/man8/kelvard-reg.8.gz", "/usr/share/man/man1/kelvardcli.1.gz",
        "/usr/share/man/man1/kelvardgui.1.gz"}) {
    EXPECT_EQ(installed.count(expected), 1u) << expected;
  }
  // The unit in systemd's folder, naming the installed service.
  std::string unit;
  for (const std::string& f : files)
    if (f.size() > 16 && f.compare(f.size() - 16, 16, "/kelvard.service") == 0) unit = f;
  ASSERT_FALSE(unit.empty());
  EXPECT_TRUE(unit == "/lib/systemd/system/kelvard.service" ||
              unit == "/usr/lib/systemd/system/kelvard.service")
      << unit;
  EXPECT_EQ(KeyValue(ReadText(At(unit)), "ExecStart"), "/usr/sbin/kelvard");
  EXPECT_EQ(KeyValue(ReadText(At("/usr/share/applications/kelvardgui.desktop")), "Exec"),
            "/usr/bin/kelvardgui");

  // Modes as the programs require them: the library and its folder writable by the owner
  // alone, every folder on the way readable by all, nothing loaded from the build tree.
  struct stat st {};
  ASSERT_EQ(stat(At("/usr/lib/kelvard/libkelvard.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(At("/usr/lib/kelvard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(At("/usr/sbin/kelvard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(At("/usr/bin/kelvardcli")), "../lib/kelvard/kelvardcli");
  for (const std::string& f : files) {
    if (fs::is_symlink(At(f)) || !IsElf(At(f))) continue;
    std::string dynamic;
    ASSERT_EQ(e2e::RunTool({"/usr/bin/readelf", "-d", At(f)}, &dynamic), 0) << f;
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << f << dynamic;
    EXPECT_EQ(dynamic.find("(RUNPATH)"), std::string::npos) << f << dynamic;
    EXPECT_EQ(dynamic.find(KELVARD_BUILD_TREE), std::string::npos) << f;
  }

  // The utility looks for the library in its own folder, which is the program files folder of
  // its root: one place, named once when the library is missing.
  const std::string library = At("/usr/lib/kelvard/libkelvard.so");
  fs::rename(library, library + ".away");
  const Outcome missing = e2e::CliAt(At("/usr/bin/kelvardcli"), {"list"});
  fs::rename(library + ".away", library);
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("; looked for: " + library + "\n"), std::string::npos) << missing.err;

  // The installed service on the installed root, and the installed utility through its link.
  const uint16_t port = e2e::FreeTcpPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(e2e::SetServiceDword(u"PortNumber", port));
  {
    e2e::ServiceProcess service;
    service.SetProgram(At("/usr/sbin/kelvard"));
    ASSERT_TRUE(service.Start({"KELVARD_DEVICE_BACKEND=simulated"}));
    const std::string cli = At("/usr/bin/kelvardcli");
    std::string id;
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          const Outcome o = e2e::CliAt(cli, {"list", "-s"});
          EXPECT_EQ(o.err.find("No usable API library"), std::string::npos) << o.err;
          id = o.out.substr(0, o.out.find_first_of(" \n"));
          return o.code == 0 && !id.empty();
        },
        std::chrono::seconds(60)));
    const auto state = [&](const char* wanted) {
      return kvtest::WaitUntil(
          [&] {
            const Outcome o = e2e::CliAt(cli, {"list", "-o"});
            return DeviceLine(o.out, id).find(wanted) != std::string::npos;
          },
          std::chrono::seconds(60));
    };
    ASSERT_TRUE(state("(unshared)"));
    Outcome o = e2e::CliAt(cli, {"share", id});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Device shared successfully.\n");
    EXPECT_TRUE(state("(shared)"));
    o = e2e::CliAt(cli, {"unshare", id});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Device unshared successfully.\n");
    EXPECT_TRUE(state("(unshared)"));
    EXPECT_EQ(service.Stop(), 0);
  }

  // The uninstall takes every installed file and the folders it made; the service's state
  // (registry, logs, sockets) stays, as it does when the package is removed.
  ASSERT_EQ(Uninstall(), 0);
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(root_.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().string().substr(root_.path().size());
    if (rel.rfind("/var/", 0) == 0 || rel.rfind("/run/", 0) == 0 || rel == "/var" ||
        rel == "/run" || rel == "/notify.sock") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory() || it->path().filename().string().rfind("kelvard", 0) == 0)
      left.push_back(rel);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

TEST_F(Installation, AnotherPrefixKeepsEverythingBelowItAndTheProgramsFindTheirLibrary) {
  const std::vector<std::string> before = Tree(root_.path());
  const std::vector<std::string> files = Install("/usr/local");
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) EXPECT_EQ(f.rfind("/usr/local/", 0), 0u) << f;
  EXPECT_EQ(KeyValue(ReadText(At("/usr/local/lib/systemd/system/kelvard.service")), "ExecStart"),
            "/usr/local/sbin/kelvard");
  EXPECT_EQ(KeyValue(ReadText(At("/usr/local/share/applications/kelvardgui.desktop")), "Exec"),
            "/usr/local/bin/kelvardgui");
  // No service runs: the utility loaded the library beside it and reports the service.
  ScopedEnv shortReplies("KELVARD_API_REPLY_MS", "300");
  const Outcome o = e2e::CliAt(At("/usr/local/bin/kelvardcli"), {"list"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Not connected."), std::string::npos) << o.err;

  // The packages made meanwhile (`make deb`) do not change what `make uninstall` removes.
  EXPECT_EQ(Package(root_.path() + "/package").size(), 2u);
  fs::remove_all(root_.path() + "/package");
  // A prefix other than the install's is refused, naming the install's, and removes nothing.
  std::string out;
  EXPECT_NE(Uninstall(&out, "/usr"), 0);
  EXPECT_NE(OneLine(out).find("'/usr/local', not '/usr'"), std::string::npos) << out;
  EXPECT_EQ(Manifest(), files);
  // The install's own prefix: every file goes, and the folders of its own with them.
  ASSERT_EQ(Uninstall(&out, "/usr/local/"), 0) << out;
  for (const std::string& f : files) EXPECT_NE(out.find("Removing " + At(f) + "\n"), std::string::npos) << f;
  std::vector<std::string> left;
  for (const std::string& path : Tree(root_.path())) {
    if (path.rfind("/var/", 0) == 0 || path.rfind("/run/", 0) == 0 || path == "/notify.sock")
      continue;
    const std::string name = fs::path(path.back() == '/' ? path.substr(0, path.size() - 1) : path)
                                 .filename()
                                 .string();
    // Files, and folders of the install's own, are left behind; shared folders (bin, the unit
    // folder) may stay.
    if (path.back() != '/' || name.rfind("kelvard", 0) == 0) {
      if (std::find(before.begin(), before.end(), path) == before.end()) left.push_back(path);
    }
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

// `make uninstall` where the install's files are not (another DESTDIR, removed already) fails
// and says why, instead of ending quietly with nothing done.
TEST_F(Installation, UninstallThatFindsNothingToRemoveFailsAndSaysWhy) {
  const std::vector<std::string> files = Install("/usr/local");
  ASSERT_FALSE(files.empty());
  kvtest::ScopedRoot elsewhere;
  std::string out;
  EXPECT_NE(Uninstall(&out, {}, elsewhere.path()), 0);
  EXPECT_NE(OneLine(out).find("none of the files"), std::string::npos) << out;
  EXPECT_NE(OneLine(out).find("'" + elsewhere.path() + "/usr/local'"), std::string::npos) << out;
  EXPECT_EQ(Manifest(), files);  // the real install is untouched
  ASSERT_EQ(Uninstall(&out), 0) << out;
  EXPECT_NE(Uninstall(&out), 0);  // a second time: removed already
  EXPECT_NE(OneLine(out).find("nothing removed"), std::string::npos) << out;
}

// The packages: together the files of an install with the prefix /usr, owned by root; the
// console and what only it uses in kelvard-gui, the rest in kelvard; each with the
// dependencies of its own programs, so that a server without a display gets no toolkit.
TEST_F(Installation, PackagesSplitTheInstalledFilesAndEachNamesItsOwnDependencies) {
  const std::vector<std::string> files = Install("/usr");
  ASSERT_EQ(Uninstall(), 0);
  const std::vector<std::string> debs = Package(root_.path() + "/package");
  ASSERT_EQ(debs.size(), 2u);
  // Sorted: kelvard-gui_6.3.2_<arch>.deb, kelvard_6.3.2_<arch>.deb.
  EXPECT_EQ(fs::path(debs[0]).filename().string().rfind("kelvard-gui_6.3.2_", 0), 0u) << debs[0];
  EXPECT_EQ(fs::path(debs[1]).filename().string().rfind("kelvard_6.3.2_", 0), 0u) << debs[1];
  const std::string gui = debs[0], service = debs[1];

  const auto contents = [&](const std::string& deb) {
    std::string listing;
    EXPECT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--contents", deb}, &listing), 0);
    std::vector<std::string> packaged;
    for (const std::string& line : Lines(listing)) {
      // "-rw-r--r-- root/root 1234 2026-12-17 18:00 ./usr/lib/kelvard/libkelvard.so"
      std::istringstream fields(line);
      std::string mode, owner, size, date, time, path;
      fields >> mode >> owner >> size >> date >> time >> path;
      EXPECT_EQ(owner, "root/root") << line;
      if (mode[0] == 'd') continue;
      EXPECT_EQ(path.rfind("./", 0), 0u) << line;
      packaged.push_back(path.substr(1));
      if (path == "./usr/lib/kelvard/libkelvard.so") {
        EXPECT_EQ(mode, "-rw-r--r--");
      } else if (path == "./usr/sbin/kelvard" || path == "./usr/lib/kelvard/kelvardgui") {
        EXPECT_EQ(mode, "-rwxr-xr-x");
      }
    }
    std::sort(packaged.begin(), packaged.end());
    return packaged;
  };
  const std::vector<std::string> inService = contents(service), inGui = contents(gui);
  std::vector<std::string> both;
  std::merge(inService.begin(), inService.end(), inGui.begin(), inGui.end(),
             std::back_inserter(both));
  EXPECT_EQ(both, files);  // every installed file once, in one of the two
  const std::set<std::string> guiFiles(inGui.begin(), inGui.end());
  EXPECT_EQ(guiFiles, (std::set<std::string>{
                          "/usr/bin/kelvardgui", "/usr/lib/kelvard/kelvardgui",
                          "/usr/lib/kelvard/kelvardguihelp.html",
                          "/usr/share/applications/kelvardgui.desktop",
                          "/usr/share/icons/hicolor/scalable/apps/kelvardgui.svg",
                          "/usr/share/man/man1/kelvardgui.1.gz",
                          "/usr/share/doc/kelvard-gui/copyright",
                          "/usr/share/doc/kelvard-gui/changelog.gz"}));

  const auto field = [](const std::string& deb, const char* name) {
    std::string value;
    EXPECT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--field", deb, name}, &value), 0);
    return value;
  };
  EXPECT_EQ(field(service, "Package"), "kelvard\n");
  EXPECT_EQ(field(gui, "Package"), "kelvard-gui\n");
  // Found in the programs by dpkg-shlibdeps: the C library, OpenSSL (the service), SQLite (the
  // registry) for the service's package; Qt for the console's, which needs the service's
  // package of its own version (the API library).
  const std::string serviceDepends = field(service, "Depends");
  for (const char* dependency : {"libc6 ", "libssl3 ", "libsqlite3-0 "})
    EXPECT_NE(serviceDepends.find(dependency), std::string::npos) << dependency << " in " << serviceDepends;
  for (const char* notThere : {"libqt6", "kelvard"})
    EXPECT_EQ(serviceDepends.find(notThere), std::string::npos) << notThere << " in " << serviceDepends;
  // Nothing recommended to a server: the console's toolkit plugins are the console's.
  std::string fields;
  ASSERT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--field", service}, &fields), 0);
  EXPECT_EQ(fields.find("\nRecommends:"), std::string::npos) << fields;
  const std::string guiDepends = field(gui, "Depends");
  EXPECT_EQ(guiDepends.rfind("kelvard (= 6.3.2), ", 0), 0u) << guiDepends;
  EXPECT_NE(guiDepends.find("libqt6widgets6 "), std::string::npos) << guiDepends;

  // The unit's maintainer scripts are the service's package's alone.
  for (const auto& [deb, scripts] :
       {std::pair{service, true}, std::pair{gui, false}}) {
    const std::string control = root_.path() + "/control-" + fs::path(deb).stem().string();
    std::string log;
    ASSERT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--control", deb, control}, &log), 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
      SCOPED_TRACE(deb + " " + script);
      struct stat st {};
      ASSERT_EQ(stat((control + "/" + script).c_str(), &st) == 0, scripts);
      if (!scripts) continue;
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(ReadText(control + "/" + script),
                ReadText(std::string(KELVARD_SOURCE_TREE) + "/scripts/debian/" + script));
    }
  }
}

// The maintainer scripts on a root of the test's (DPKG_ROOT), with deb-systemd-helper and
// deb-systemd-invoke recording their calls: the first installation enables the unit, a removal
// keeps the state and masks the unit, a purge drops both. The state is what a run of the
// service leaves on that root: it is started and stopped there first.
TEST_F(Installation, MaintainerScriptsKeepTheStateOnRemoveAndDropItOnPurge) {
  const std::string dpkgRoot = root_.path();
  const std::vector<std::string> before = Tree(dpkgRoot);
  {
    const uint16_t port = e2e::FreeTcpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(e2e::SetServiceDword(u"PortNumber", port));
    e2e::ServiceProcess service;
    ASSERT_TRUE(service.Start({"KELVARD_DEVICE_BACKEND=simulated"}));
    EXPECT_EQ(service.Stop(), 0);
  }
  fs::remove(dpkgRoot + "/notify.sock");
  // What the service wrote; the folders a system has anyway are not its own.
  std::vector<std::string> written;
  for (const std::string& path : Tree(dpkgRoot))
    if (std::find(before.begin(), before.end(), path) == before.end() && path != "/var/" &&
        path != "/var/lib/" && path != "/var/log/" && path != "/run/")
      written.push_back(path);
  const auto has = [&](const std::string& path) {
    return std::find(written.begin(), written.end(), path) != written.end();
  };
  ASSERT_TRUE(has("/var/lib/kelvard/registry.db")) << ::testing::PrintToString(written);
  ASSERT_TRUE(has("/var/log/Verdanto/Quillory (Server)/kelvard.txt"))
      << ::testing::PrintToString(written);
  const auto present = [&] {
    std::vector<std::string> now;
    for (const std::string& path : written)
      if (fs::exists(dpkgRoot + path)) now.push_back(path);
    return now;
  };

  const std::string bin = root_.path() + "/stubs";
  const std::string calls = root_.path() + "/calls";
  fs::create_directories(bin);
  for (const char* tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    const std::string path = bin + "/" + tool;
    ASSERT_TRUE(e2e::WriteFile(
        path, std::string("#!/bin/sh\necho \"") + tool + " $*\" >>'" + calls + "'\nexit 0\n"));
    ::chmod(path.c_str(), 0755);
  }
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ScopedEnv root("DPKG_ROOT", dpkgRoot);
  const auto run = [&](const char* script, std::vector<std::string> args) {
    fs::remove(calls);
    args.insert(args.begin(), std::string(KELVARD_SOURCE_TREE) + "/scripts/debian/" + script);
    args.insert(args.begin(), "/bin/sh");
    EXPECT_EQ(e2e::RunTool(args), 0) << script;
    return ReadText(calls);
  };
  struct Step {
    const char* script;
    std::vector<std::string> args;
    std::string calls;
    bool stateKept;
  } steps[] = {
      // A new installation: enabled; started only where systemd runs, which DPKG_ROOT rules out.
      {"postinst",
       {"configure"},
       "deb-systemd-helper unmask kelvard.service\n"
       "deb-systemd-helper --quiet was-enabled kelvard.service\n"
       "deb-systemd-helper enable kelvard.service\n",
       true},
      {"prerm", {"remove"}, "", true},
      {"postrm", {"remove"}, "deb-systemd-helper mask kelvard.service\n", true},
      {"postrm",
       {"purge"},
       "deb-systemd-helper purge kelvard.service\ndeb-systemd-helper unmask kelvard.service\n",
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.script) + " " + step.args[0]);
    EXPECT_EQ(run(step.script, step.args), step.calls);
    EXPECT_EQ(present(), step.stateKept ? written : std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::exists(dpkgRoot + "/var/log"));
}

// The manual pages: one per installed program, in the section an administrator looks in,
// read by man without a warning, with the NAME line man's index takes, and naming every
// command and option the program's own usage names.
TEST_F(Installation, EveryProgramHasAManualPageThatNamesItsCommands) {
  const std::vector<std::string> files = Install("/usr");
  struct Page {
    const char* program;  // installed path
    const char* page;     // installed page
    bool usage;       // the program prints its usage for --help
    bool syntaxLines;  // the usage is the utility's table, a command at the head of a line
  } pages[] = {
      {"/usr/sbin/kelvard", "/usr/share/man/man8/kelvard.8.gz", true, false},
      {"/usr/sbin/kelvard-reg", "/usr/share/man/man8/kelvard-reg.8.gz", true, false},
      {"/usr/lib/kelvard/kelvardcli", "/usr/share/man/man1/kelvardcli.1.gz", true, true},
      {"/usr/lib/kelvard/kelvardgui", "/usr/share/man/man1/kelvardgui.1.gz", false, false},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    ASSERT_TRUE(std::find(files.begin(), files.end(), p.page) != files.end());
    std::string out;
    ASSERT_EQ(RunBoth({"/usr/bin/man", "--warnings", "-l", "-Tutf8", At(p.page)}, &out), 0)
        << out;
    // Warnings come before the page's own first line, its title.
    const std::string title = fs::path(p.program).filename().string();
    std::string upper = title;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(out.rfind(upper + "(", 0), 0u) << out.substr(0, 400);
    ASSERT_EQ(RunBoth({"/usr/bin/lexgrog", At(p.page)}, &out), 0) << out;
    EXPECT_NE(out.find(": \"" + title + " - "), std::string::npos) << out;
    if (!p.usage) continue;

    // The page's text, with roff's escapes for the minus and the backslash undone.
    std::string roff;
    ASSERT_EQ(e2e::RunTool({"/bin/gzip", "-dc", At(p.page)}, &roff), 0);
    std::string text;
    for (size_t i = 0; i < roff.size(); ++i) {
      if (roff.compare(i, 2, "\\-") == 0) {
        text += '-';
        ++i;
      } else {
        text += roff[i];
      }
    }
    std::string usage;
    ASSERT_EQ(e2e::RunTool({At(p.program), "--help"}, &usage), 0);
    std::vector<std::string> words;
    const auto strip = [](std::string w) {
      w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '[' || c == ']'; }),
              w.end());
      return w;
    };
    for (const std::string& line : Lines(usage)) {
      std::istringstream in(line);
      std::vector<std::string> t;
      for (std::string w; in >> w;) t.push_back(w);
      if (t.empty()) continue;
      if (t[0] == "usage:" || t[0] == title) {
        // "usage: kelvard [--help | --version]", "usage: kelvard-reg get <key> [<value>]",
        // "       kelvard-reg set <key> ...": the command after the name, or its options.
        const size_t name = t[0] == title ? 0 : 1;
        if (name + 1 >= t.size() || t[name] != title) continue;
        if (t[name + 1][0] != '[') {
          words.push_back(t[name + 1]);
        } else {
          for (size_t i = name + 1; i < t.size(); ++i)
            if (strip(t[i]).rfind("--", 0) == 0) words.push_back(strip(t[i]));
        }
      } else if (p.syntaxLines && line[0] != ' ' &&
                 (islower(static_cast<unsigned char>(line[0])) || line.rfind("--", 0) == 0)) {
        // The utility's syntax lines: "tcpport  <port>|-d ...", "help|/?|-h|--help ...".
        std::istringstream alternatives(t[0]);
        for (std::string w; std::getline(alternatives, w, '|');) words.push_back(w);
      }
    }
    words.erase(std::remove(words.begin(), words.end(), ""), words.end());
    ASSERT_FALSE(words.empty()) << usage;
    for (const std::string& w : words)
      EXPECT_NE(text.find(w), std::string::npos) << w << " is not in the page";
  }
}

// The release tree's hardening (KELVARD_HARDENING, cmake/Hardening.cmake) on a program of its
// own: what Debian's packages get from dpkg-buildflags. The debug tree the tests run in is
// built with the sanitizers instead, so the module is tried on a small program that uses the
// calls the flags change.
TEST_F(Installation, HardeningFlagsGiveTheProgramsWhatDebiansPackagesHave) {
  const std::string project = root_.path() + "/probe";
  fs::create_directories(project);
  ASSERT_TRUE(e2e::WriteFile(project + "/CMakeLists.txt",
                             "cmake_minimum_required(VERSION 3.25)\n"
                             "project(probe LANGUAGES C CXX)\n"
                             "include(" KELVARD_SOURCE_TREE "/cmake/Hardening.cmake)\n"
                             "add_executable(probe probe.cc)\n"
                             "kelvard_harden(probe PRIVATE)\n"));
  // A copy into a local buffer of a size the compiler knows, and a formatted print: what
  // fortification checks and the stack protector guards.
  ASSERT_TRUE(e2e::WriteFile(project + "/probe.cc",
                             "#include <cstdio>\n#include <cstring>\n"
                             "int main(int argc, char** argv) {\n"
                             "  char name[32];\n"
                             "  std::strcpy(name, argv[argc - 1]);\n"
                             "  std::printf(\"%s %d\\n\", name, argc);\n"
                             "  return 0;\n}\n"));
  std::string log;
  ASSERT_EQ(RunBoth({KELVARD_CMAKE, "-S", project, "-B", project + "/build", "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release"},
                    &log),
            0)
      << log;
  ASSERT_EQ(RunBoth({KELVARD_CMAKE, "--build", project + "/build"}, &log), 0) << log;
  const std::string program = project + "/build/probe";
  std::string dynamic, symbols, header;
  ASSERT_EQ(e2e::RunTool({"/usr/bin/readelf", "-d", program}, &dynamic), 0);
  ASSERT_EQ(e2e::RunTool({"/usr/bin/readelf", "--dyn-syms", "-W", program}, &symbols), 0);
  ASSERT_EQ(e2e::RunTool({"/usr/bin/readelf", "-h", "-l", "-W", program}, &header), 0);
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;  // -z now
  EXPECT_NE(dynamic.find("PIE"), std::string::npos) << dynamic;       // FLAGS_1: Now Pie
  EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos)
      << header;
  EXPECT_NE(header.find("GNU_RELRO"), std::string::npos) << header;
  EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("__strcpy_chk"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("__printf_chk"), std::string::npos) << symbols;
}

}  // namespace
