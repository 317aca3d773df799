#pragma once
// Readers of the version text stored in executables: the PE version resource of Windows files
// (VS_VERSIONINFO, its translation table and StringFileInfo "FileVersion") and the ELF note that our
// own Linux executables carry (link the object library kv_version_note). Bounded over the given bytes:
// damaged input gives std::nullopt, never a read outside them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Name and type of our ELF version note; its descriptor is the NUL-terminated version text.
inline constexpr const char kVersionNoteName[] = "KvMps";
inline constexpr uint32_t kVersionNoteType = 0x4b560001;

// "FileVersion" of the string table named after the first translation ("%08lx" of language << 16 |
// code page). std::nullopt when there is no version resource or no translation table; an empty text
// when that table lacks "FileVersion".
std::optional<std::u16string> ReadPeFileVersion(const uint8_t* data, std::size_t size);

// The version text of our ELF note, or std::nullopt.
std::optional<std::u16string> ReadElfVersionNote(const uint8_t* data, std::size_t size);

// Reads the file (at most 256 MiB, regular files only) and tries both formats.
std::optional<std::u16string> ReadFileVersion(const std::string& path);
