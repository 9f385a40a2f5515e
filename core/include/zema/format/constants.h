// Constants of the .zema container format. Persistent: stored files depend on every value.
#pragma once

#include <array>
#include <string_view>

namespace zema::format {

inline constexpr std::string_view kMetaFilename = "meta.json";
inline constexpr std::string_view kManifestFilename = "manifest.json";
// A bare folder name; chunk entries are kChunkDir + "/" + name.
inline constexpr std::string_view kChunkDir = "chunks";
inline constexpr std::string_view kChunkSuffix = ".zemac";
// The ZIP local-file-header signature that every container begins with.
inline constexpr std::array<unsigned char, 4> kZipMagic = {0x50, 0x4B, 0x03, 0x04};
// Sidecars the format knows; an item ending in "/" reserves a folder prefix.
inline constexpr std::array<std::string_view, 5> kReservedSidecars = {
    "metrics.json", "preview.png", "provenance.json", "overview.tif", "previews/"};
inline constexpr std::string_view kFormatName = "zema";
inline constexpr std::string_view kFormatVersion = "0.9.0";

}  // namespace zema::format
