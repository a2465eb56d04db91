// Protection of the passwords the service keeps at rest (the server password, the device
// passwords of rules, the passwords of callback entries): the counterpart of a machine-scope
// data-protection service. A secret is sealed with AES-256-GCM under a key of this computer
// that only the service account can read ("<root>/var/lib/kelvard/secret.key", made on first
// use with mode 0600), so the service can recover it for its checks while the registry, the
// settings file and their backups never hold it in clear.
//
// Sealed block: "kvs1" (4 bytes), 12-byte nonce, the encrypted bytes, 16-byte tag. The purpose
// text is bound into the tag, so a block sealed for one value does not open as another.
// A block from another computer (another key) does not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace secretprotect {

constexpr size_t kSealOverhead = 4 + 12 + 16;

// Purposes.
inline constexpr std::string_view kPurposeServerPassword = "kelvard/Password";
inline constexpr std::string_view kPurposeDevicePass = "kelvard/DevicePass";
inline constexpr std::string_view kPurposeCallbackPassword = "kelvard/CallbackPassword";

// Seals `size` bytes; false when the key cannot be made or read.
bool Seal(std::string_view purpose, const uint8_t* data, size_t size, std::vector<uint8_t>* sealed);
// Opens a sealed block; false when it is not one, was sealed for another purpose or with
// another key, or was changed.
bool Open(std::string_view purpose, const uint8_t* sealed, size_t size, std::vector<uint8_t>* data);
// True when the bytes begin like a sealed block (the magic and room for nonce and tag).
bool LooksSealed(const uint8_t* data, size_t size);

// The text form used in the XML settings file: "{kvs1}" followed by the base64 text of the
// sealed block ("{" and "}" are outside the base64 alphabet, so no older clear or base64 text
// can begin like this).
inline constexpr std::string_view kTextPrefix = "{kvs1}";
bool SealToText(std::string_view purpose, const uint8_t* data, size_t size, std::string* text);
bool IsSealedText(std::string_view text);
// Opens a text made by SealToText.
bool OpenText(std::string_view purpose, std::string_view text, std::vector<uint8_t>* data);

// Overwrites a buffer in a way the compiler keeps.
void Wipe(void* data, size_t size);

}  // namespace secretprotect
