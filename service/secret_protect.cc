/*
 * Encrypts and authenticates secrets with AES-256-GCM under one key file, and opens them again.
 * Sealing and opening both load the key from disk on each call, run the shared cipher routine and
 * wipe their key copy afterwards; the key is not cached between calls. The text functions wrap the
 * binary ones with a prefix and base64. The purpose goes in as authenticated data, so the same
 * purpose must be given to seal and to open.
 */
#include "service/secret_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/yorbkit/base64.h"
#include "pal/paths.h"

namespace secretprotect {

namespace {

constexpr uint8_t kMagic[4] = {'k', 'v', 's', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kKeyFileName[] = "secret.key";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads the key from an open file: it must be a regular file of exactly the key's size that
// no one but its owner can read or write.
bool ReadKeyFile(int fd, uint8_t* key) {
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read. A mode of 0640 fails, since 0640 & 077 leaves 040.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != off_t(kKeySize) ||
      (st.st_mode & 077) != 0 || st.st_uid != geteuid())
    return false;
  size_t done = 0;
  // A read may return fewer bytes than asked, so it goes on until 32 are in; an end of file before
  // that is a failure.
  while (done < kKeySize) {
    ssize_t n = read(fd, key + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool OpenExistingKey(const std::string& path, uint8_t* key) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadKeyFile(fd, key);
  close(fd);
  return ok;
}

// The key of this computer, made on first use. Another process may make it at the same time:
// each writes a whole key under a name of its own and links it in; the first link wins and
// everyone reads the winner's key.
bool LoadKey(uint8_t* key) {
  // Threads of this process make the key one at a time; other processes are handled below.
  static std::mutex s_lock;
  std::lock_guard<std::mutex> guard(s_lock);
  PalRootPath("var/lib", true);
  const std::string dir = PalServiceDataDir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string path = dir + "/" + kKeyFileName;
  if (OpenExistingKey(path, key)) return true;
  if (errno != ENOENT && access(path.c_str(), F_OK) == 0) return false;  // there but unusable

  uint8_t fresh[kKeySize];
  if (RAND_bytes(fresh, int(kKeySize)) != 1) return false;
  const std::string temp = path + ".new." + std::to_string(getpid());
  // A run that ended early under the same process id may have left this name behind, and O_EXCL
  // would then refuse to create it.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Wipe(fresh, sizeof(fresh));
    return false;
  }
  // The key must be on disk before it gets its final name, or a crash could leave that name on an
  // incomplete key.
  bool written = write(fd, fresh, kKeySize) == ssize_t(kKeySize) && fsync(fd) == 0;
  close(fd);
  Wipe(fresh, sizeof(fresh));
  if (written) {
    // Unlike a rename, link fails when the final name exists, so a key that is already in use is
    // not replaced.
    if (link(temp.c_str(), path.c_str()) == 0) {
      // Syncing the directory makes the new name itself last through a crash.
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
      }
    }
  }
  unlink(temp.c_str());
  // Reads the file back even when the link failed, since another process's key may be there by
  // now; the fresh bytes are not used directly.
  return OpenExistingKey(path, key);
}

// Runs one whole GCM pass in either direction. The tag is written when encrypting and read when
// decrypting, and out must hold size bytes.
bool Gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, std::string_view aad,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
  // The EVP calls take lengths as int, so a larger size would not survive the casts below.
  if (size > size_t(INT32_MAX)) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if (!(encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)))
    return false;
  // The nonce length has to be set between choosing the cipher and passing the nonce, which is why
  // the initialisation is done in two steps.
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr))
    return false;
  if (!(encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce)
                : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce)))
    return false;
  const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
  // A null output marks these bytes as authenticated only: they affect the tag but are not part of
  // the ciphertext.
  if (!(encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aadBytes, int(aad.size()))
                : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aadBytes, int(aad.size()))))
    return false;
  if (size > 0 && !(encrypt ? EVP_EncryptUpdate(ctx.get(), out, &len, in, int(size))
                            : EVP_DecryptUpdate(ctx.get(), out, &len, in, int(size))))
    return false;
  if (encrypt) {
    if (!EVP_EncryptFinal_ex(ctx.get(), out + size, &len)) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
  }
  // The expected tag must be set before the final call, which compares it. Until that call
  // succeeds, the bytes in out are unverified and must not be used.
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag)) return false;
  return EVP_DecryptFinal_ex(ctx.get(), out + size, &len) == 1;
}

}  // namespace

void Wipe(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

// The minimum of 32 bytes also keeps Open's subtraction of kSealOverhead from wrapping below zero.
bool LooksSealed(const uint8_t* data, size_t size) {
  return data && size >= kSealOverhead && std::memcmp(data, kMagic, sizeof(kMagic)) == 0;
}

bool Seal(std::string_view purpose, const uint8_t* data, size_t size, std::vector<uint8_t>* sealed) {
  if (!sealed || (size && !data)) return false;
  uint8_t key[kKeySize];
  if (!LoadKey(key)) return false;
  // For 5 bytes of data the block is 37 long: nonce at 4, body at 16, tag at 21.
  std::vector<uint8_t> out(kSealOverhead + size);
  std::memcpy(out.data(), kMagic, sizeof(kMagic));
  uint8_t* nonce = out.data() + sizeof(kMagic);
  uint8_t* body = nonce + kNonceSize;
  uint8_t* tag = body + size;
  // Each seal draws a new random nonce, because GCM breaks down when a nonce repeats under one
  // key; sealing the same data twice therefore gives different blocks.
  bool ok = RAND_bytes(nonce, int(kNonceSize)) == 1 && Gcm(true, key, nonce, purpose, data, size, body, tag);
  Wipe(key, sizeof(key));
  if (!ok) return false;
  *sealed = std::move(out);
  return true;
}

bool Open(std::string_view purpose, const uint8_t* sealed, size_t size, std::vector<uint8_t>* data) {
  if (!data || !LooksSealed(sealed, size)) return false;
  uint8_t key[kKeySize];
  if (!LoadKey(key)) return false;
  const size_t bodySize = size - kSealOverhead;
  const uint8_t* nonce = sealed + sizeof(kMagic);
  const uint8_t* body = nonce + kNonceSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, body + bodySize, kTagSize);
  std::vector<uint8_t> out(bodySize + 1);  // +1: room for the final call's (empty) output
  bool ok = Gcm(false, key, nonce, purpose, body, bodySize, out.data(), tag);
  Wipe(key, sizeof(key));
  if (!ok) {
    // A failed tag check can leave decrypted bytes in the buffer, so they are wiped before it is
    // freed.
    Wipe(out.data(), out.size());
    return false;
  }
  out.resize(bodySize);
  // The caller's old contents may be an earlier secret, and the move would release that memory
  // without clearing it. On failure the caller's vector stays as it was.
  Wipe(data->data(), data->size());
  *data = std::move(out);
  return true;
}

// A 5-byte secret makes a 37-byte block, whose padded base64 takes 52 characters after the 6 of
// the prefix. The text is assigned only once sealing and encoding have succeeded.
bool SealToText(std::string_view purpose, const uint8_t* data, size_t size, std::string* text) {
  std::vector<uint8_t> sealed;
  if (!text || !Seal(purpose, data, size, &sealed)) return false;
  char* b64 = nullptr;
  size_t length = 0;
  if (yorbkit::Base64Encode(sealed.data(), sealed.size(), &b64, &length, 0) != 0) return false;
  text->assign(kTextPrefix);
  text->append(b64, length);
  free(b64);
  return true;
}

// substr shortens to what is there, so a text shorter than the prefix compares unequal and does
// not throw.
bool IsSealedText(std::string_view text) { return text.substr(0, kTextPrefix.size()) == kTextPrefix; }

bool OpenText(std::string_view purpose, std::string_view text, std::vector<uint8_t>* data) {
  if (!IsSealedText(text)) return false;
  text.remove_prefix(kTextPrefix.size());
  // The block must be plain base64: anything the decoder would skip is a damaged text.
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '='))
      return false;
  }
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (yorbkit::Base64Decode(text.data(), text.size(), &bytes, &size) != 0) return false;
  bool ok = Open(purpose, bytes, size, data);
  // The decoder's buffer belongs to this function and holds only the sealed block, so it is freed
  // without a wipe.
  free(bytes);
  return ok;
}

}  // namespace secretprotect
