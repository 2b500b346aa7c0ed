// Where the camera window's thumbnails and the transfers' pictures come from: the camera over
// USB or the snapshot file of the PC-camera window, as packed 24-bit bitmaps in movable global
// memory, passed through the colour tables of "rgbtable.dat"; in demonstration mode the sample
// JPEG files beside the data source.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "link_result.h"

// Red, green and blue lookup tables.
struct ColourTables {
  std::uint8_t red[256];
  std::uint8_t green[256];
  std::uint8_t blue[256];
};

// Identity, then overwritten from the start of `path` (red, green, blue, 256 bytes each);
// a missing or short file leaves the rest as identity.
void LoadColourTables(ColourTables& tables, const char* path);
// Maps every pixel of a packed 40-byte-header, 1-plane, 24-bit, uncompressed bitmap of
// non-zero size; anything else, or a block too small for its header, stays as it is.
// True when the pixels were mapped.
bool ApplyColourTables(const ColourTables& tables, HGLOBAL picture);

// The data source's directory (no trailing backslash). Tests point it elsewhere; an empty
// string returns to the module's own directory.
std::string DataSourceDirectory();
void SetDataSourceDirectory(const std::string& directory);

// The PC-camera window's snapshot: the next GetPicture returns this file instead of a camera
// picture, once.
void SetSnapshotPending(const std::string& path);
bool SnapshotPending();
void ClearSnapshotPending();

inline constexpr std::int32_t kThumbnailWidth = 80;
inline constexpr std::int32_t kThumbnailHeight = 60;

// Picture `number` (from 1), or its 80 x 60 thumbnail: 0 with the handle and its size in
// bytes, or -3 for any failure (the handle stays null).
LinkResult GetPicture(int number, bool thumbnail, HGLOBAL* picture, DWORD* size);
// GetPicture of grid index + 1; `picture` is cleared first.
LinkResult ReadThumbnail(int index, HGLOBAL* picture);
LinkResult ReadFullPicture(int index, HGLOBAL* picture);

// Demonstration mode shows this many samples.
inline constexpr int kDemoPictureCount = 5;

// Sample n (from 0), "\thumb\<n>.jpg" or "\picture\<n>.jpg" in the data source's directory, as
// loaded: neither stretched nor through the colour tables. 0 with the handle (the caller owns
// it), or -1 with the handle null.
LinkResult LoadDemoThumbnail(int n, HGLOBAL* picture);
LinkResult LoadDemoPicture(int n, HGLOBAL* picture);
