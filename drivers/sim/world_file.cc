// The world language (world.h): the lines of world files and of the control socket.
#include <algorithm>
#include <sstream>

#include "pal/devio.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world_impl.h"

namespace usbsim {

// ---------------------------------------------------------------------------------------------
// The world language.

Dev* World::Impl::FindDev(const std::string& name) {
  // The match is case-sensitive and the pointer is borrowed, since devs_ keeps ownership. At most
  // one entry can match, because "hub" and "device" refuse a name that either list already holds.
  for (auto& d : devs_) {
    if (d->name == name) return d.get();
  }
  return nullptr;
}

// Looks only in hubs_. Root hubs are owned by their Hcd and are not in that list, so a name such
// as "root0" finds nothing unless a plugged-in hub was given it.
Hub* World::Impl::FindHubNamed(const std::string& name) {
  for (auto& h : hubs_) {
    if (h->name == name) return h.get();
  }
  return nullptr;
}

// Turns "hcd:port.port..." into a hub and a port on it. With "0:2.3" it starts at the root hub of
// hcd 0, steps to the hub in port 2, and returns that hub with port 3. The outputs are written
// only on success, and whether the final port is free is left to PortTaken.
bool World::Impl::ParseLocation(const std::string& text, Hub** hub, int* port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  int hcdIndex = -1;
  try {
    hcdIndex = std::stoi(text.substr(0, colon));
  } catch (...) {
    return false;
  }
  Hub* at = nullptr;
  for (auto& h : hcds_) {
    if (h->index == hcdIndex) at = h->root.get();
  }
  if (!at) return false;
  std::stringstream ports(text.substr(colon + 1));
  std::string item;
  std::vector<int> path;
  while (std::getline(ports, item, '.')) {
    try {
      size_t used = 0;
      int p = std::stoi(item, &used);
      // stoi stops at the first non-digit, so comparing the used length rejects items like "3x".
      // An empty item, as in "1..2", makes stoi throw and ends in the catch.
      if (used != item.size() || p < 1 || p > 255) return false;
      path.push_back(p);
    } catch (...) {
      return false;
    }
  }
  if (path.empty() || path.size() > 7) return false;
  // Every number but the last must name a port that holds a hub. A device or an empty port in the
  // middle of the path makes the location invalid.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Hub* next = nullptr;
    for (auto& h : hubs_) {
      if (h->parent == at && h->port == path[i]) next = h.get();
    }
    if (!next) return false;
    at = next;
  }
  if (path.back() > at->ports) return false;
  *hub = at;
  *port = path.back();
  return true;
}

// Devices and hubs compete for the same ports, so both lists are searched. The except argument
// lets "plug" put a device back on the port it already occupies without clashing with itself.
bool World::Impl::PortTaken(Hub* hub, int port, const void* except) {
  for (auto& d : devs_) {
    if (d.get() != except && d->hub == hub && d->port == port) return true;
  }
  for (auto& h : hubs_) {
    if (h.get() != except && h->parent == hub && h->port == port) return true;
  }
  return false;
}

// Reads devs_, nodes_ and byId_, so the caller must hold mu_, as Apply does. Hubs get no line of
// their own.
std::string World::Impl::ListLocked() {
  std::string out;
  // The inverse of ParseLocation: it climbs from the hub to the root, putting each port in front.
  // Port 3 on a hub in port 2 of hcd 0 grows from {3} to {2, 3} and prints as "0:2.3". The climb
  // stops at the root hub, which has no parent and no port.
  auto locationOf = [](Hub* hub, int port) {
    std::vector<int> path{port};
    for (Hub* h = hub; h && h->parent; h = h->parent) path.insert(path.begin(), h->port);
    std::string s = std::to_string(hub ? hub->hcd : 0) + ":";
    for (size_t i = 0; i < path.size(); ++i) s += (i ? "." : "") + std::to_string(path[i]);
    return s;
  };
  for (auto& d : devs_) {
    std::u16string id = DevInstanceId(d.get());
    // Keys in byId_ are case-folded, so the id must be folded before the lookup. Presence comes
    // from the node, not from d->hub, so a device can show a location and still be present=0.
    auto it = byId_.find(PalCaseFold(id));
    bool present = it != byId_.end() && nodes_[it->second].present;
    out += "device " + d->name + " model=" + d->model->Kind() + " at=" +
           (d->hub ? locationOf(d->hub, d->port) : std::string("none")) +
           " present=" + (present ? "1" : "0") + " shared=" + (Bound(id) ? "1" : "0") +
           " id=" + U8(id) + "\n";
  }
  return out;
}

// Runs one line of the language: split it, check the arguments, change the world, then refresh if
// needed. Arguments are checked before anything is stored, so a rejected "hub" or "device" line
// adds nothing. A blank or comment-only line succeeds with "OK".
bool World::Impl::Apply(const std::string& lineIn, std::string* reply) {
  std::string line = lineIn;
  if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
  std::stringstream ss(line);
  std::vector<std::string> words;
  std::map<std::string, std::string> kv;
  for (std::string w; ss >> w;) {
    size_t eq = w.find('=');
    // The first word is always the command, even if it contains '='. Later words split at their
    // first '=', and a repeated key keeps its last value.
    if (eq != std::string::npos && !words.empty()) {
      std::string v = w.substr(eq + 1);
      // Whitespace separates words, so values write a space as '_': product=Flash_Disk becomes
      // "Flash Disk". Positional words, such as device names, keep their underscores.
      std::replace(v.begin(), v.end(), '_', ' ');
      kv[w.substr(0, eq)] = v;
    } else {
      words.push_back(w);
    }
  }
  auto fail = [&](const std::string& message) {
    *reply = "ERR " + message;
    return false;
  };
  auto ok = [&](const std::string& message = "") {
    *reply = message.empty() ? "OK" : "OK " + message;
    return true;
  };
  if (words.empty()) return ok();
  // A missing key yields the default and counts as success. Values are read as base 16 with or
  // without "0x", and the 0xFFFF limit lets callers narrow the result to a WORD.
  auto hex = [&](const std::string& key, DWORD def, DWORD* out) {
    auto it = kv.find(key);
    if (it == kv.end()) {
      *out = def;
      return true;
    }
    try {
      size_t used = 0;
      unsigned long v = std::stoul(it->second, &used, 16);
      if (used != it->second.size() || v > 0xFFFF) return false;
      *out = static_cast<DWORD>(v);
      return true;
    } catch (...) {
      return false;
    }
  };
  // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. The output may be written
  // even when trailing text makes the call return false, so callers must test the result first.
  auto number = [&](const std::string& text, long* out) {
    try {
      size_t used = 0;
      *out = std::stol(text, &used, 0);
      return used == text.size();
    } catch (...) {
      return false;
    }
  };
  // Without a speed key the target keeps its value, which is how the caller's own default
  // survives.
  auto speedOf = [&](Speed* s) {
    auto it = kv.find("speed");
    if (it == kv.end()) return true;
    static const std::map<std::string, Speed> kSpeeds = {
        {"low", kLowSpeed}, {"full", kFullSpeed}, {"high", kHighSpeed}, {"super", kSuperSpeed}};
    auto sp = kSpeeds.find(it->second);
    if (sp == kSpeeds.end()) return false;
    *s = sp->second;
    return true;
  };
  const std::string& cmd = words[0];
  // Parsing above touches only locals. From here to the return, including Refresh, the lock is
  // held.
  pal::RecursiveMutexLock lock(&mu_);
  bool changed = false;
  bool result = true;
  if (cmd == "hcd") {
    long index = -1, ports = 4;
    if (words.size() < 2 || !number(words[1], &index) || index < 0 || index > 9) return fail("bad hcd index");
    if (kv.count("ports") && (!number(kv["ports"], &ports) || ports < 1 || ports > 15)) return fail("bad ports");
    for (auto& h : hcds_) {
      if (h->index == index) return fail("hcd exists");
    }
    auto hcd = std::make_unique<Hcd>();
    hcd->index = static_cast<int>(index);
    hcd->root = std::make_unique<Hub>();
    hcd->root->name = "root" + std::to_string(index);
    hcd->root->hcd = hcd->index;
    hcd->root->ports = static_cast<int>(ports);
    // Root hubs and plugged-in hubs draw from one counter, so no two share an ordinal.
    hcd->root->ordinal = nextHubOrdinal_++;
    hcd->isVirtual = kv.count("virtual") && kv["virtual"] == "1";
    hcds_.push_back(std::move(hcd));
    changed = true;
  } else if (cmd == "hub") {
    long ports = 4;
    Hub* parent = nullptr;
    int port = 0;
    Speed speed = kHighSpeed;
    DWORD vid, pid;
    if (words.size() < 2 || FindHubNamed(words[1]) || FindDev(words[1])) return fail("bad or duplicate name");
    if (!kv.count("at") || !ParseLocation(kv["at"], &parent, &port)) return fail("bad location");
    if (PortTaken(parent, port, nullptr)) return fail("port taken");
    if (kv.count("ports") && (!number(kv["ports"], &ports) || ports < 1 || ports > 15)) return fail("bad ports");
    if (!speedOf(&speed) || !hex("vid", 0, &vid) || !hex("pid", 0, &pid)) return fail("bad value");
    // Depth equals the length of the new hub's own port path: 1 on a root hub, 2 one hub further
    // down. Stopping at 6 keeps anything plugged into the deepest hub within the seven ports that
    // ParseLocation accepts.
    int depth = 1;
    for (Hub* h = parent; h->parent; h = h->parent) ++depth;
    if (depth >= 7) return fail("too deep");
    auto hub = std::make_unique<Hub>();
    hub->name = words[1];
    hub->hcd = parent->hcd;
    hub->parent = parent;
    hub->port = port;
    hub->ports = static_cast<int>(ports);
    hub->ordinal = nextHubOrdinal_++;
    ModelOptions o;
    o.vid = static_cast<WORD>(vid);
    o.pid = static_cast<WORD>(pid);
    o.speed = speed;
    o.serial = kv.count("serial") ? kv["serial"] : "";
    hub->model = MakeHubDevice(o, static_cast<BYTE>(ports));
    hubs_.push_back(std::move(hub));
    changed = true;
  } else if (cmd == "device") {
    if (words.size() < 2 || FindHubNamed(words[1]) || FindDev(words[1])) return fail("bad or duplicate name");
    ModelOptions o;
    DWORD vid, pid, rev;
    long blocks = 2048;
    if (!hex("vid", 0, &vid) || !hex("pid", 0, &pid) || !hex("rev", 0, &rev) || !speedOf(&o.speed)) {
      return fail("bad value");
    }
    if (kv.count("blocks") && (!number(kv["blocks"], &blocks) || blocks < 1 || blocks > (1 << 20))) {
      return fail("bad blocks");
    }
    o.vid = static_cast<WORD>(vid);
    o.pid = static_cast<WORD>(pid);
    o.bcdDevice = static_cast<WORD>(rev);
    o.blocks = static_cast<DWORD>(blocks);
    o.serial = kv.count("serial") ? kv["serial"] : "";
    o.product = kv.count("product") ? kv["product"] : "";
    o.manufacturer = kv.count("manufacturer") ? kv["manufacturer"] : "";
    // A USB string descriptor stores its length in one byte, with two header bytes and two per
    // UTF-16 unit. 126 characters take 254 bytes; 127 would need 256.
    if (o.serial.size() > 126 || o.product.size() > 126 || o.manufacturer.size() > 126) {
      return fail("text too long");
    }
    auto model = MakeModel(kv.count("model") ? kv["model"] : "", o);
    if (!model) return fail("unknown model");
    auto d = std::make_unique<Dev>();
    d->name = words[1];
    d->model = model;
    if (kv.count("service")) {
      if (kv["service"].empty() || kv["service"].size() > 64) return fail("bad service");
      d->service = U16(kv["service"]);
    }
    // Without a location, or with at=none, the device is registered but sits on no port until a
    // "plug" line.
    if (kv.count("at") && kv["at"] != "none") {
      if (!ParseLocation(kv["at"], &d->hub, &d->port)) return fail("bad location");
      if (PortTaken(d->hub, d->port, nullptr)) return fail("port taken");
    }
    devs_.push_back(std::move(d));
    changed = true;
  } else if (cmd == "plug") {
    Dev* d = words.size() >= 2 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    Hub* hub = nullptr;
    int port = 0;
    if (!kv.count("at") || !ParseLocation(kv["at"], &hub, &port)) return fail("bad location");
    if (PortTaken(hub, port, d)) return fail("port taken");
    d->hub = hub;
    d->port = port;
    // Marks left from an earlier absence must not carry over to the new connection.
    d->awayScans = 0;
    d->poweredOff = false;
    d->lost = false;
    changed = true;
  } else if (cmd == "unplug") {
    Dev* d = words.size() >= 2 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    // The device stays in devs_, so its name remains taken and a later "plug" can bring it back.
    d->hub = nullptr;
    d->port = 0;
    changed = true;
  } else if (cmd == "report") {
    Dev* d = words.size() >= 3 ? FindDev(words[1]) : nullptr;
    if (!d) return fail("no such device");
    Bytes report;
    const std::string& h = words[2];
    // Two hex digits make a byte, so 128 digits allow a 64-byte report; "0A1B" becomes 0x0A, 0x1B.
    if (h.size() % 2 != 0 || h.size() > 128) return fail("bad report");
    for (size_t i = 0; i < h.size(); i += 2) {
      long v;
      if (!number("0x" + h.substr(i, 2), &v)) return fail("bad report");
      report.push_back(static_cast<uint8_t>(v));
    }
    if (!d->model->QueueInput(report)) return fail("device takes no reports");
    // Runs after the report is queued, so servicing the shared entries bound to this device can
    // find it. Port layout is untouched, hence no Refresh.
    for (auto& [n, o] : shared_) {
      if (o->dev == d) ServicePending(o);
    }
  } else if (cmd == "scans") {
    long n;
    if (words.size() < 2 || !number(words[1], &n) || n < 1 || n > 1000) return fail("bad count");
    reenumScans_ = static_cast<int>(n);
  } else if (cmd == "clear-faults") {
    loaderFaults_.clear();
    enumFailures_ = 0;
    for (auto& d : devs_) {
      d->noReturn = d->ownDriver = d->hubDescriptorsFail = d->deviceDescriptorsFail = false;
      d->failEnumeration = false;
      d->refuseError = 0;
      d->neverComplete = d->reorder = false;
      d->delayMs = 0;
    }
    for (auto& h : hubs_) h->vanishFault = false;
    changed = true;
  } else if (cmd == "fault") {
    if (words.size() < 3) return fail("bad fault");
    const std::string& knob = words[1];
    long value = 0;
    if (knob == "loader") {
      static const std::map<std::string, DWORD> kCodes = {
          {"subst", IOCTL_ZQLOAD_SUBST_DRIVER}, {"restore", IOCTL_ZQLOAD_RESTORE_DRIVER},
          {"cycle", IOCTL_ZQLOAD_CYCLE_PORT}, {"nonuniq", IOCTL_ZQLOAD_SET_NON_UNIQ},
          {"power", IOCTL_ZQLOAD_RESET_POWER}};
      auto code = kCodes.find(words[2]);
      // "fault loader cycle 31 2" stores error 31 with count 2; without the last word the count
      // stays -1. A second line for the same request replaces the first.
      long error = 0, count = -1;
      if (code == kCodes.end() || words.size() < 4 || !number(words[3], &error) || error <= 0 ||
          (words.size() >= 5 && !number(words[4], &count))) {
        return fail("bad loader fault");
      }
      loaderFaults_[code->second] = {static_cast<DWORD>(error), static_cast<int>(count)};
    } else if (knob == "enum") {
      if (!number(words[2], &value)) return fail("bad count");
      enumFailures_ = static_cast<int>(value);
    } else if (knob == "hub-vanish") {
      Hub* h = FindHubNamed(words[2]);
      if (!h) return fail("no such hub");
      h->vanishFault = true;
    } else {
      Dev* d = FindDev(words[2]);
      if (!d) return fail("no such device");
      if (knob == "no-return") d->noReturn = true;
      else if (knob == "own-driver") d->ownDriver = true;
      else if (knob == "enumeration") {
        d->failEnumeration = true;
        // Among the device faults, only this one triggers a Refresh; the others just set their
        // field.
        changed = true;
      }
      else if (knob == "hub-descriptors") d->hubDescriptorsFail = true;
      else if (knob == "device-descriptors") d->deviceDescriptorsFail = true;
      else if (knob == "never-complete") d->neverComplete = true;
      else if (knob == "reorder") d->reorder = true;
      else if (knob == "refuse" || knob == "delay") {
        // Both knobs share the range 0 to 600000, which for a delay is at most ten minutes. Zero
        // restores the value that "clear-faults" sets.
        if (words.size() < 4 || !number(words[3], &value) || value < 0 || value > 600000) {
          return fail("bad value");
        }
        if (knob == "refuse") d->refuseError = static_cast<DWORD>(value);
        else d->delayMs = static_cast<DWORD>(value);
      } else {
        return fail("unknown fault");
      }
    }
  } else if (cmd == "list") {
    *reply = ListLocked() + "OK";
    // The reply is already complete, with the device lines first and "OK" last, so ok() must not
    // overwrite it.
    return true;
  } else {
    return fail("unknown command");
  }
  if (changed) Refresh();
  return result ? ok() : false;
}

// Each control line goes through Apply first. RunDeferred follows once Apply has returned and
// dropped its hold on mu_, and the reply goes back only after that. The handler captures this, so
// the Impl must outlive the running control socket.
DWORD World::Impl::StartControl() {
  return control_.Start(World::ControlSocketPath(), [this](const std::string& line) {
    std::string reply;
    Apply(line, &reply);
    RunDeferred();
    return reply;
  });
}

void World::Impl::StopControl() { control_.Stop(); }


}  // namespace usbsim
