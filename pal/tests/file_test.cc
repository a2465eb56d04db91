// Regular files and folders: Win32 dispositions and error codes, listings, and the
// folder-relative operations that never follow a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pal/file.h"
#include "pal/file_at.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

namespace {

namespace fs = std::filesystem;

// Every test works in its own temporary root. W gives the path in the form handed to the calls
// under test, N the native form for the standard library and POSIX calls, so that files are
// prepared and checked without going through the code being tested.
class FileTest : public ::testing::Test {
 protected:
  // A Windows-style path (backslashes) under the test's root.
  std::u16string W(const std::string& rel) const {
    // The root's own slashes are turned too: /tmp/kv.ab and "d/f" give \tmp\kv.ab\d\f.
    std::string p = root_.path() + "/" + rel;
    for (char& c : p)
      if (c == '/') c = '\\';
    return PalUtf8ToUtf16(p);
  }
  std::string N(const std::string& rel) const { return root_.path() + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) {
    std::ofstream(N(rel), std::ios::binary) << text;
  }
  // A file that cannot be opened also reads as empty text, so comparing with "" says nothing about
  // whether the file exists.
  std::string Get(const std::string& rel) {
    std::ifstream in(N(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kvtest::ScopedRoot root_;
};

// One row: whether the file exists beforehand (then holding "old"), and what the call must return,
// leave as last error and leave on disk.
struct DispositionCase {
  DWORD disposition;
  bool exists;
  bool ok;
  DWORD lastError;     // after the call
  std::string after;   // file content afterwards ("-" = no file)
};

// The last error matters on success too: CREATE_ALWAYS and OPEN_ALWAYS both return a handle for an
// existing file and report ERROR_ALREADY_EXISTS, which is how a caller learns that it did not
// create the file. Only the content tells the two apart, "" after the first and "old" after the
// second.
TEST_F(FileTest, DispositionsTable) {
  const DispositionCase cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // Each row has its own file name (f0, f1 and so on), so no row sees what an earlier one left.
    std::string name = "f" + std::to_string(i++);
    if (c.exists) Put(name, "old");
    // A value no row expects: a row with ERROR_SUCCESS passes only if the call itself clears the
    // last error.
    SetLastError(12345);
    HANDLE h = CreateFileW(W(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.after == "-") {
      EXPECT_FALSE(fs::exists(N(name)));
    } else {
      EXPECT_EQ(Get(name), c.after);
    }
  }
}

TEST_F(FileTest, MissingFolderIsPathNotFoundAndUnknownFlagIsRefused) {
  // The missing part here is the folder, not the last component, which is why the error differs
  // from the ERROR_FILE_NOT_FOUND of the dispositions table.
  HANDLE h = CreateFileW(W("nope/f.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // CREATE_ALWAYS could otherwise succeed here, so the failure comes from the flag: an unsupported
  // one is refused, not ignored.
  h = CreateFileW(W("x").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0x04000000 /*delete on close*/, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // A folder opens only with backup semantics.
  ASSERT_TRUE(CreateDirectoryW(W("d").c_str(), nullptr));
  h = CreateFileW(W("d").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  h = CreateFileW(W("d").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The steps build on one file and one file pointer, so their order matters: each read, seek and
// cut starts from what the previous step left.
TEST_F(FileTest, ReadWritePointerSizeAndTruncate) {
  HANDLE h = CreateFileW(W("rw").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  // Starts as nonzero, so that the zero below proves the call wrote the high part.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);

  // Three bytes read from position 4 of "0123456789" are "456".
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "456");
  LARGE_INTEGER d, pos;
  // Two back from the end of ten bytes is position 8. SetEndOfFile cuts at the file pointer, so
  // "89" is lost and the pointer then stands at the new end.
  d.QuadPart = -2;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 8);
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 8);
  // Reading at the end is a success with nothing read.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // From the beginning, -100 would be a position before the file.
  d.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // A high part reaches past 4 GiB without writing anything.
  LONG hi = 1;
  // The high part counts units of 4 GiB, so the target is 4294967296 + 5 = 4294967301. The pointer
  // moves but the file does not grow, as the eight bytes read back after the close show.
  EXPECT_EQ(SetFilePointer(h, 5, &hi, FILE_BEGIN), 5u);
  EXPECT_EQ(hi, 1);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(Get("rw"), "01234567");

  // A handle opened for reading refuses writes.
  h = CreateFileW(W("rw").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FileTest, OverlappedWriteAtOffsetSignalsItsEvent) {
  HANDLE h = CreateFileW(W("ov").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A manual-reset event stays signalled after the wait below, so GetOverlappedResult, told to
  // wait, still finds it signalled.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  OVERLAPPED ov = {};
  // The write goes to the offset given here. The file is new and empty, so bytes 0 to 3 become a
  // gap that reads as zeros.
  ov.Offset = 4;
  ov.hEvent = ev;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  DWORD done = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE));
  EXPECT_EQ(done, 4u);
  CloseHandle(ev);
  CloseHandle(h);
  // The length is given because the text starts with zero bytes; without it the string would end
  // at the first one and be empty.
  EXPECT_EQ(Get("ov"), std::string("\0\0\0\0abcd", 8));
}

// The files carry over from step to step: after the replacing move "a" is gone and "b" holds "A",
// which the later move and copies rely on.
TEST_F(FileTest, DeleteMoveCopyErrors) {
  Put("a", "A");
  Put("b", "B");
  EXPECT_FALSE(MoveFileExW(W("a").c_str(), W("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Get("b"), "B");
  EXPECT_TRUE(MoveFileExW(W("a").c_str(), W("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get("b"), "A");
  EXPECT_FALSE(fs::exists(N("a")));
  EXPECT_FALSE(MoveFileW(W("a").c_str(), W("c").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Put("old", "1");
  // Access and modification time are both set far in the past, so the time found on the copy can
  // only come from the source and not from the moment of copying.
  struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, N("old").c_str(), t, 0), 0);
  EXPECT_TRUE(CopyFileW(W("old").c_str(), W("copy").c_str(), TRUE));
  EXPECT_EQ(Get("copy"), "1");
  struct stat st;
  ASSERT_EQ(stat(N("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // The last argument tells the copy to fail if the target exists. With FALSE below, the same copy
  // overwrites it.
  EXPECT_FALSE(CopyFileW(W("b").c_str(), W("copy").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_TRUE(CopyFileW(W("b").c_str(), W("copy").c_str(), FALSE));
  EXPECT_EQ(Get("copy"), "A");

  EXPECT_TRUE(DeleteFileW(W("copy").c_str()));
  EXPECT_FALSE(DeleteFileW(W("copy").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // As with opening, a missing folder and a missing file in an existing folder give different
  // errors.
  EXPECT_FALSE(DeleteFileW(W("none/copy").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryW(W("dir").c_str(), nullptr));
  EXPECT_FALSE(DeleteFileW(W("dir").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, FoldersAndAttributes) {
  EXPECT_TRUE(CreateDirectoryW(W("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(W("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only one level is created at a time: the parent "x" does not exist.
  EXPECT_FALSE(CreateDirectoryW(W("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put("d/f", "z");
  EXPECT_FALSE(RemoveDirectoryW(W("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);

  EXPECT_EQ(GetFileAttributesW(W("d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(W("d/f").c_str()), FILE_ATTRIBUTE_NORMAL);
  // A link to a folder shows both attributes, its own and the folder's, while a plain folder shows
  // only the first.
  ASSERT_EQ(symlink(N("d").c_str(), N("link").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(W("link").c_str()),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(W("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Removing a link to a folder removes the link, not the folder.
  EXPECT_TRUE(RemoveDirectoryW(W("link").c_str()));
  EXPECT_TRUE(fs::exists(N("d/f")));
  ASSERT_TRUE(DeleteFileW(W("d/f").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(W("d").c_str()));
}

TEST_F(FileTest, FindFilesSortedByNameWithLinksAsReparsePoints) {
  // Created out of order, so the sorted result has to come from the listing. Each file holds its
  // own name as content, which the size check at the end uses.
  for (const char* n : {"log(10).txt", "log(02).txt", "log(01).txt", "log.txt", "other.dat"})
    Put(n, n);
  // The link's name places it between (02) and (10), at index 2 of the result.
  ASSERT_EQ(symlink(N("other.dat").c_str(), N("log(05).txt").c_str()), 0);
  // Taken before the search starts, so that the count after FindClose shows whether the search
  // handle was released.
  size_t handles = pal::LiveHandleCount();
  WIN32_FIND_DATAW d;
  // The parentheses are literal characters, so "log.txt" does not match.
  HANDLE h = FindFirstFileW(W("log(*).txt").c_str(), &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  std::vector<DWORD> attrs;
  do {
    names.push_back(PalUtf16ToUtf8(d.cFileName));
    attrs.push_back(d.dwFileAttributes);
  } while (FindNextFileW(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(pal::LiveHandleCount(), handles);
  EXPECT_EQ(names, (std::vector<std::string>{"log(01).txt", "log(02).txt", "log(05).txt", "log(10).txt"}));
  EXPECT_EQ(attrs[2], FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(attrs[0], FILE_ATTRIBUTE_NORMAL);

  // Nothing matching in an existing folder and a folder that does not exist are told apart by the
  // error.
  EXPECT_EQ(FindFirstFileW(W("*.none").c_str(), &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(W("missing/*").c_str(), &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Size and time come with the entry.
  h = FindFirstFileW(W("log.txt").c_str(), &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The content is the name "log.txt", seven bytes.
  EXPECT_EQ(d.nFileSizeLow, 7u);
  // The high half counts steps of about 429 seconds since 1601, so it is nonzero for any
  // present-day time.
  EXPECT_NE(d.ftLastWriteTime.dwHighDateTime, 0u);
  FindClose(h);
}

// The pattern must cover the whole name, without regard to case. A star takes any run of
// characters, also an empty one, and a question mark takes exactly one. "*.*" matches a name
// without a dot as well. In "*-k-*).txt" against "x-k-1(02).txt" the first star takes "x" and the
// second "1(02"; "x-k-1.txt" has no closing parenthesis, so it fails.
TEST(Wildcard, Table) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*", u"anything", true},       {u"*.*", u"noext", true},
      {u"*.txt", u"a.txt", true},      {u"*.txt", u"a.txt.bak", false},
      {u"A?C", u"abc", true},          {u"a?c", u"ac", false},
      {u"k(*).txt", u"k(01).txt", true}, {u"k(*).txt", u"k.txt", false},
      {u"*-k-*).txt", u"x-k-1(02).txt", true}, {u"*-k-*).txt", u"x-k-1.txt", false},
      {u"k-0-12*.txt", u"k-0-12_2026.txt", true}, {u"k-0-12*.txt", u"k-0-13.txt", false},
      {u"**a", u"bba", true},          {u"", u"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PalMatchWildcard(c.pattern, c.name), c.match)
        << PalUtf16ToUtf8(c.pattern) << " ~ " << PalUtf16ToUtf8(c.name);
}

// One folder handle is held while files, links and finally the folder itself are changed around
// it. The operations act on the folder that was opened, whatever its path leads to later. The
// steps share files, so their order matters.
TEST_F(FileTest, FolderRelativeOperationsNeverFollowLinks) {
  ASSERT_TRUE(PalCreateDirectoryTree(W("logs/a/b").c_str(), 0755));
  struct stat st;
  ASSERT_EQ(stat(N("logs/a/b").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(PalCreateDirectoryTree(W("logs/a/b").c_str(), 0755));  // exists: fine

  HANDLE dir = PalOpenFolderNoFollow(W("logs").c_str());
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(PalFolderMatchesPath(dir, W("logs").c_str()));

  // A new file gets exactly the permission bits asked for.
  HANDLE f = PalCreateFileAt(dir, u"k.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, 0640);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD n;
  ASSERT_TRUE(WriteFile(f, "hi", 2, &n, nullptr));
  CloseHandle(f);
  ASSERT_EQ(stat(N("logs/k.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The same call again: the last error tells the caller that the file was already there, while
  // the first call left ERROR_SUCCESS.
  f = PalCreateFileAt(dir, u"k.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, 0640);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(f);

  // A link planted at the name is neither written through nor followed on delete.
  Put("victim", "keep");
  ASSERT_EQ(symlink(N("victim").c_str(), N("logs/planted.txt").c_str()), 0);
  // Two of these dispositions empty an existing file, so following the link would destroy the
  // victim's "keep". Each must fail because of the link, including those that would otherwise just
  // open what is there.
  for (DWORD disp : {OPEN_ALWAYS, CREATE_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
    EXPECT_EQ(PalCreateFileAt(dir, u"planted.txt", GENERIC_WRITE, disp, 0, 0640), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  }
  EXPECT_EQ(Get("victim"), "keep");
  WIN32_FIND_DATAW d;
  // The information describes the link itself, not the file it points to.
  ASSERT_TRUE(PalGetFileInfoAt(dir, u"planted.txt", &d));
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(PalDeleteFileAt(dir, u"planted.txt"));
  EXPECT_EQ(Get("victim"), "keep");

  // Names are single components.
  for (const char16_t* bad : {u"..", u".", u"a/b", u"a\\b", u"", u"../victim"}) {
    EXPECT_EQ(PalCreateFileAt(dir, bad, GENERIC_WRITE, OPEN_ALWAYS, 0, 0640), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(PalDeleteFileAt(dir, bad));
  }

  // An open file is known to be still in place until it is renamed away.
  f = PalCreateFileAt(dir, u"k.txt", GENERIC_WRITE, OPEN_EXISTING, 0, 0640);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // Compares the open file with what the name now leads to; a name with no file behind it does not
  // match.
  EXPECT_TRUE(PalFileMatchesAt(dir, u"k.txt", f));
  EXPECT_FALSE(PalFileMatchesAt(dir, u"other.txt", f));

  // Rename and list relative to the folder.
  EXPECT_TRUE(PalMoveFileAt(dir, u"k.txt", u"k(01).txt", 0));
  // The handle is still open and follows the renamed file, but nothing is left at the old name.
  EXPECT_FALSE(PalFileMatchesAt(dir, u"k.txt", f));
  CloseHandle(f);
  // A new file at the old name gives the next move a source, so that it fails only because the
  // target exists and no replacing was asked for.
  Put("logs/k.txt", "new");
  EXPECT_FALSE(PalMoveFileAt(dir, u"k.txt", u"k(01).txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  std::vector<WIN32_FIND_DATAW> list;
  ASSERT_TRUE(PalFindFilesAt(dir, u"k*.txt", &list));
  ASSERT_EQ(list.size(), 2u);
  // The opening parenthesis sorts before the dot, so the numbered file comes first.
  EXPECT_EQ(std::u16string(list[0].cFileName), u"k(01).txt");
  EXPECT_EQ(std::u16string(list[1].cFileName), u"k.txt");
  // Unlike FindFirstFileW, finding nothing is a success here. The list still holds two entries
  // from the call before, so it must also be cleared.
  ASSERT_TRUE(PalFindFilesAt(dir, u"*.none", &list));
  EXPECT_TRUE(list.empty());

  // The folder replaced by a link: the handle no longer matches, and opening the path
  // without following links is refused.
  fs::rename(N("logs"), N("moved"));
  ASSERT_EQ(symlink(N("moved").c_str(), N("logs").c_str()), 0);
  // The path now leads through the link to the very folder the handle holds, and still does not
  // match: a link in that place is enough to refuse.
  EXPECT_FALSE(PalFolderMatchesPath(dir, W("logs").c_str()));
  EXPECT_EQ(PalOpenFolderNoFollow(W("logs").c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  // An existing folder was accepted above, but a link to one is not.
  EXPECT_FALSE(PalCreateDirectoryTree(W("logs").c_str(), 0755));
  CloseHandle(dir);

  // A deleted folder: creating in it through the old handle fails.
  ASSERT_TRUE(PalCreateDirectoryTree(W("gone").c_str(), 0755));
  dir = PalOpenFolderNoFollow(W("gone").c_str());
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  // The folder is empty, so it can be removed while the handle is open. The handle stays valid
  // although no path leads to the folder any more.
  fs::remove(N("gone"));
  EXPECT_FALSE(PalFolderMatchesPath(dir, W("gone").c_str()));
  EXPECT_EQ(PalCreateFileAt(dir, u"x.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, 0640), INVALID_HANDLE_VALUE);
  CloseHandle(dir);
}

}  // namespace
