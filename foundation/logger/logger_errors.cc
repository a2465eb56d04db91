// Texts of the Win32 error codes the system meets, for "Error %u: %s" in log lines.
#include <algorithm>

#include "foundation/logger/logger.h"
#include "pal/errors.h"
#include "pal/format.h"

namespace {

// Turns a Win32 error code into a readable line through a fixed table that pairs codes with
// English texts. CZqLogger::FormatError walks that table from the top, formats the number and the
// text it found into the caller's buffer, and reports whether the code was listed. It uses no
// logger instance and no shared state that changes, so it works before a process logger is
// published and takes no lock. The thread's last error is read on entry and put back on exit,
// around all other work.
struct ErrorText {
  DWORD code;
  // Points to a string literal, which lives as long as the process, so nobody frees it and the
  // table needs no set-up at run time.
  const char16_t* text;
};

// Entries need no particular order because the lookup is a linear scan that stops at the first
// match. A second entry for a code already listed would therefore never be reached. A new text
// needs only a new row, without the "Error %u: " part, which FormatError puts in front.
constexpr ErrorText kTexts[] = {
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, u"The access code is invalid."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_NOT_READY, u"The device is not ready."},
    {ERROR_BAD_COMMAND, u"The device does not recognize the command."},
    {ERROR_CRC, u"Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, u"The program issued a command but the command length is incorrect."},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, u"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BUSY, u"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_BAD_PIPE, u"The pipe state is invalid."},
    {ERROR_PIPE_BUSY, u"All pipe instances are busy."},
    {ERROR_NO_DATA, u"The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, u"No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, u"More data is available."},
    {WAIT_TIMEOUT, u"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_DIRECTORY, u"The directory name is invalid."},
    {ERROR_NOT_OWNER, u"Attempt to release mutex not owned by caller."},
    {ERROR_PIPE_CONNECTED, u"There is a process on other end of the pipe."},
    {ERROR_PIPE_LISTENING, u"Waiting for a process to open the other end of the pipe."},
    {ERROR_OPERATION_ABORTED, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, u"Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, u"Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, u"Invalid access to memory location."},
    {ERROR_CAN_NOT_COMPLETE, u"Cannot complete this function."},
    {ERROR_INVALID_FLAGS, u"Invalid flags."},
    {ERROR_BADKEY, u"Configuration registry key is invalid."},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, u"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, u"The registry is corrupted."},
    {ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_SERVICE_ALREADY_RUNNING, u"An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service."},
    {ERROR_NO_UNICODE_TRANSLATION, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected."},
    {ERROR_NOT_FOUND, u"Element not found."},
    {ERROR_CANCELLED, u"The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, u"The remote computer refused the network connection."},
    {ERROR_GRACEFUL_DISCONNECT, u"The network connection was gracefully closed."},
    {ERROR_CONNECTION_ABORTED, u"The network connection was aborted by the local system."},
    {ERROR_NETWORK_UNREACHABLE, u"The network location cannot be reached."},
    {ERROR_HOST_UNREACHABLE, u"The remote system is not reachable by the transport."},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
    {ERROR_INVALID_SECURITY_DESCR, u"The security descriptor structure is invalid."},
    {ERROR_INTERNAL_ERROR, u"An internal error occurred."},
    {ERROR_NO_SYSTEM_RESOURCES, u"Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired."},
    {ERROR_DEVICE_REMOVED, u"The device has been removed."},
    {ERROR_NOT_CONNECTED, u"The device is not currently connected but it is a remembered connection."},
    {ERROR_INVALID_STATE, u"The group or resource is not in the correct state to perform the requested operation."},
    {WSAECONNABORTED, u"An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, u"An existing connection was forcibly closed by the remote host."},
    {WSAETIMEDOUT, u"A connection attempt failed because the connected party did not properly respond after a period of time."},
    {WSAECONNREFUSED, u"No connection could be made because the target machine actively refused it."},
    {WSAEADDRINUSE, u"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
};

}  // namespace

// The result tells whether the code is known, not whether the whole text fitted, because what
// pal::Format returns is not looked at. With a null buffer or zero chars nothing is written and
// the result is false, even for code 0 or a listed code.
bool CZqLogger::FormatError(DWORD code, LPWSTR buffer, DWORD chars) {
  // Must stay the first statement: the calls below may change the last error, and a caller may
  // still want to read it after logging.
  DWORD saved = GetLastError();
  bool known = false;
  // Both tests are needed before any write: the code 0 branch stores a terminator at buffer[0],
  // which takes room for at least one character.
  if (buffer && chars) {
    // Code 0 is handled apart, so success does not produce a line that starts with "Error 0:".
    if (code == 0) {
      buffer[0] = 0;
      known = true;
    } else {
      // Preset to a valid string so that %s below never receives a null pointer when the scan
      // finds nothing.
      const char16_t* text = u"";
      for (const auto& t : kTexts) {
        if (t.code == code) {
          text = t.text;
          known = true;
          break;
        }
      }
      // Runs for unlisted codes too, so the number still reaches the log while the result stays
      // false. For example, code 5 (ERROR_ACCESS_DENIED) matches its row and gives "Error 5:
      // Access is denied." and true.
      pal::Format(buffer, chars, u"Error %u: %s", code, text);
    }
  }
  // Every path passes here, including the one that wrote nothing; an early return added above
  // would skip the restore.
  SetLastError(saved);
  return known;
}
