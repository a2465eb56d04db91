#include <gtest/gtest.h>

#include "foundation/logger/logger.h"

// The static entry points compile for the argument kinds components pass.
TEST(LoggerHeader, StaticLogCompilesAndDropsWithoutLogger) {
  CZqLogger::SetProcessLogger(nullptr);
  EXPECT_FALSE(CZqLogger::IsEnabled(0));
  CZqLogger::Log(CZqLogger::kError, u"x %d %s %S %p", 1, u"w", "n", (void*)nullptr);
  CZqLogger::LogTagged(u"Service", u"Start service. Version program %X.", 0x60302);
  const unsigned char b[3] = {1, 2, 3};
  CZqLogger::LogHexDump(10, b, sizeof b, u"Buffer:");
}
