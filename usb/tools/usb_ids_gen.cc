// Build-time generator of the vendor-name table: reads the vendor lines of a usb.ids file
// ("vvvv  Name", four hexadecimal digits at the start of a line, two blanks, the name) and
// writes a C++ source with one sorted index and one blob of NUL-separated UTF-8 names.
// A missing input gives an empty table, so a system without the data still builds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: usb_ids_gen <usb.ids> <out.cc>\n";
    return 2;
  }
  std::map<unsigned, std::string> vendors;
  std::ifstream in(argv[1], std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The vendor section ends where the class lists ("C 00  ...") and other tables begin.
    if (line.rfind("# List of known device classes", 0) == 0) break;
    if (line.size() < 7 || line[4] != ' ' || line[5] != ' ') continue;
    unsigned vid = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(line[i]);
      if (d < 0) { ok = false; break; }
      vid = vid * 16 + unsigned(d);
    }
    if (!ok) continue;
    std::string name = line.substr(6);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.empty() || name.size() > 255) continue;
    vendors.emplace(vid, name);  // the first line for a vendor wins
  }

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated from usb.ids by usb_ids_gen; do not edit.\n"
         "#include \"usb/usb_vendors.h\"\n\nnamespace {\n"
         "const char kNames[] =\n";
  size_t offset = 0;
  std::map<unsigned, size_t> offsets;
  if (vendors.empty()) out << "    \"\"";
  for (const auto& [vid, name] : vendors) {
    offsets[vid] = offset;
    out << "    \"";
    for (unsigned char c : name) {
      if (c == '"' || c == '\\') {
        out << '\\' << c;
      } else if (c < 0x20 || c >= 0x7F || c == '?') {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);  // octal keeps following digits apart
        out << buf;
      } else {
        out << c;
      }
    }
    out << "\\0\"\n";
    offset += name.size() + 1;
  }
  out << ";\nconst UsbVendorEntry kEntries[] = {\n";
  for (const auto& [vid, off] : offsets) out << "    {0x" << std::hex << vid << ", " << std::dec << off << "},\n";
  if (offsets.empty()) out << "    {0, 0},\n";
  out << "};\n}  // namespace\n\n"
         "const UsbVendorTable& DefaultUsbVendorTable() {\n"
         "  static const UsbVendorTable table(kEntries, "
      << (offsets.empty() ? 0 : offsets.size()) << ", kNames, sizeof(kNames));\n"
         "  return table;\n}\n";
  return out ? 0 : 1;
}
