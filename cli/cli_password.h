// Reading a password that the command line left out: from the terminal without echo, asked
// twice so a typing mistake is not stored, or as one line of standard input when that is not
// a terminal (scripts, pipes). The prompts go to standard error, so standard output keeps
// only the command's own output.
#pragma once

#include <string>

#include "pal/types.h"

// 0 with the password in *out; 1 when it was refused (empty, the two entries differ, or
// nothing could be read; the reason is printed); 2 when it is longer than 255 characters.
DWORD CliReadPassword(std::u16string* out);
