// The pictures of the camera window's grid: one entry per picture number, with the thumbnail,
// whether the picture exists and whether the user selected it. Process-wide, as the camera
// window, its dialogs and the picture reader share it.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr int kPictureTableSize = 1024;

struct PictureEntry {
  HGLOBAL thumbnail;        // packed 24-bit DIB, owned by the table
  std::int32_t present;
  std::int32_t selected;
};

extern PictureEntry PictureTable[kPictureTableSize];
extern std::int32_t PictureCount;
// The picture a cell was double-clicked on, for the Acquire command it posts.
extern std::int32_t DoubleClickedPicture;

// All return -1 (queries 0) for a number outside the table.
void ClearPictureTable();  // drops the handles without freeing them
int SetPicturePresent(int n, std::int32_t v);
std::int32_t IsPicturePresent(int n);
// Only a present picture can be selected.
int SetPictureSelected(int n, std::int32_t v);
std::int32_t IsPictureSelected(int n);
HGLOBAL PictureThumbnail(int n);  // none unless present
// Frees the old thumbnail and takes ownership of the new one.
int SetPictureThumbnail(int n, HGLOBAL thumbnail);
int FreePictureThumbnail(int n);
// Replaces n's thumbnail with the one read from the camera (the sample in demonstration mode)
// and marks the picture present, whatever the read gave; returns the reader's result.
int ReadThumbnailEntry(int n);
// Frees n's thumbnail and moves the pictures above it down by one; PictureCount is the
// caller's to change.
int DeletePictureEntry(int n);
int CountSelectedPictures();
// Writes the selected numbers in ascending order to out (when given, room for every picture
// in use) and returns how many.
int ListSelectedPictures(std::int32_t* out);
int FirstSelectedPicture();
