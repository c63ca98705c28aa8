// Whole-file digests and the checksum text that identifies an executable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Forty upper-case hex digits of the five digest words, H[0] first.
inline constexpr char kEmptyChecksumText[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
inline constexpr char kZeroChecksumText[] = "0000000000000000000000000000000000000000";

// SHA-1 of a regular file's bytes into digest[5]; 0 on success. -1 when the
// file cannot be opened, is not a regular file, a read fails or libcrypto
// fails; the words are then left untouched.
int SHA1File(const char* path, std::uint32_t digest[5]);
// The same over an open file, read from its first byte (its position is not
// used); 0 or -1.
int SHA1FileDescriptor(int fd, std::uint32_t digest[5]);
// The checksum text of the first `upTo` bytes of an open file (all of it when
// shorter); nothing when a read or libcrypto fails or `keepGoing` says stop.
std::optional<std::string> ChecksumOfOpenFile(int fd, std::int64_t upTo, const std::function<bool()>& keepGoing = {});
// Same contract, for the checksum wait thread (logs its failures at DEBUG).
int SHA1File_Thread(const char* path, std::uint32_t digest[5]);

// Writes the checksum text of the five words and its NUL into out[41].
void FormatChecksumText(const std::uint32_t digest[5], char out[41]);
// The checksum text of a file, or forty "0" when it cannot be hashed.
std::string FileChecksumText(const char* path);

// MD5 text (32 upper-case hex digits) of the last MD5File call, or 32 "0"
// after a failure. One field per process: threads that hash concurrently
// use MD5FileText instead.
extern char g_Md5Value[65];
int MD5File(const char* path);
// MD5 text of a file into out[33] without touching g_Md5Value; 0 or -1
// (then out holds 32 "0").
int MD5FileText(const char* path, char out[33]);

// Stores the file's size in bytes, or -1 when it does not exist or is a
// device (or another non-regular, non-directory node). Queries are serialised
// within the process.
void Get_File_Size_Thread(const char* path, std::int64_t* size);
