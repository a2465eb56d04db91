// The USB layer's log sink for fuzz targets: every level on, so that each log line an input
// reaches is formatted too; the text's length is kept so that the formatting is not dropped.
#pragma once

#include <cstddef>
#include <string>

#include "usb/usb_support.h"

namespace kvfuzz {

class AllLevelsLogSink : public usbsupport::ILogSink {
 public:
  bool Enabled(DWORD) override { return true; }
  void Line(DWORD, const std::u16string& text) override { total += text.size(); }
  size_t total = 0;
};

}  // namespace kvfuzz
