// The utility's command grammar: the whole command line is accepted or refused before the API
// library is loaded, so an invalid line never reaches the service.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_command.h"

// 0 accepted, 2 invalid parameters, 1 for a null record. argv[0] is the program.
DWORD ParseCommandLine(int argc, const char16_t* const* argv, CliCommand* command);
// The options of addrule / editrule, args[0..count) after the command word (and, for
// editrule, after the rule id). Fill command->RulePacket (and the change mask for editrule).
DWORD ParseAddRuleOptions(int count, const char16_t* const* args, CliCommand* command);
DWORD ParseEditRuleOptions(int count, const char16_t* const* args, CliCommand* command);

// A decimal 32-bit integer (optional sign); false for an empty text, trailing characters or a
// value out of range.
bool ParseInt(std::u16string_view text, int32_t* value);
// A decimal number from 1 to 65535.
bool ParsePort(std::u16string_view text, WORD* port);
// Up to three hexadecimal parts separated by ":" ("any" = 0xFFFF, each at most 0xFFFF):
// the number of parts, 0 on error. Parts not given are left as they are.
int ParseIdTriple(std::u16string_view text, WORD* first, WORD* second, WORD* third);
// Hexadecimal parts separated by "-", tier 0 first, at most eight; a part 0 ends the location.
// 0 when nothing was read (or the text is malformed).
ULONGLONG ParsePortLocation(std::u16string_view text);
// The same with the malformed case told apart: false for a part that is not a hexadecimal
// number of at most 0xFF or for more than eight parts.
bool ParsePortLocationChecked(std::u16string_view text, ULONGLONG* location);

// The help text, as printed by `help`.
extern const char kCliHelpText[];
