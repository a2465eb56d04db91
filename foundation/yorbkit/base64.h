// Base64 (RFC 4648, standard alphabet, "=" padding) of byte blocks, into new heap blocks
// that the caller frees with free().
#pragma once

#include <cstddef>
#include <cstdint>

namespace yorbkit {

// Encodes count bytes. lineLength is rounded down to a multiple of 4; 0 (what the service
// passes) writes one line, otherwise CR LF follows every lineLength characters except at the
// end. Returns 0 with a zero-terminated text in *text and its length (the zero not counted)
// in *length; -1 for a null argument, a zero count or when memory runs out.
int Base64Encode(const void* data, size_t count, char** text, size_t* length,
                 size_t lineLength);

// Decodes length characters. Characters outside the alphabet (line breaks, spaces, anything
// else) are skipped; every 4 symbols give 3 bytes, and a last group of fewer than 4 symbols
// without padding gives nothing. Padding ("xx==" or "xxx=") may end only the last group:
// "=" elsewhere, more than two, or symbols after the padded group are refused. Returns 0
// with a new block in *data and its size in *size; -1 for a null argument, a text shorter
// than 4 characters, malformed padding or when memory runs out (*data is then null).
int Base64Decode(const char* text, size_t length, uint8_t** data, size_t* size);

}  // namespace yorbkit
