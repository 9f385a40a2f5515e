// Error types of libzema. Each is named after the Python exception it becomes when it
// crosses the bindings; the message is the system's own text, shown to users unchanged.
// Throw them anywhere except inside a TBB task (collect a status there and throw at the edge).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zema {

// Persistent mapping to Python exception classes: never renumber.
enum class ErrorKind : int {
  kValue = 0,
  kKey = 1,
  kType = 2,
  kIndex = 3,
  kFileExists = 4,
  kFileNotFound = 5,
  kOS = 6,
  kRuntime = 7,
  kNotImplemented = 8,
  kImport = 9,
  kAttribute = 10,
  kBadZipFile = 11,          // zipfile.BadZipFile
  kZEMA = 12,                // zemakit.exceptions.ZEMAError
  kCoordinate = 13,          // zemakit.exceptions.CoordinateError
  kDecompression = 14,       // zemakit.exceptions.DecompressionError
  kNativeCapability = 15,    // NativeCapabilityError, a ValueError
  kQueryMemory = 16,         // QueryMemoryError, a ZEMAError
  kPermission = 17,          // PermissionError
  kIsADirectory = 18,        // IsADirectoryError
  kUnicodeDecode = 19,       // UnicodeDecodeError (raised as ValueError's subclass)
  kOverflow = 20,            // OverflowError
  kZeroDivision = 21,        // ZeroDivisionError
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

#define ZEMA_DEFINE_ERROR(Name, Kind) \
  class Name : public Error {         \
   public:                            \
    explicit Name(std::string message) : Error(ErrorKind::Kind, std::move(message)) {} \
  };

ZEMA_DEFINE_ERROR(ValueError, kValue)
ZEMA_DEFINE_ERROR(KeyError, kKey)
ZEMA_DEFINE_ERROR(TypeError, kType)
ZEMA_DEFINE_ERROR(IndexError, kIndex)
ZEMA_DEFINE_ERROR(FileExistsError, kFileExists)
ZEMA_DEFINE_ERROR(FileNotFoundError, kFileNotFound)
ZEMA_DEFINE_ERROR(OSError, kOS)
ZEMA_DEFINE_ERROR(RuntimeError, kRuntime)
ZEMA_DEFINE_ERROR(NotImplementedError, kNotImplemented)
ZEMA_DEFINE_ERROR(ImportError, kImport)
ZEMA_DEFINE_ERROR(AttributeError, kAttribute)
ZEMA_DEFINE_ERROR(BadZipFile, kBadZipFile)
ZEMA_DEFINE_ERROR(ZEMAError, kZEMA)
ZEMA_DEFINE_ERROR(CoordinateError, kCoordinate)
ZEMA_DEFINE_ERROR(DecompressionError, kDecompression)
ZEMA_DEFINE_ERROR(NativeCapabilityError, kNativeCapability)
ZEMA_DEFINE_ERROR(QueryMemoryError, kQueryMemory)
ZEMA_DEFINE_ERROR(PermissionError, kPermission)
ZEMA_DEFINE_ERROR(IsADirectoryError, kIsADirectory)
ZEMA_DEFINE_ERROR(OverflowError, kOverflow)
ZEMA_DEFINE_ERROR(ZeroDivisionError, kZeroDivision)

#undef ZEMA_DEFINE_ERROR

// Throws the OSError subclass that Python would raise for errno `err` on `path`,
// with Python's "[Errno N] text: 'path'" wording.
[[noreturn]] void throw_os_error(int err, const std::string& path);

// Throws ValueError "embedded null byte", as Python's open() does, when `path` holds a NUL:
// the operating system would act on the path cut short there.
void refuse_embedded_nul(std::string_view path);

// Longest a value quoted in a message runs, in characters: a longer one is cut there and
// ends in "…", so that a huge value (a YAML alias bomb, a long text) cannot make its error huge.
inline constexpr size_t kQuotedChars = 200;
// `text` cut after kQuotedChars characters (UTF-8 code points), "…" appended when cut.
std::string shortened(std::string_view text);

// Python's repr of a text: single quotes unless the text holds a single quote and no double.
std::string py_quote(const std::string& text);

}  // namespace zema
