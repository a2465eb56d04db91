#include "cli/cli_output.h"

#include <cstdio>

namespace {
CliSinkFn g_sink = nullptr;
void* g_sinkContext = nullptr;
}  // namespace

void CliSetSink(CliSinkFn sink, void* context) {
  fflush(stdout);
  g_sink = sink;
  g_sinkContext = context;
}

void CliWrite(std::string_view utf8) {
  if (g_sink) {
    g_sink(utf8, g_sinkContext);
    return;
  }
  fwrite(utf8.data(), 1, utf8.size(), stdout);
}
