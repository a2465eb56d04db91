// The installation as an administrator makes it: the build tree installed into a root of its
// own (DESTDIR), the installed service started on that root with the simulated world, the
// installed utility finding the installed API library and sharing a device, the uninstall
// leaving nothing of it, the Debian package holding the same files with the dependencies of its
// programs, and the package's maintainer scripts.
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
  int Uninstall() {
    ScopedEnv destdir("DESTDIR", root_.path());
    std::string out;
    return e2e::RunTool({KELVARD_CMAKE, "-DKELVARD_MANIFEST=" + ManifestPath(), "-P",
                         std::string(KELVARD_SOURCE_TREE) + "/cmake/Uninstall.cmake"},
                        &out, 120000);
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
        "/usr/share/doc/kelvard/changelog.gz"}) {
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
    if (!it->is_directory() || it->path().filename() == "kelvard") left.push_back(rel);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

TEST_F(Installation, AnotherPrefixKeepsEverythingBelowItAndTheProgramsFindTheirLibrary) {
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
  ASSERT_EQ(Uninstall(), 0);
  EXPECT_FALSE(fs::exists(At("/usr/local/lib/kelvard")));
}

// The package: the files of an install with the prefix /usr, owned by root, with the
// dependencies of its programs and the maintainer scripts.
TEST_F(Installation, PackageHoldsTheInstalledFilesAndNamesTheirDependencies) {
  const std::vector<std::string> files = Install("/usr");
  ASSERT_EQ(Uninstall(), 0);
  const std::string out = root_.path() + "/package";
  fs::create_directories(out);
  std::string log;
  // gzip rather than xz: the debug tree's programs are large.
  ASSERT_EQ(e2e::RunTool({KELVARD_CPACK, "-G", "DEB", "--config",
                          std::string(KELVARD_BUILD_TREE) + "/CPackConfig.cmake", "-B", out, "-D",
                          "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"},
                         &log, 500000),
            0)
      << log;
  std::string deb;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << log;
  EXPECT_EQ(fs::path(deb).filename().string().rfind("kelvard_6.3.2_", 0), 0u) << deb;

  std::string contents;
  ASSERT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--contents", deb}, &contents), 0);
  std::vector<std::string> packaged;
  for (const std::string& line : Lines(contents)) {
    // "-rw-r--r-- root/root 1234 2026-12-17 18:00 ./usr/lib/kelvard/libkelvard.so"
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd') continue;
    ASSERT_EQ(path.rfind("./", 0), 0u) << line;
    packaged.push_back(path.substr(1));
    if (path == "./usr/lib/kelvard/libkelvard.so") {
      EXPECT_EQ(mode, "-rw-r--r--");
    } else if (path == "./usr/sbin/kelvard") {
      EXPECT_EQ(mode, "-rwxr-xr-x");
    }
  }
  std::sort(packaged.begin(), packaged.end());
  EXPECT_EQ(packaged, files);

  std::string field;
  ASSERT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--field", deb, "Package", "Depends"}, &field), 0);
  EXPECT_NE(field.find("Package: kelvard\n"), std::string::npos) << field;
  // Found in the programs by dpkg-shlibdeps: the C library, OpenSSL (the service), Qt (the
  // console), SQLite (the registry).
  for (const char* dependency : {"libc6 ", "libssl3 ", "libqt6widgets6 ", "libsqlite3-0 "})
    EXPECT_NE(field.find(dependency), std::string::npos) << dependency << " in " << field;

  const std::string control = root_.path() + "/control";
  ASSERT_EQ(e2e::RunTool({"/usr/bin/dpkg-deb", "--control", deb, control}, &log), 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(stat((control + "/" + script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    EXPECT_EQ(ReadText(control + "/" + script),
              ReadText(std::string(KELVARD_SOURCE_TREE) + "/scripts/debian/" + script))
        << script;
  }
}

// The maintainer scripts on a root of the test's (DPKG_ROOT), with deb-systemd-helper and
// deb-systemd-invoke recording their calls: the first installation enables the unit, a removal
// keeps the state and masks the unit, a purge drops both.
TEST_F(Installation, MaintainerScriptsKeepTheStateOnRemoveAndDropItOnPurge) {
  const std::string bin = root_.path() + "/stubs";
  const std::string calls = root_.path() + "/calls";
  fs::create_directories(bin);
  for (const char* tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    const std::string path = bin + "/" + tool;
    ASSERT_TRUE(e2e::WriteFile(
        path, std::string("#!/bin/sh\necho \"") + tool + " $*\" >>'" + calls + "'\nexit 0\n"));
    ::chmod(path.c_str(), 0755);
  }
  const std::string dpkgRoot = root_.path() + "/target";
  const std::string state = dpkgRoot + "/var/lib/kelvard";
  const std::string logs = dpkgRoot + "/var/log/Verdanto/Quillory (Server)";
  fs::create_directories(state);
  fs::create_directories(logs);
  ASSERT_TRUE(e2e::WriteFile(state + "/HKLM.db", "hive"));
  ASSERT_TRUE(e2e::WriteFile(logs + "/kelvard.txt", "log"));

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
    EXPECT_EQ(fs::exists(state + "/HKLM.db"), step.stateKept);
    EXPECT_EQ(fs::exists(logs + "/kelvard.txt"), step.stateKept);
  }
  EXPECT_FALSE(fs::exists(dpkgRoot + "/var/log/Verdanto"));
  EXPECT_TRUE(fs::exists(dpkgRoot + "/var/log"));
}

}  // namespace
