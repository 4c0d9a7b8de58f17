// Replacing a file safely, for every file this project writes (the module's
// centroid table, the reference host's images, qorvane's CSV buffers).
//
// The new contents go to a temporary that is created afresh beside the
// target (exclusive create, links never followed, so a planted link or an
// existing file of the user's can never be written through), and renamed
// over the target only once every byte is written and the file closed. So:
//   - a failed or interrupted write never leaves a truncated target nor
//     destroys an older one;
//   - two writers of one target each write their own temporary: the target
//     ends up as the whole output of one of them, never a mix;
//   - the replaced file's permission bits are kept; a file its owner marked
//     read-only (no write permission for the user), a folder or anything
//     that is not a plain file is refused with a message and left alone;
//   - the temporary's name fits wherever the target's name fits (names of up
//     to 255 bytes), and says whose it is: ".NAME.PID-N.vtmp";
//   - the temporary is removed when a catchable signal ends the process
//     while it exists, and temporaries of the same target whose writer is
//     gone (a kill -9, a power cut) are removed by the next write.
//
// Standard library and the OS only (POSIX open/rename, Win32 on Windows);
// no threads, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// Writes `size` bytes as the new contents of `path`. With `text`, "\n" is
// written as the platform's line end ("\r\n" on Windows). False with a
// one-line reason ("the disk is full", "permission denied", "the file is
// read-only; it was not replaced", ...) when the target was not replaced;
// the target and the folder are then as they were.
bool ReplaceFileContents(const std::string& path, const void* data, size_t size, bool text, std::string* reason);

// The same for contents made a piece at a time, so that they never have to
// be in memory whole: `piece(offset, n, reason)` returns the next n bytes
// (from `offset` on; at most kMaxPieceBytes, asked for in order) in memory
// that stays valid until it is asked again, or null, with the reason, when
// they cannot be had. The file then is not replaced, and that reason is
// the failure's.
using PieceSource = std::function<const void*(uint64_t offset, size_t n, std::string* reason)>;
constexpr size_t kMaxPieceBytes = size_t(1) << 20;
bool ReplaceFileWithPieces(const std::string& path, uint64_t size, const PieceSource& piece, std::string* reason);

// The same for contents of a size known only at their end: `produce`
// hands the bytes to `write` as it makes them (write answers false when
// they cannot be written: produce then stops) and answers whether it made
// them all, with its reason when not. The file is replaced only then.
using ByteWriter = std::function<bool(const void* data, size_t n)>;
using StreamSource = std::function<bool(const ByteWriter& write, std::string* reason)>;
bool ReplaceFileStreamed(const std::string& path, const StreamSource& produce, std::string* reason);

// For a writer that opens its file by name (GDAL's): `write(temporary,
// reason)` writes the new contents to the file of that name, a fresh empty
// temporary made exclusively beside the target. Answering true, the
// temporary (still the file made for it, a plain file) gets the target's
// mode and is renamed over it; answering false, or when it is not, it is
// removed and the target left as it was.
using NamedWriter = std::function<bool(const std::string& temporary, std::string* reason)>;
bool ReplaceFileByName(const std::string& path, const NamedWriter& write, std::string* reason);

// True when `name` (a bare file name) is the name of a temporary that
// ReplaceFileContents makes for the target file name `target`.
bool IsTemporaryNameOf(const std::string& name, const std::string& target);

// The longest file name, in bytes, that the helper accepts.
constexpr size_t kMaxFileNameBytes = 255;

}  // namespace vantrel
